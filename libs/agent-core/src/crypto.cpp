/*
 * Wraps OpenSSL's EVP interfaces for SHA-256, SipHash-1-3, HMAC-SHA-256, AES-256-CBC with PKCS#7
 * padding and AES-256-GCM, plus random bytes and a constant-time compare. Every failure comes back
 * as a CryptoError in a Result, and crypto_agent_error folds all of them into one internal agent
 * error. Algorithm objects are fetched lazily into function-local statics shared by all calls,
 * while each operation owns its own context, freed by an RAII holder. Inputs longer than kMaxSlice
 * are fed in slices for hashing, HMAC and random bytes, and refused by the one-shot ciphers and
 * SipHash.
 */
#include "agent-core/crypto.hpp"

#include "agent-core/encoding.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace brenvia {
namespace {

// Algorithms are fetched once per process; the implicit fetch of EVP_sha256() and friends repeats the provider
// look-up on every call.
const EVP_MD* sha256_md() {
  // A failed fetch stays null for the rest of the process; every caller tests for null and reports
  // LibraryFailure.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const EVP_CIPHER* aes256_cbc_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

const EVP_CIPHER* aes256_gcm_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Owns one cipher context for a single operation. ctx may be null after a failed allocation, which
// each user checks before use.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
};

// Both CBC functions share this check, so a wrong key length is reported before a wrong IV length.
Result<void, CryptoError> check_key_and_iv(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  if (key.size() != kAes256KeySize) return fail(CryptoError::InvalidKeyLength);
  if (iv.size() != kAesBlockSize) return fail(CryptoError::InvalidIvLength);
  return {};
}

// OpenSSL counts in int; feed long inputs in slices.
constexpr std::size_t kMaxSlice = static_cast<std::size_t>(INT_MAX) / 2;

}  // namespace

std::string_view crypto_error_text(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::InvalidKeyLength: return "key length is not 32 bytes";
    case CryptoError::InvalidIvLength: return "IV length is not 16 bytes";
    case CryptoError::InvalidCiphertextLength: return "ciphertext length is not a non-zero multiple of 16";
    case CryptoError::BadPadding: return "bad padding after decryption";
    case CryptoError::InvalidNonceLength: return "nonce length is not 12 bytes";
    case CryptoError::NotAuthentic: return "authentication tag does not match";
    case CryptoError::LibraryFailure: return "the crypto library failed";
  }
  return "crypto error";
}

// Every crypto error collapses to AGENT_INTERNAL_ERROR, and the specific cause is not passed on.
AgentError crypto_agent_error(CryptoError /*error*/) { return AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR); }

// ---- SHA-256 ----

struct Sha256::State {
  // Null until start() allocates it. start() reuses an existing context, so finish() can reset
  // without a new allocation.
  EVP_MD_CTX* ctx = nullptr;
  // Sticky: once set, update() ignores further input and finish() reports LibraryFailure.
  bool failed = false;
  State() noexcept { start(); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void start() noexcept {
    if (ctx == nullptr) ctx = EVP_MD_CTX_new();
    failed = ctx == nullptr || sha256_md() == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1;
  }
};

// A state that cannot be allocated leaves state_ empty, which finish() reports like any other failure.
Sha256::Sha256() noexcept : state_(new (std::nothrow) State) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
  // Errors are not returned here; they are recorded and surface from finish().
  if (!state_ || state_->failed) return;
  while (!bytes.empty()) {
    // With a 32-bit int, kMaxSlice is 1073741823, so 3 GiB of input goes in as three full slices
    // and a 3-byte remainder.
    const std::size_t slice = std::min(bytes.size(), kMaxSlice);
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), slice) != 1) {
      state_->failed = true;
      return;
    }
    bytes = bytes.subspan(slice);
  }
}

Result<Sha256Digest, CryptoError> Sha256::finish() {
  if (!state_) return fail(CryptoError::LibraryFailure);
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool ok =
      !state_->failed && EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) == 1 && length == digest.size();
  // The reset runs on success and failure alike, so the same object can hash a new message
  // afterwards. A failed reset leaves failed set for the next round.
  state_->start();
  if (!ok) return fail(CryptoError::LibraryFailure);
  return digest;
}

Result<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Result<Sha256Digest, CryptoError> sha256(std::string_view bytes) { return sha256(bytes_of(bytes)); }

Result<std::string, CryptoError> sha256_hex(std::span<const std::uint8_t> bytes) {
  auto digest = sha256(bytes);
  if (!digest) return fail(digest.error());
  return hex_encode(*digest);
}

Result<std::string, CryptoError> sha256_hex(std::string_view bytes) { return sha256_hex(bytes_of(bytes)); }

// ---- SipHash-1-3 ----

Result<std::uint64_t, CryptoError> siphash13_zero_key(std::span<const std::uint8_t> bytes) {
  // Fetched once like the other algorithms. Inputs above kMaxSlice are refused rather than sliced
  // because they go to a single update call.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr || bytes.size() > kMaxSlice) return fail(CryptoError::LibraryFailure);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return fail(CryptoError::LibraryFailure);
  static const std::uint8_t kZeroKey[16] = {};
  // One compression round, three finalisation rounds and an 8-byte output select SipHash-1-3 with
  // a 64-bit result.
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t output_size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &output_size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  std::uint8_t out[8] = {};
  std::size_t length = 0;
  static const std::uint8_t kNoByte = 0;
  // The && chain stops at the first failing step, and the context is freed just below on every
  // path.
  const bool ok = EVP_MAC_init(ctx, kZeroKey, sizeof kZeroKey, params) == 1 &&
                  EVP_MAC_update(ctx, bytes.empty() ? &kNoByte : bytes.data(), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &length, sizeof out) == 1 && length == sizeof out;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return fail(CryptoError::LibraryFailure);
  std::uint64_t value = 0;
  // The 8 output bytes are read little-endian: out[0] becomes the least significant byte of the
  // result.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

// ---- HMAC-SHA-256 ----

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  // Set before the final call, so a tag is produced at most once even if that call fails; later
  // update() and finish() calls both fail.
  bool finished = false;
  State() = default;
  ~State() { EVP_MAC_CTX_free(ctx); }  // wipes the key material
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

HmacSha256::HmacSha256(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

Result<HmacSha256, CryptoError> HmacSha256::create(std::span<const std::uint8_t> key) {
  // The state owns the context from the moment it is created, so each early failure return frees
  // it through ~State.
  auto state = std::make_unique<State>();
  if (hmac_mac() == nullptr || key.size() > kMaxSlice) return fail(CryptoError::LibraryFailure);
  state->ctx = EVP_MAC_CTX_new(hmac_mac());
  if (state->ctx == nullptr) return fail(CryptoError::LibraryFailure);
  // This is a writable array because the parameter constructor takes a non-const char pointer.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the previous key" to OpenSSL; an empty key needs a real pointer.
  static const std::uint8_t kNoKeyByte = 0;
  const std::uint8_t* key_data = key.empty() ? &kNoKeyByte : key.data();
  if (EVP_MAC_init(state->ctx, key_data, key.size(), params) != 1) return fail(CryptoError::LibraryFailure);
  return HmacSha256(std::move(state));
}

Result<void, CryptoError> HmacSha256::update(std::span<const std::uint8_t> bytes) {
  // Unlike Sha256, which resets itself, feeding data after finish() is an error here.
  if (!state_ || state_->finished) return fail(CryptoError::LibraryFailure);
  while (!bytes.empty()) {
    const std::size_t slice = std::min(bytes.size(), kMaxSlice);
    if (EVP_MAC_update(state_->ctx, bytes.data(), slice) != 1) return fail(CryptoError::LibraryFailure);
    bytes = bytes.subspan(slice);
  }
  return {};
}

Result<Sha256Digest, CryptoError> HmacSha256::finish() {
  if (!state_ || state_->finished) return fail(CryptoError::LibraryFailure);
  state_->finished = true;
  Sha256Digest tag{};
  std::size_t length = 0;
  if (EVP_MAC_final(state_->ctx, tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
    return fail(CryptoError::LibraryFailure);
  }
  return tag;
}

Result<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  auto hmac = HmacSha256::create(key);
  if (!hmac) return fail(hmac.error());
  if (auto fed = hmac->update(data); !fed) return fail(fed.error());
  return hmac->finish();
}

Result<Sha256Digest, CryptoError> hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

// ---- AES-256-CBC ----

Result<std::vector<std::uint8_t>, CryptoError> aes256_cbc_encrypt(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> iv,
                                                                  std::span<const std::uint8_t> plaintext) {
  if (auto checked = check_key_and_iv(key, iv); !checked) return fail(checked.error());
  // One EVP_EncryptUpdate call takes an int length, so longer plaintexts are refused rather than
  // sliced.
  if (plaintext.size() > kMaxSlice) return fail(CryptoError::LibraryFailure);
  CipherContext cipher;
  if (cipher.ctx == nullptr || aes256_cbc_cipher() == nullptr ||
      EVP_EncryptInit_ex2(cipher.ctx, aes256_cbc_cipher(), key.data(), iv.data(), nullptr) != 1) {
    return fail(CryptoError::LibraryFailure);
  }
  // PKCS#7 always adds 1 to 16 bytes.
  std::vector<std::uint8_t> out(plaintext.size() / kAesBlockSize * kAesBlockSize + kAesBlockSize);
  int written = 0;
  int tail = 0;
  // Update and final together must fill the buffer exactly. For example, 20 plaintext bytes give
  // 20 / 16 * 16 + 16 = 32 bytes, 12 of them padding, and 32 bytes give 48, one whole padding
  // block.
  if (EVP_EncryptUpdate(cipher.ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.ctx, out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != out.size()) {
    return fail(CryptoError::LibraryFailure);
  }
  return out;
}

Result<SecretBuffer, CryptoError> aes256_cbc_decrypt(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv,
                                                     std::span<const std::uint8_t> ciphertext) {
  if (auto checked = check_key_and_iv(key, iv); !checked) return fail(checked.error());
  // Empty or partial-block input is rejected before any cipher set-up.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) return fail(CryptoError::InvalidCiphertextLength);
  if (ciphertext.size() > kMaxSlice) return fail(CryptoError::LibraryFailure);
  CipherContext cipher;
  if (cipher.ctx == nullptr || aes256_cbc_cipher() == nullptr ||
      EVP_DecryptInit_ex2(cipher.ctx, aes256_cbc_cipher(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.ctx, 0) != 1) {
    return fail(CryptoError::LibraryFailure);
  }
  // Padding is checked here rather than by OpenSSL, so that a failure is always told apart from a library
  // fault and the buffer that held the padded plaintext is ours to wipe.
  SecretBuffer plain(ciphertext.size());
  int written = 0;
  int tail = 0;
  // With padding off, the final call adds nothing and plain keeps every decrypted byte, padding
  // included.
  if (EVP_DecryptUpdate(cipher.ctx, plain.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_DecryptFinal_ex(cipher.ctx, plain.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != plain.size()) {
    return fail(CryptoError::LibraryFailure);
  }
  // plain holds at least one full block here, so the last byte and the 16 bytes before the end are
  // always in range.
  const std::uint8_t pad = plain.data()[plain.size() - 1];
  // Look at the whole last block whatever the pad byte says, so the time taken does not tell where it failed.
  unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > kAesBlockSize);
  // For a block ending 03 03 03, pad is 3, positions 1 to 3 from the end are compared and 3 bytes
  // are dropped. A pad of 0 or above 16 is bad at once, and so is one mismatching byte inside the
  // pad.
  for (std::size_t i = 1; i <= kAesBlockSize; ++i) {
    const bool inside = i <= pad;
    bad |= static_cast<unsigned>(inside && plain.data()[plain.size() - i] != pad);
  }
  if (bad != 0) return fail(CryptoError::BadPadding);
  // Only reached with a pad from 1 to 16, so the size never underflows.
  plain.resize(plain.size() - pad);
  return plain;
}

// ---- AES-256-GCM ----

namespace {

// Key, nonce and sizes checked, the cipher set up for one direction and the associated data fed.
Result<void, CryptoError> start_gcm(CipherContext& cipher, bool encrypt, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> nonce,
                                    std::initializer_list<std::span<const std::uint8_t>> associated,
                                    std::size_t text_size) {
  // Key length, then nonce length, then text size are each reported as their own error before the
  // context is set up.
  if (key.size() != kAes256KeySize) return fail(CryptoError::InvalidKeyLength);
  if (nonce.size() != kGcmNonceSize) return fail(CryptoError::InvalidNonceLength);
  if (text_size > kMaxSlice) return fail(CryptoError::LibraryFailure);
  if (cipher.ctx == nullptr || aes256_gcm_cipher() == nullptr ||
      EVP_CipherInit_ex2(cipher.ctx, aes256_gcm_cipher(), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return fail(CryptoError::LibraryFailure);
  }
  // Each non-empty part is fed in order as associated data with a null output. The parts act as
  // one joined stream, so only their order and bytes matter, not where one part ends.
  for (std::span<const std::uint8_t> part : associated) {
    int ignored = 0;
    if (part.empty()) continue;
    if (part.size() > kMaxSlice ||
        EVP_CipherUpdate(cipher.ctx, nullptr, &ignored, part.data(), static_cast<int>(part.size())) != 1) {
      return fail(CryptoError::LibraryFailure);
    }
  }
  return {};
}

}  // namespace

Result<void, CryptoError> aes256_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::initializer_list<std::span<const std::uint8_t>> associated,
                                          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                                          std::span<std::uint8_t> tag) {
  // Output buffers belong to the caller: ciphertext must match the plaintext size and tag must be
  // exactly kGcmTagSize, or LibraryFailure comes back before any work.
  if (ciphertext.size() != plaintext.size() || tag.size() != kGcmTagSize) return fail(CryptoError::LibraryFailure);
  CipherContext cipher;
  if (auto started = start_gcm(cipher, true, key, nonce, associated, plaintext.size()); !started) return started;
  int written = 0;
  int tail = 0;
  // OpenSSL wants a real output pointer even for an empty text.
  std::uint8_t none = 0;
  std::uint8_t* out = ciphertext.empty() ? &none : ciphertext.data();
  // An empty plaintext skips the update call, but the final and tag steps still run, giving a tag
  // over the associated data alone.
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(cipher.ctx, out, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(cipher.ctx, out + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != ciphertext.size() ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    // No partial output is left in the caller's buffer when sealing fails.
    secure_zero(ciphertext);
    return fail(CryptoError::LibraryFailure);
  }
  return {};
}

Result<SecretBuffer, CryptoError> aes256_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                  std::initializer_list<std::span<const std::uint8_t>> associated,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> tag) {
  // A tag of the wrong size is treated as not authentic rather than as a library fault.
  if (tag.size() != kGcmTagSize) return fail(CryptoError::NotAuthentic);
  CipherContext cipher;
  if (auto started = start_gcm(cipher, false, key, nonce, associated, ciphertext.size()); !started) {
    return fail(started.error());
  }
  SecretBuffer plain(ciphertext.size());
  std::array<std::uint8_t, kGcmTagSize> expected{};
  // Copied into a writable array because the tag control call takes a non-const pointer.
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t none = 0;
  std::uint8_t* out = plain.empty() ? &none : plain.data();
  int written = 0;
  if ((!ciphertext.empty() &&
       EVP_DecryptUpdate(cipher.ctx, out, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected.data()) != 1) {
    return fail(CryptoError::LibraryFailure);
  }
  int tail = 0;
  // A failed final means the tag did not match. The decrypted bytes are dropped so no
  // unauthenticated plaintext reaches the caller.
  if (EVP_DecryptFinal_ex(cipher.ctx, out + written, &tail) != 1) {
    plain.clear();
    return fail(CryptoError::NotAuthentic);
  }
  return plain;
}

// ---- Random bytes and comparison ----

Result<void, CryptoError> random_fill(std::span<std::uint8_t> out) {
  // A request for zero bytes returns success without calling RAND_bytes; larger requests are
  // filled in kMaxSlice pieces.
  while (!out.empty()) {
    const std::size_t slice = std::min(out.size(), kMaxSlice);
    if (RAND_bytes(out.data(), static_cast<int>(slice)) != 1) return fail(CryptoError::LibraryFailure);
    out = out.subspan(slice);
  }
  return {};
}

Result<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto filled = random_fill(out); !filled) return fail(filled.error());
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // Sizes are compared openly; only the contents are compared in time that does not depend on
  // where they differ.
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp, whose pointers could then be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenvia
