/*
 * Tests the crypto wrappers against known-answer vectors and edge cases: one-shot and incremental
 * SHA-256, HMAC-SHA256, AES-256-CBC with block padding, AES-256-GCM with associated data given in
 * parts, random bytes, constant-time comparison, and a SipHash-1-3 fingerprint. Failures come back
 * as CryptoError values inside a Result rather than as exceptions, and each test checks the
 * specific error. Hex literals become bytes through unhex.
 */
#include "agent-core/crypto.hpp"

#include "agent-core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

// Calls value() without a check, so each literal must be valid hex.
std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

TEST(Sha256, KnownAnswers) {
  // Empty input, the 3-byte "abc" and a 56-byte message cover one- and two-block padding; 56 + 1 +
  // 8 exceeds 64, so the length spills into a second block.
  EXPECT_EQ(sha256_hex(std::string_view("")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")).value(),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const Sha256Digest digest = sha256(std::string_view("abc")).value();
  EXPECT_EQ(hex_encode(digest), sha256_hex(std::string_view("abc")).value());
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  const std::string message(1000, 'a');
  Sha256 hasher;
  // Pieces of 7 bytes don't line up with the 64-byte block, so update must carry partial blocks
  // over. 1000 = 7 × 142 + 6, so the last piece has 6 bytes.
  for (std::size_t i = 0; i < message.size(); i += 7) hasher.update(std::string_view(message).substr(i, 7));
  EXPECT_EQ(hasher.finish().value(), sha256(message).value());
  // After finish the same hasher starts over, so this digest covers only "abc".
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(hasher.finish().value(), sha256(std::string_view("abc")).value());
}

TEST(Sha256, AHasherWithoutStateReportsAFailureInsteadOfThrowing) {
  Sha256 hasher;
  // Moving out leaves hasher without state. update must not throw, finish must report
  // LibraryFailure, and the moved-to hasher still finishes as the hash of no input.
  Sha256 taken(std::move(hasher));
  hasher.update(std::string_view("abc"));  // NOLINT(bugprone-use-after-move): the empty state is the point
  auto digest = hasher.finish();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), CryptoError::LibraryFailure);
  EXPECT_EQ(taken.finish().value(), sha256(std::string_view("")).value());
}

TEST(HmacSha256, Rfc4231Cases) {
  // The cases are key 0x0b × 20, key "Jefe", a 131-byte key longer than the 64-byte block, and an
  // empty key with empty data.
  const struct {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* tag;
  } cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Key longer than the block: hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto tag = hmac_sha256(c.key, bytes_of(c.data));
    ASSERT_TRUE(tag) << c.tag;
    EXPECT_EQ(hex_encode(*tag), c.tag);
  }
  // This overload takes the key and the message as text.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string_view("Jefe"), "what do ya want for nothing?").value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, PartsFedInPiecesGiveTheSameTagAndFinishIsFinal) {
  // The streaming form accepts pieces, including an empty one. After finish, both update and
  // finish fail.
  auto hmac = HmacSha256::create(bytes_of("Jefe"));
  ASSERT_TRUE(hmac);
  ASSERT_TRUE(hmac->update(std::string_view("what do ya ")));
  ASSERT_TRUE(hmac->update(std::string_view("")));
  ASSERT_TRUE(hmac->update(std::string_view("want for nothing?")));
  auto tag = hmac->finish();
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex_encode(*tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_FALSE(hmac->update(std::string_view("more")));
  EXPECT_FALSE(hmac->finish());
}

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt), first two blocks.
const auto kNistKey = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto kNistIv = unhex("000102030405060708090a0b0c0d0e0f");
const auto kNistPlain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const auto kNistCipher = unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");

TEST(Aes256Cbc, NistVectorThenOnePaddingBlock) {
  auto cipher = aes256_cbc_encrypt(kNistKey, kNistIv, kNistPlain);
  ASSERT_TRUE(cipher);
  // 32 bytes of plaintext give 48, because a full block of padding is added when the length is
  // already a multiple of 16. The first 32 bytes must match the vector's ciphertext.
  ASSERT_EQ(cipher->size(), 48u);
  EXPECT_EQ(std::vector<std::uint8_t>(cipher->begin(), cipher->begin() + 32), kNistCipher);

  auto plain = aes256_cbc_decrypt(kNistKey, kNistIv, *cipher);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::equal(kNistPlain.begin(), kNistPlain.end(), plain->bytes().begin(), plain->bytes().end()));

  // Without the padding block the last plaintext byte (0x51) is no valid padding.
  auto unpadded = aes256_cbc_decrypt(kNistKey, kNistIv, kNistCipher);
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error(), CryptoError::BadPadding);
}

TEST(Aes256Cbc, RoundTripsEveryLengthAroundABlock) {
  std::string plain;
  for (int n = 0; n <= 33; ++n) {
    auto cipher = aes256_cbc_encrypt(kNistKey, kNistIv, bytes_of(plain));
    ASSERT_TRUE(cipher);
    // Ciphertext length is the plaintext length rounded up to the next multiple of 16, never equal
    // to it: 15 bytes give 16, 16 give 32 and 33 give 48.
    EXPECT_EQ(cipher->size(), (plain.size() / 16 + 1) * 16);
    auto back = aes256_cbc_decrypt(kNistKey, kNistIv, *cipher);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->view(), plain);
    // plain grows by one letter per round, so round n encrypts n bytes.
    plain.push_back(static_cast<char>('a' + n % 26));
  }
}

TEST(Aes256Cbc, EmptyPlaintextIsOneBlockOfSixteens) {
  auto cipher = aes256_cbc_encrypt(kNistKey, kNistIv, {});
  ASSERT_TRUE(cipher);
  ASSERT_EQ(cipher->size(), 16u);
  auto plain = aes256_cbc_decrypt(kNistKey, kNistIv, *cipher);
  ASSERT_TRUE(plain);
  // One block holding only padding decrypts to an empty result.
  EXPECT_TRUE(plain->empty());
}

TEST(Aes256Cbc, TamperedPaddingAndWrongKeyFail) {
  // 15 bytes: the single block ends in one padding byte 0x01. Changing the IV's last byte changes exactly that
  // plaintext byte.
  const std::string secret = "fifteen-bytes!!";
  auto cipher = aes256_cbc_encrypt(kNistKey, kNistIv, bytes_of(secret));
  ASSERT_TRUE(cipher);
  for (std::uint8_t pad : {0x00, 0x02, 0x10, 0x11, 0xff}) {
    auto iv = kNistIv;
    // XOR with 0x01 ^ pad turns the decrypted last byte from 0x01 into pad; for example, pad 0x02
    // uses mask 0x03. 0x00, 0x11 and 0xff are out of range, and 0x02 and 0x10 need preceding bytes
    // that the text doesn't have.
    iv.back() ^= static_cast<std::uint8_t>(0x01 ^ pad);
    auto plain = aes256_cbc_decrypt(kNistKey, iv, *cipher);
    ASSERT_FALSE(plain) << int(pad);
    EXPECT_EQ(plain.error(), CryptoError::BadPadding) << int(pad);
  }
  auto wrong_key = kNistKey;
  wrong_key[0] ^= 1;
  // The wrong key decrypts to unrelated bytes that fail the padding check, so the error is
  // BadPadding and not a distinct key error.
  auto plain = aes256_cbc_decrypt(wrong_key, kNistIv, *cipher);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), CryptoError::BadPadding);
}

TEST(Aes256Cbc, RefusesWrongLengths) {
  const std::vector<std::uint8_t> block(16, 0);
  const struct {
    std::size_t key, iv, cipher;
    CryptoError error;
  } cases[] = {
      {31, 16, 16, CryptoError::InvalidKeyLength}, {33, 16, 16, CryptoError::InvalidKeyLength},
      {32, 15, 16, CryptoError::InvalidIvLength},  {32, 16, 0, CryptoError::InvalidCiphertextLength},
      {32, 16, 15, CryptoError::InvalidCiphertextLength}, {32, 16, 17, CryptoError::InvalidCiphertextLength},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> key(c.key, 1), iv(c.iv, 2), cipher(c.cipher, 3);
    auto plain = aes256_cbc_decrypt(key, iv, cipher);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.error);
  }
  // Encryption checks the key and IV lengths too.
  EXPECT_EQ(aes256_cbc_encrypt(std::vector<std::uint8_t>(31, 1), kNistIv, block).error(), CryptoError::InvalidKeyLength);
  EXPECT_EQ(aes256_cbc_encrypt(kNistKey, std::vector<std::uint8_t>(17, 1), block).error(), CryptoError::InvalidIvLength);
}

// Test case 16 of McGrew and Viega's GCM paper (256-bit key, 60-byte text, 20 bytes of associated data).
struct GcmVector {
  std::vector<std::uint8_t> key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::vector<std::uint8_t> nonce = unhex("cafebabefacedbaddecaf888");
  // 60 bytes leave a partial last block, and the ciphertext keeps the same length.
  std::vector<std::uint8_t> plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  std::vector<std::uint8_t> associated = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::vector<std::uint8_t> cipher = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662");
  std::vector<std::uint8_t> tag = unhex("76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(Aes256Gcm, KnownAnswerWithTheAssociatedDataInOneOrSeveralParts) {
  const GcmVector v;
  // Seal writes into buffers the caller sizes: the ciphertext as long as the plaintext and a tag
  // of kGcmTagSize bytes.
  std::vector<std::uint8_t> cipher(v.plain.size());
  std::vector<std::uint8_t> tag(kGcmTagSize);
  ASSERT_TRUE(aes256_gcm_seal(v.key, v.nonce, {v.associated}, v.plain, cipher, tag));
  EXPECT_EQ(hex_encode(cipher), hex_encode(v.cipher));
  EXPECT_EQ(hex_encode(tag), hex_encode(v.tag));

  const std::span<const std::uint8_t> whole(v.associated);
  // Associated data split 7 + 13 must authenticate the same as in one part.
  auto plain = aes256_gcm_open(v.key, v.nonce, {whole.first(7), whole.subspan(7)}, v.cipher, v.tag);
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex_encode(plain->bytes()), hex_encode(v.plain));
}

TEST(Aes256Gcm, AnyChangeFailsAuthenticationAndGivesNothing) {
  const GcmVector v;
  // Flips the lowest bit of the middle byte.
  auto flipped = [](std::vector<std::uint8_t> bytes) {
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> key, nonce, associated, cipher, tag;
  } cases[] = {
      {"key", flipped(v.key), v.nonce, v.associated, v.cipher, v.tag},
      {"nonce", v.key, flipped(v.nonce), v.associated, v.cipher, v.tag},
      {"associated data", v.key, v.nonce, flipped(v.associated), v.cipher, v.tag},
      {"associated data left out", v.key, v.nonce, {}, v.cipher, v.tag},
      {"ciphertext", v.key, v.nonce, v.associated, flipped(v.cipher), v.tag},
      {"tag", v.key, v.nonce, v.associated, v.cipher, flipped(v.tag)},
      {"short tag", v.key, v.nonce, v.associated, v.cipher, std::vector<std::uint8_t>(v.tag.begin(), v.tag.end() - 1)},
  };
  for (const auto& c : cases) {
    // Every change gives NotAuthentic and no plaintext.
    auto plain = aes256_gcm_open(c.key, c.nonce, {c.associated}, c.cipher, c.tag);
    ASSERT_FALSE(plain) << c.what;
    EXPECT_EQ(plain.error(), CryptoError::NotAuthentic) << c.what;
  }
}

TEST(Aes256Gcm, EmptyTextRoundTripsAndWrongLengthsAreRefused) {
  const GcmVector v;
  std::vector<std::uint8_t> tag(kGcmTagSize);
  // Empty associated data and empty text still give a tag that opens to an empty result.
  ASSERT_TRUE(aes256_gcm_seal(v.key, v.nonce, {}, {}, {}, tag));
  auto plain = aes256_gcm_open(v.key, v.nonce, {}, {}, tag);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());

  std::vector<std::uint8_t> cipher(v.plain.size());
  EXPECT_EQ(aes256_gcm_seal(std::vector<std::uint8_t>(31, 1), v.nonce, {}, v.plain, cipher, tag).error(),
            CryptoError::InvalidKeyLength);
  // Nonces of 16 and 11 bytes are refused with InvalidNonceLength, unlike the 12-byte nonce of the
  // vector.
  EXPECT_EQ(aes256_gcm_seal(v.key, std::vector<std::uint8_t>(16, 1), {}, v.plain, cipher, tag).error(),
            CryptoError::InvalidNonceLength);
  EXPECT_EQ(aes256_gcm_open(v.key, std::vector<std::uint8_t>(11, 1), {}, v.cipher, v.tag).error(),
            CryptoError::InvalidNonceLength);
}

TEST(RandomBytes, GivesTheCountAndDiffersBetweenCalls) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws match with a chance of 2^-256, so equal output means the source is not
  // random.
  EXPECT_NE(*a, *b);
  // A count of zero succeeds with an empty result.
  EXPECT_TRUE(random_bytes(0)->empty());
}

TEST(ConstantTimeEqual, ComparesWholeContentsAndLength) {
  const auto a = unhex("00112233");
  EXPECT_TRUE(constant_time_equal(a, unhex("00112233")));
  // A change in the last byte and a change in the first byte are both caught.
  EXPECT_FALSE(constant_time_equal(a, unhex("00112232")));
  EXPECT_FALSE(constant_time_equal(a, unhex("80112233")));
  // A shorter input is unequal even when it is a prefix, and two empty inputs are equal.
  EXPECT_FALSE(constant_time_equal(a, unhex("001122")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace brenvia

namespace brenvia {
namespace {

// Values from an independent SipHash-1-3 (zero key), checked against the SipHash-2-4 reference vector.
TEST(SipHash13, ZeroKeyFingerprints) {
  EXPECT_EQ(siphash13_zero_key({}).value(), 0xd1fba762150c532cULL);
  // The explicit length of 10 keeps all bytes, including the leading 0x01 and the trailing 0xff,
  // so bytes outside printable ASCII are hashed as they are.
  const std::string_view text("\x01SELECT 1\xff", 10);
  EXPECT_EQ(siphash13_zero_key(bytes_of(text)).value(), 0x882d56179c7474bfULL);
}

}  // namespace
}  // namespace brenvia
