// Stands in for machine-scope DPAPI (CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_LOCAL_MACHINE): AES-256-GCM under one random 32-byte machine key. The key lives
// in a root-only file (mode 0600, in a 0700 folder) under BRENVIA_ROOT, outside the product's
// data folder, so a copy of the data folder alone decrypts nothing. The key file is made once,
// by the first protect call on the machine, and never replaced: a damaged or foreign key file
// is refused rather than overwritten, because every blob made with it would be lost.
// The optional entropy is bound as associated data, so a blob opens only with the same entropy.
// Cannot keep: DPAPI's master-key rotation and its tie to the Windows installation; as on
// Windows, any process that can read the key file can decrypt, so the file's owner and mode
// are the protection.
//
// Blob: "BRDP" (4 bytes), version 1 (1 byte), a random 12-byte nonce, the ciphertext (as long
// as the plaintext), the 16-byte GCM tag. The header bytes are part of the associated data.
#pragma once

#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brenvia::platform {

inline constexpr std::size_t kMachineKeySize = 32;
inline constexpr std::size_t kProtectedBlobOverhead = 4 + 1 + 12 + 16;

// A failure with the Win32 number that the callers' texts quote (as GetLastError after a
// failed CryptProtectData / CryptUnprotectData) and an English developer text.
struct [[nodiscard]] DataProtectionError {
  std::uint32_t win32_error = 0;
  std::string action;
  friend bool operator==(const DataProtectionError&, const DataProtectionError&) = default;
};

// ERROR_INVALID_DATA: a blob that is not ours, was changed, or was made with another key or
// entropy.
inline constexpr std::uint32_t kWin32InvalidData = 13;

// <root>/etc/brenvia-data-protection/machine.key
std::filesystem::path machine_key_path();

// Encrypts with the machine key, making the key file when the machine has none yet.
Result<std::vector<std::uint8_t>, DataProtectionError> protect_machine_data(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy = {});

// Decrypts a blob of protect_machine_data. Never makes a key file: without one nothing can
// have been protected on this machine (ERROR_FILE_NOT_FOUND, 2).
Result<SecretBuffer, DataProtectionError> unprotect_machine_data(std::span<const std::uint8_t> blob,
                                                                 std::span<const std::uint8_t> entropy = {});

}  // namespace brenvia::platform
