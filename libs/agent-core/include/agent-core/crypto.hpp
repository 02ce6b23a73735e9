// SHA-256, HMAC-SHA-256, AES-256-CBC with PKCS#7 padding, random bytes and constant-time comparison,
// all through OpenSSL 3's EVP interfaces.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/encoding.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

enum class CryptoError : std::uint8_t {
  InvalidKeyLength,         // AES key not 32 bytes
  InvalidIvLength,          // IV not 16 bytes
  InvalidCiphertextLength,  // ciphertext empty or not a multiple of 16 bytes
  BadPadding,               // PKCS#7 padding wrong after decryption (tampered text or wrong key)
  InvalidNonceLength,       // GCM nonce not 12 bytes
  NotAuthentic,             // GCM tag does not match (another key, other associated data or changed bytes)
  LibraryFailure,           // OpenSSL refused (out of memory, no entropy, ...)
};
std::string_view crypto_error_text(CryptoError error) noexcept;
// The edge conversion for callers whose own errors are AgentError: AGENT_INTERNAL_ERROR, no message.
AgentError crypto_agent_error(CryptoError error);

// SHA-256. OpenSSL may refuse (out of memory, digest provider missing): that is a LibraryFailure value.
Result<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> bytes);
Result<Sha256Digest, CryptoError> sha256(std::string_view bytes);
// The content-hash form: 64 lower-case hexadecimal characters.
Result<std::string, CryptoError> sha256_hex(std::span<const std::uint8_t> bytes);
Result<std::string, CryptoError> sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces. Neither construction nor update throws: a failure of the
// library is remembered and reported by finish().
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes_of(bytes)); }
  // The digest of everything fed, or LibraryFailure when any step failed; the hasher then starts over empty.
  Result<Sha256Digest, CryptoError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SipHash-1-3 with a 128-bit key of zeros, the 64-bit result read little-endian: a cheap fingerprint of
// settings, to notice a change. Not for secrets.
Result<std::uint64_t, CryptoError> siphash13_zero_key(std::span<const std::uint8_t> bytes);

// HMAC-SHA-256 (RFC 2104); keys of any length, longer than 64 bytes hashed first.
Result<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Result<Sha256Digest, CryptoError> hmac_sha256(std::string_view key, std::string_view data);

// Incremental HMAC-SHA-256, for a message made of several parts. The key material OpenSSL keeps is wiped when
// the object goes away.
class HmacSha256 {
 public:
  static Result<HmacSha256, CryptoError> create(std::span<const std::uint8_t> key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  Result<void, CryptoError> update(std::span<const std::uint8_t> bytes);
  Result<void, CryptoError> update(std::string_view bytes) { return update(bytes_of(bytes)); }
  // The tag of everything fed; the object cannot be fed again afterwards.
  Result<Sha256Digest, CryptoError> finish();

 private:
  struct State;
  explicit HmacSha256(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// AES-256-CBC with PKCS#7 padding. The key must be 32 bytes and the IV 16 bytes.
Result<std::vector<std::uint8_t>, CryptoError> aes256_cbc_encrypt(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> iv,
                                                                  std::span<const std::uint8_t> plaintext);
// The ciphertext must be a non-empty multiple of 16 bytes. The padding (last byte n in 1..16, the last n bytes
// all n) is checked here; on any failure the working memory is wiped and nothing of the plaintext is returned.
Result<SecretBuffer, CryptoError> aes256_cbc_decrypt(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv,
                                                     std::span<const std::uint8_t> ciphertext);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. The associated data, its parts taken in order as one
// stream, is authenticated but not encrypted. A nonce must never be used twice with one key.
// Sealing writes the ciphertext (exactly as long as the plaintext) and the tag into the caller's buffers.
Result<void, CryptoError> aes256_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::initializer_list<std::span<const std::uint8_t>> associated,
                                          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                                          std::span<std::uint8_t> tag);
// Opening gives the plaintext only when the tag matches (NotAuthentic otherwise); nothing of it is kept then.
Result<SecretBuffer, CryptoError> aes256_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                  std::initializer_list<std::span<const std::uint8_t>> associated,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> tag);

// Bytes from OpenSSL's CSPRNG (RAND_bytes); a refusal (no entropy yet, ...) is LibraryFailure.
Result<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count);
Result<void, CryptoError> random_fill(std::span<std::uint8_t> out);

// True when both hold the same bytes. The time taken depends on the length only, not on where they differ;
// different lengths compare unequal at once (lengths are not secret here).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace brenvia
