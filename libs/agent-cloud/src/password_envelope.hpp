// The envelope in which the cloud sends a database password (ERP database and staging database), and its
// opening: keys derived from the device token and a scope, HMAC-SHA-256 checked in constant time, then
// AES-256-CBC. Only a device that holds the token opens it; the scope binds it to one configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_error.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

namespace brenvia::cloud {

// Six texts, read without decoding or checking them (that is the opener's work). Unknown keys are skipped;
// the array form needs all six.
struct ErpPasswordEnvelopeV1 {
  std::string version;
  std::string algorithm;
  std::string salt;        // Base64 of 16 bytes
  std::string iv;          // Base64 of 16 bytes
  std::string ciphertext;  // Base64 of a non-empty multiple of 16 bytes
  std::string mac;         // Base64 of 32 bytes

  friend bool operator==(const ErpPasswordEnvelopeV1&, const ErpPasswordEnvelopeV1&) = default;
};

const json::Record<ErpPasswordEnvelopeV1>& json_codec(json::Tag<ErpPasswordEnvelopeV1>);

inline constexpr std::string_view kEnvelopeVersion = "v1";
inline constexpr std::string_view kEnvelopeAlgorithm = "A256CBC-HS256";
// Fixed values of the construction, shared with the cloud byte for byte.
inline constexpr std::string_view kEnvelopeKdfContext = "brenvia-erp-envelope-1";  // 22 bytes
inline constexpr std::string_view kEnvelopeEncryptionLabel = "encryption";         // 10 bytes
inline constexpr std::string_view kEnvelopeMacLabel = "authentication";            // 14 bytes
inline constexpr char kEnvelopeSeparator = '\0';

// HMAC-SHA-256 keyed with the token over context, label, separator, scope, separator, salt.
CloudResult<Sha256Digest> derive_envelope_key(std::string_view token, std::string_view scope,
                                              std::span<const std::uint8_t> salt, std::string_view label);

// The password, or INVALID_SERVER_RESPONSE (no message, no backend code) for any refusal: unknown version or
// algorithm, empty scope, bad Base64, wrong length, MAC mismatch, bad padding, plaintext not UTF-8. Every
// decrypted or derived byte is wiped on every path; the caller's buffer wipes the password when dropped.
CloudResult<SecretBuffer> open_password_envelope(const ErpPasswordEnvelopeV1& envelope, std::string_view token,
                                                 std::string_view scope);

// The password of a database record that states whether it has one: none without an envelope, else the opened
// envelope. INVALID_SERVER_RESPONSE when the flag and the envelope disagree, or the envelope's own refusal.
CloudResult<std::optional<SecretBuffer>> open_configured_password(bool password_configured,
                                                                  const std::optional<ErpPasswordEnvelopeV1>& envelope,
                                                                  std::string_view token, std::string_view scope);

}  // namespace brenvia::cloud
