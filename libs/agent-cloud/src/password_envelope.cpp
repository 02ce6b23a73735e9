/*
 * Opens a database password that the cloud sent sealed. The six texts of the record are decoded
 * and their lengths checked. Two keys come from the device token, scope and salt under different
 * labels. The tag over version, scope, salt, IV and ciphertext is compared in constant time, and
 * only then is the ciphertext decrypted and checked as UTF-8. open_configured_password wraps the
 * opener for records that carry a configured flag beside an optional envelope.
 */
#include "password_envelope.hpp"

#include <vector>

#include "agent-core/encoding.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

// The salt and IV must each decode to exactly 16 bytes.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kIvBytes = 16;
// Equals the SHA-256 tag length, so the constant-time comparison below always sees two 32-byte
// values.
constexpr std::size_t kMacBytes = 32;

// Every refusal in this file uses this one code with no detail, so a bad tag and bad Base64 look
// the same to the caller.
CloudError refused() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// A derived key that is wiped when it goes out of scope, whichever way the opening ends.
struct WipedKey {
  Sha256Digest bytes{};
  ~WipedKey() { secure_zero(bytes); }
};

// The byte is static, so the returned one-byte span stays valid after the function returns.
std::span<const std::uint8_t> separator() {
  static constexpr std::uint8_t byte = static_cast<std::uint8_t>(kEnvelopeSeparator);
  return {&byte, 1};
}

}  // namespace

// Unknown object keys are skipped here, whereas the shipping records refuse them.
const json::Record<ErpPasswordEnvelopeV1>& json_codec(json::Tag<ErpPasswordEnvelopeV1>) {
  using R = ErpPasswordEnvelopeV1;
  static const json::Record<R> codec = json::Record<R>("ErpPasswordEnvelopeV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("version", &R::version)
                                          .field("algorithm", &R::algorithm)
                                          .field("salt", &R::salt)
                                          .field("iv", &R::iv)
                                          .field("ciphertext", &R::ciphertext)
                                          .field("mac", &R::mac);
  return codec;
}

CloudResult<Sha256Digest> derive_envelope_key(std::string_view token, std::string_view scope,
                                              std::span<const std::uint8_t> salt, std::string_view label) {
  // The token's bytes are the HMAC key. With label "encryption" the message is 22 context bytes,
  // 10 label bytes, a zero byte, the scope, a zero byte and the 16-byte salt.
  auto hmac = HmacSha256::create(bytes_of(token));
  if (!hmac) return fail(refused());
  // The chain stops at the first update that fails, and any failure refuses the whole derivation.
  bool fed = hmac->update(kEnvelopeKdfContext) && hmac->update(label) && hmac->update(separator()) &&
             hmac->update(scope) && hmac->update(separator()) && hmac->update(salt);
  if (!fed) return fail(refused());
  auto key = hmac->finish();
  if (!key) return fail(refused());
  return *key;
}

CloudResult<SecretBuffer> open_password_envelope(const ErpPasswordEnvelopeV1& envelope, std::string_view token,
                                                 std::string_view scope) {
  // The cheap text checks run before any Base64 is decoded.
  if (envelope.version != kEnvelopeVersion) return fail(refused());
  if (envelope.algorithm != kEnvelopeAlgorithm) return fail(refused());
  if (scope.empty()) return fail(refused());

  auto salt = base64_decode(envelope.salt);
  if (!salt) return fail(refused());
  auto iv = base64_decode(envelope.iv);
  if (!iv) return fail(refused());
  // The decoded ciphertext lives in a buffer that wipes itself on every way out.
  auto ciphertext = base64_decode_secret(envelope.ciphertext);
  if (!ciphertext) return fail(refused());
  auto mac = base64_decode(envelope.mac);
  if (!mac) return fail(refused());
  // The lengths are checked before any key is derived. A 48-byte ciphertext (three blocks) passes;
  // a 40-byte or empty one is refused.
  if (salt->size() != kSaltBytes || iv->size() != kIvBytes || mac->size() != kMacBytes || ciphertext->empty() ||
      ciphertext->size() % kAesBlockSize != 0) {
    return fail(refused());
  }

  // Both holders exist before derivation, so their destructors wipe the keys on every return
  // below, refusals included.
  WipedKey encryption_key;
  WipedKey mac_key;
  auto derived = derive_envelope_key(token, scope, *salt, kEnvelopeEncryptionLabel);
  if (!derived) return fail(refused());
  encryption_key.bytes = *derived;
  // The temporary is zeroed right after the copy. The same variable is then reused for the MAC
  // key.
  secure_zero(*derived);
  derived = derive_envelope_key(token, scope, *salt, kEnvelopeMacLabel);
  if (!derived) return fail(refused());
  mac_key.bytes = *derived;
  secure_zero(*derived);

  // version, separator, scope, separator, salt, IV, ciphertext: allocated once at its exact size.
  bool mac_matches = false;
  {
    SecretBuffer mac_input;
    // This size is exact because the version already equals kEnvelopeVersion. For "v1", a 26-byte
    // scope and a 48-byte ciphertext it is 2+2+26+16+16+48 = 110 bytes.
    mac_input.reserve(kEnvelopeVersion.size() + 2 + scope.size() + kSaltBytes + kIvBytes + ciphertext->size());
    mac_input.append(envelope.version);
    mac_input.append(separator());
    mac_input.append(scope);
    mac_input.append(separator());
    mac_input.append(*salt);
    mac_input.append(*iv);
    mac_input.append(ciphertext->bytes());
    auto tag = hmac_sha256(mac_key.bytes, mac_input.bytes());
    if (!tag) return fail(refused());
    // The fresh tag is compared in constant time, then zeroed.
    mac_matches = constant_time_equal(*tag, *mac);
    secure_zero(*tag);
  }  // the MAC input is wiped here
  // Decryption runs only after the tag matches, so the padding check never sees bytes the tag did
  // not cover.
  if (!mac_matches) return fail(refused());

  // Padding is checked inside; on any failure its working memory is wiped.
  auto plaintext = aes256_cbc_decrypt(encryption_key.bytes, *iv, ciphertext->bytes());
  if (!plaintext) return fail(refused());
  // A plaintext that is not UTF-8 is wiped with its buffer on the way out.
  if (!is_valid_utf8(plaintext->view())) return fail(refused());
  return std::move(*plaintext);
}

CloudResult<std::optional<SecretBuffer>> open_configured_password(bool password_configured,
                                                                  const std::optional<ErpPasswordEnvelopeV1>& envelope,
                                                                  std::string_view token, std::string_view scope) {
  // A true flag with no envelope, or an envelope under a false flag, is refused.
  if (password_configured != envelope.has_value()) return fail(refused());
  // No password is configured: success, with an empty optional.
  if (!envelope) return std::optional<SecretBuffer>();
  auto password = open_password_envelope(*envelope, token, scope);
  // The opener's error is passed through unchanged.
  if (!password) return fail(std::move(password).error());
  return std::optional<SecretBuffer>(std::move(*password));
}

}  // namespace brenvia::cloud
