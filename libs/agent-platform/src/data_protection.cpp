/*
 * Seals data with AES-256-GCM under a per-machine key kept in a single file, and opens it again.
 * protect_machine_data loads the key, first creating it if the file is missing, and builds a blob
 * of header, random nonce, ciphertext and tag. unprotect_machine_data only reads the existing key,
 * checks the header and lets the tag decide whether anything comes back. The key file is written
 * privately and then linked into place, so racing creators end up sharing one key. Each failure
 * becomes a DataProtectionError holding a Win32-style code, mapped from errno or set to
 * kWin32InvalidData.
 */
#include "agent-platform/data_protection.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/platform_error.hpp"

#include "agent-core/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

// The four magic bytes and one version byte make up the kHeaderSize (5-byte) header at the start
// of every blob.
constexpr std::array<std::uint8_t, 4> kMagic = {'B', 'R', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The nonce and tag sizes written into a blob must be the ones the GCM routines take.
static_assert(kNonceSize == kGcmNonceSize && kTagSize == kGcmTagSize);

// Each creation attempt in this process takes the next number, so parallel attempts pass different
// numbers to pending_file_path.
std::atomic<std::uint64_t> g_key_counter{0};

DataProtectionError from_errno(int errno_value, std::string action) {
  return DataProtectionError{win32_error_from_errno(errno_value), std::move(action)};
}

DataProtectionError invalid_data(std::string action) { return DataProtectionError{kWin32InvalidData, std::move(action)}; }

// Reads the key file: a regular file (a link is refused), owned by this process's user (root
// in production) and closed to group and others, of exactly 32 bytes.
Result<SecretBuffer, DataProtectionError> read_machine_key() {
  const fs::path path = machine_key_path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(from_errno(errno, "open machine key"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(from_errno(errno, "inspect machine key"));
  if (!S_ISREG(info.st_mode)) return fail(from_errno(EACCES, "machine key is not a regular file"));
  // The owner must be the effective user and no group or other bit may be set: mode 0600 passes,
  // 0640 and 0604 are refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail(from_errno(EACCES, "machine key is open to other users"));
  }
  // A key file that is longer or shorter than kMachineKeySize is refused before anything is read,
  // so a padded or truncated key is never used.
  if (info.st_size != static_cast<off_t>(kMachineKeySize)) return fail(invalid_data("machine key has the wrong size"));
  SecretBuffer key(kMachineKeySize);
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t got = ::read(fd.get(), key.data() + done, key.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      // End of file before the whole key arrives means the file shrank after fstat reported its
      // size.
      return fail(invalid_data("machine key is cut short"));
    } else if (errno != EINTR) {
      return fail(from_errno(errno, "read machine key"));
    }
  }
  return key;
}

// Makes the key file once: the key goes into a private temporary file, which is then linked to
// the final name. link() never replaces, so when two processes race, one key wins and both use it.
Result<void, DataProtectionError> create_machine_key() {
  const fs::path path = machine_key_path();
  if (auto made = create_folders(path.parent_path(), 0700); !made) {
    return fail(from_errno(made.error().errno_value, "create machine key folder"));
  }
  const fs::path temporary = pending_file_path(path, g_key_counter.fetch_add(1));
  // With O_EXCL, a leftover file of the same name makes the call fail instead of being reused.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(from_errno(errno, "create machine key"));
  // Closes and removes the temporary file so no partial key stays behind, then builds the error to
  // return.
  auto abandon = [&](int errno_value, const char* action) {
    fd.reset();
    ::unlink(temporary.c_str());
    return from_errno(errno_value, action);
  };
  // The umask may have removed bits from 0600; fchmod sets exactly the mode that read_machine_key
  // accepts.
  if (::fchmod(fd.get(), 0600) != 0) return fail(abandon(errno, "set mode of machine key"));
  SecretBuffer key(kMachineKeySize);
  if (!random_fill(key.bytes())) return fail(abandon(EIO, "make machine key"));
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t wrote = ::write(fd.get(), key.data() + done, key.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      return fail(abandon(errno, "write machine key"));
    }
  }
  // The key reaches the disk before the final name exists, so that name never points at an empty
  // file.
  if (::fsync(fd.get()) != 0) return fail(abandon(errno, "flush machine key"));
  fd.reset();
  const int linked = ::link(temporary.c_str(), path.c_str());
  // errno is saved here because the unlink that follows may overwrite it.
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  // EEXIST means another process installed its key first; that key is kept and the one made here
  // is thrown away.
  if (linked != 0 && link_errno != EEXIST) return fail(from_errno(link_errno, "install machine key"));
  // Syncing the folder makes the new name durable; a failure at this step is not reported.
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

Result<SecretBuffer, DataProtectionError> load_or_create_machine_key() {
  auto key = read_machine_key();
  // Only a missing file leads to creation; a key that exists but fails the checks is returned as
  // an error.
  if (key || key.error().win32_error != win32::kFileNotFound) return key;
  if (auto created = create_machine_key(); !created) return fail(std::move(created).error());
  // The file is read again because, after an EEXIST, it holds another process's key rather than
  // the one made here.
  return read_machine_key();
}

bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

fs::path machine_key_path() { return system_path("/etc/brenvia-data-protection") / "machine.key"; }

Result<std::vector<std::uint8_t>, DataProtectionError> protect_machine_data(std::span<const std::uint8_t> plaintext,
                                                                            std::span<const std::uint8_t> entropy) {
  // A size above INT_MAX, such as 2^31 bytes, is refused before the key file is touched.
  if (!fits_int(plaintext.size()) || !fits_int(entropy.size())) {
    return fail(from_errno(EINVAL, "data too large to protect"));
  }
  auto key = load_or_create_machine_key();
  if (!key) return fail(std::move(key).error());

  // Example with a 10-byte plaintext: header at 0..4, nonce at 5..16, ciphertext at 17..26, tag at
  // 27..42.
  std::vector<std::uint8_t> blob(kProtectedBlobOverhead + plaintext.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob[kMagic.size()] = kVersion;
  std::uint8_t* nonce = blob.data() + kHeaderSize;
  std::uint8_t* ciphertext = nonce + kNonceSize;
  std::uint8_t* tag = ciphertext + plaintext.size();
  // Each call gets a fresh random nonce, so sealing the same text twice gives different blobs.
  if (!random_fill({nonce, kNonceSize})) return fail(from_errno(EIO, "make nonce"));

  // The header and the caller's entropy are authenticated with the text.
  const std::span<const std::uint8_t> header(blob.data(), kHeaderSize);
  auto sealed = aes256_gcm_seal(key->bytes(), {nonce, kNonceSize}, {header, entropy}, plaintext,
                                {ciphertext, plaintext.size()}, {tag, kTagSize});
  if (!sealed) return fail(from_errno(EIO, "encrypt with machine key"));
  return blob;
}

Result<SecretBuffer, DataProtectionError> unprotect_machine_data(std::span<const std::uint8_t> blob,
                                                                 std::span<const std::uint8_t> entropy) {
  // The header is checked first, so foreign input fails as invalid data before the key file is
  // read.
  if (blob.size() < kProtectedBlobOverhead || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
      blob[kMagic.size()] != kVersion) {
    return fail(invalid_data("not a protected blob"));
  }
  if (!fits_int(blob.size()) || !fits_int(entropy.size())) return fail(invalid_data("protected blob too large"));
  // The key is only read here: a missing key is an error, because a newly made key could not open
  // an existing blob.
  auto key = read_machine_key();
  if (!key) return fail(std::move(key).error());

  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::uint8_t* ciphertext = nonce + kNonceSize;
  // The ciphertext is whatever lies between the nonce and the tag, and the tag follows it
  // directly.
  const std::size_t length = blob.size() - kProtectedBlobOverhead;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), ciphertext + length, kTagSize);

  const std::span<const std::uint8_t> header(blob.data(), kHeaderSize);
  auto plaintext = aes256_gcm_open(key->bytes(), {nonce, kNonceSize}, {header, entropy}, {ciphertext, length}, tag);
  // A wrong tag means another key, other entropy or changed bytes: nothing of the output is kept.
  if (!plaintext && plaintext.error() == CryptoError::NotAuthentic) {
    return fail(invalid_data("protected blob does not authenticate"));
  }
  // Any other crypto failure is reported as EIO.
  if (!plaintext) return fail(from_errno(EIO, "decrypt with machine key"));
  return std::move(*plaintext);
}

}  // namespace brenvia::platform
