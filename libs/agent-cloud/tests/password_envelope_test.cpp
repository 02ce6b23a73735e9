// Opening ERP password envelopes made by an independent implementation (python3-cryptography).

#include "password_envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent-core/encoding.hpp"
#include "agent-json/codec.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// An envelope sealed by the independent implementation, read as the cloud's record.
ErpPasswordEnvelopeV1 python_envelope(const std::vector<std::string>& args) {
  // On a reading failure this records a test failure and returns an empty envelope. The caller's
  // checks then fail instead of the code dereferencing an empty result.
  auto envelope = json::from_json<ErpPasswordEnvelopeV1>(python_envelope_json(args));
  EXPECT_TRUE(envelope) << (envelope ? "" : envelope.error().message());
  return envelope ? *envelope : ErpPasswordEnvelopeV1{};
}

// As checked below, a change of one character in either the token or the scope stops the envelope
// from opening.
constexpr const char* kToken = "device-token-0123";
constexpr const char* kScope = "SRC-01HX";

// Renders a result as "opened:" plus the password, or as the error code text. Every refusal must
// carry neither a backend code nor a message, so a failure shows only its code.
std::string outcome(const CloudResult<SecretBuffer>& result) {
  if (result) return "opened:" + std::string(result->view());
  EXPECT_FALSE(result.error().backend_code.has_value());
  EXPECT_FALSE(result.error().message.has_value());
  return std::string(agent_error_code_text(result.error().code));
}

ErpPasswordEnvelopeV1 sealed(const std::string& password) {
  return python_envelope({"--token", kToken, "--scope", kScope, "--password", password});
}

TEST(PasswordEnvelope, OpensWhatTheIndependentImplementationSealed) {
  // 20 bytes give a ciphertext of two blocks; 16 bytes a full padding block.
  for (const std::string password : {"s3cret", "数据库密码", "0123456789abcdefghij", "0123456789abcdef", ""}) {
    // Each password must come back byte for byte, including the empty one.
    EXPECT_EQ(outcome(open_password_envelope(sealed(password), kToken, kScope)), "opened:" + password);
  }
}

TEST(PasswordEnvelope, EmptyPasswordIsOneBlockOfPadding) {
  // Sixteen bytes of 0x10 form a whole block of padding, which unpads to nothing.
  auto envelope = python_envelope({"--token", kToken, "--scope", kScope, "--raw-plaintext-hex", "10101010101010101010101010101010"});
  EXPECT_EQ(outcome(open_password_envelope(envelope, kToken, kScope)), "opened:");
}

// Every byte of salt, IV, ciphertext and MAC, changed on its own, fails the MAC check before anything is
// decrypted.
TEST(PasswordEnvelope, AnyChangedByteIsRefused) {
  const ErpPasswordEnvelopeV1 good = sealed("0123456789abcdefghij");
  // A pointer-to-member walks the four binary fields in turn with one loop body.
  for (std::string ErpPasswordEnvelopeV1::*field : {&ErpPasswordEnvelopeV1::salt, &ErpPasswordEnvelopeV1::iv,
                                                   &ErpPasswordEnvelopeV1::ciphertext, &ErpPasswordEnvelopeV1::mac}) {
    auto bytes = base64_decode(good.*field);
    ASSERT_TRUE(bytes);
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      ErpPasswordEnvelopeV1 tampered = good;
      auto changed = *bytes;
      // Flips the low bit of byte i only. The field is then re-encoded, so the base64 form stays
      // valid and only the MAC can catch the change.
      changed[i] ^= 0x01;
      tampered.*field = base64_encode(changed);
      EXPECT_EQ(outcome(open_password_envelope(tampered, kToken, kScope)), "INVALID_SERVER_RESPONSE")
          << "byte " << i << " of " << good.*field;
    }
  }
  // Another scope, another token and an empty scope are all refused.
  EXPECT_EQ(outcome(open_password_envelope(good, kToken, "SRC-01HY")), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(outcome(open_password_envelope(good, "device-token-0124", kScope)), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(outcome(open_password_envelope(good, kToken, "")), "INVALID_SERVER_RESPONSE");
  // The untouched envelope still opens, so the refusals above come from the changes alone.
  EXPECT_EQ(outcome(open_password_envelope(good, kToken, kScope)), "opened:0123456789abcdefghij");
}

TEST(PasswordEnvelope, FormRefusals) {
  const ErpPasswordEnvelopeV1 good = sealed("pw");
  struct Case {
    const char* what;
    std::string ErpPasswordEnvelopeV1::*field;
    std::string value;
  };
  // version must be exactly "v1", and the algorithm name is case-sensitive. The salt must be
  // strict base64: dropping its last two characters or putting a blank first is refused. A 15-byte
  // salt, a 17-byte IV, a 15-byte or empty ciphertext, and a 31-byte or empty MAC are all refused.
  const std::vector<Case> cases = {
      {"version upper case", &ErpPasswordEnvelopeV1::version, "V1"},
      {"version 2", &ErpPasswordEnvelopeV1::version, "v2"},
      {"algorithm lower case", &ErpPasswordEnvelopeV1::algorithm, "a256cbc-hs256"},
      {"salt without padding", &ErpPasswordEnvelopeV1::salt, good.salt.substr(0, good.salt.size() - 2)},
      {"salt with a blank", &ErpPasswordEnvelopeV1::salt, " " + good.salt.substr(1)},
      {"salt of 15 bytes", &ErpPasswordEnvelopeV1::salt, base64_encode(std::string(15, 'a'))},
      {"iv of 17 bytes", &ErpPasswordEnvelopeV1::iv, base64_encode(std::string(17, 'a'))},
      {"ciphertext of 15 bytes", &ErpPasswordEnvelopeV1::ciphertext, base64_encode(std::string(15, 'a'))},
      {"empty ciphertext", &ErpPasswordEnvelopeV1::ciphertext, ""},
      {"mac of 31 bytes", &ErpPasswordEnvelopeV1::mac, base64_encode(std::string(31, 'a'))},
      {"empty mac", &ErpPasswordEnvelopeV1::mac, ""},
  };
  for (const auto& c : cases) {
    ErpPasswordEnvelopeV1 envelope = good;
    envelope.*c.field = c.value;
    EXPECT_EQ(outcome(open_password_envelope(envelope, kToken, kScope)), "INVALID_SERVER_RESPONSE") << c.what;
  }
}

// Plaintexts that pass the MAC but are not a password: bad padding bytes, and bytes that are not UTF-8.
TEST(PasswordEnvelope, BadPlaintextIsRefused) {
  // Thirty hex digits make fifteen 0x44 bytes, so each plaintext is one 16-byte block. A last byte
  // of 0x00 is not valid padding, and 0x11 (17) exceeds the block. With 0x02 the byte before it
  // must also be 0x02, but here it is 0x44.
  const std::string fifteen(30, '4');
  for (const std::string& raw : {fifteen + "00", fifteen + "11", std::string(30, '4') + "02"}) {
    auto envelope = python_envelope({"--token", kToken, "--scope", kScope, "--raw-plaintext-hex", raw});
    EXPECT_EQ(outcome(open_password_envelope(envelope, kToken, kScope)), "INVALID_SERVER_RESPONSE") << raw;
  }
  // 0x70 0xFF 0x77: the byte 0xFF never occurs in UTF-8.
  auto not_utf8 = python_envelope({"--token", kToken, "--scope", kScope, "--password-hex", "70ff77"});
  EXPECT_EQ(outcome(open_password_envelope(not_utf8, kToken, kScope)), "INVALID_SERVER_RESPONSE");
}

TEST(PasswordEnvelope, RecordReading) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown members, even nested ones, are skipped here. Any other shape fails: a positional array
  // must have exactly six strings, and a numeric version, a repeated mac or a bare string is
  // refused.
  const std::vector<Case> cases = {
      {R"({"version":"v1","algorithm":"A","salt":"","iv":"","ciphertext":"","mac":"","extra":{"a":[1]}})", true},
      {R"(["v1","A","s","i","c","m"])", true},
      {R"(["v1","A","s","i","c"])", false},
      {R"({})", false},
      {R"({"version":1,"algorithm":"A","salt":"","iv":"","ciphertext":"","mac":""})", false},
      {R"({"version":"v1","algorithm":"A","salt":"","iv":"","ciphertext":"","mac":"","mac":""})", false},
      {R"("v1")", false},
  };
  for (const auto& c : cases) {
    auto read = json::from_json<ErpPasswordEnvelopeV1>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
  }
  auto short_array = json::from_json<ErpPasswordEnvelopeV1>(R"(["v1","A","s","i","c"])");
  ASSERT_FALSE(short_array);
  // The errors name what was expected: the element count for arrays, and the first missing member,
  // version, for an empty object.
  EXPECT_EQ(short_array.error().expected, "struct ErpPasswordEnvelopeV1 with 6 elements");
  auto empty = json::from_json<ErpPasswordEnvelopeV1>("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().name, "version");
}

}  // namespace
}  // namespace brenvia::cloud
