#include "agent-windows/device_configuration_credentials.hpp"

#include "agent-core/unicode.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/data_protection.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-storage/local_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::PlatformError;

constexpr std::size_t kMaxSidBytes = 184;
constexpr std::string_view kSidInvalidText = "仓库用户 SID 格式无效。";
constexpr std::string_view kWarehouseSidInvalidText = "warehouse user SID is not a canonical numeric SID";
constexpr std::string_view kReparseRefusedText = "credential reparse points are not permitted";

constexpr mode_t kCredentialFolderMode = 0700;
constexpr mode_t kCredentialFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0755;
constexpr mode_t kPrivateFileMode = 0644;

std::string system_text(int errno_value) { return PlatformError{errno_value, {}}.system_text(); }

std::string dacl_failure(int errno_value) {
  return "apply protected credential DACL failed (Win32 " +
         std::to_string(platform::win32_error_from_errno(errno_value)) + ")";
}

// An ordinary unsigned decimal parser: one optional leading "+", then at least one digit;
// leading zeros are fine.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    text.remove_prefix(dash + 1);
  }
}

bool sub_authorities_fit(const std::vector<std::string_view>& parts) {
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (!parse_unsigned(parts[i], std::numeric_limits<std::uint32_t>::max())) return false;
  }
  return true;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives an entry the service's ownership and `mode`. Only root can hand a file to root; any
// other writer keeps the entry as its own.
Result<void, std::string> secure_entry(const fs::path& path, mode_t mode) {
  if (::geteuid() == 0 && ::lchown(path.c_str(), 0, 0) != 0) return fail(dacl_failure(errno));
  if (::chmod(path.c_str(), mode) != 0) return fail(dacl_failure(errno));
  return {};
}

// The names in a folder, without "." and "..".
Result<std::vector<std::string>, int> list_folder(const fs::path& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return fail(errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(folder);
  if (error != 0) return fail(error);
  return names;
}

}  // namespace

fs::path device_token_path() { return storage::product_data_folder() / "Credentials" / "device-token.bin"; }

fs::path authorized_user_path() { return device_token_path().parent_path() / "authorized-user.bin"; }

Result<void, std::string> validate_sid_string(std::string_view sid) {
  if (sid.size() > kMaxSidBytes) return fail(std::string(kSidInvalidText));
  auto parts = split_dashes(sid);
  if (parts.size() < 4 || parts[0] != "S" || parts[1] != "1" ||
      !parse_unsigned(parts[2], std::numeric_limits<std::uint64_t>::max()) || !sub_authorities_fit(parts)) {
    return fail(std::string(kSidInvalidText));
  }
  return {};
}

Result<void, std::string> validate_warehouse_user_sid(std::string_view sid) {
  if (sid.size() > kMaxSidBytes) return fail(std::string(kWarehouseSidInvalidText));
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == 'S')) return fail(std::string(kWarehouseSidInvalidText));
  }
  auto parts = split_dashes(sid);
  constexpr std::uint64_t kAuthorityLimit = (std::uint64_t{1} << 48) - 1;
  if (parts.size() < 4 || parts[0] != "S" || parse_unsigned(parts[1], 1) != std::optional<std::uint64_t>(1) ||
      !parse_unsigned(parts[2], kAuthorityLimit) || !sub_authorities_fit(parts)) {
    return fail(std::string(kWarehouseSidInvalidText));
  }
  return {};
}

Result<void, std::string> inspect_credential_tree(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail("inspect credential entry: " + system_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(std::string(kReparseRefusedText));
  if (!S_ISDIR(info.st_mode)) return secure_entry(path, kCredentialFileMode);
  // The folder is closed before its entries are visited.
  if (auto secured = secure_entry(path, kCredentialFolderMode); !secured) return secured;
  auto names = list_folder(path);
  if (!names) return fail("enumerate credential directory: " + system_text(names.error()));
  for (const auto& name : *names) {
    if (auto inspected = inspect_credential_tree(path / name); !inspected) return inspected;
  }
  return {};
}

Result<void, std::string> create_credential_directory(const fs::path& path) {
  // Missing folders above it are ordinary folders; only the credential folder itself is closed.
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path(), kPrivateFolderMode); !made) {
      return fail("create credential directory: " + made.error().system_text());
    }
  }
  if (auto made = platform::create_folders(path, kCredentialFolderMode); !made) {
    return fail("create credential directory: " + made.error().system_text());
  }
  return inspect_credential_tree(path);
}

Result<void, std::string> apply_private_data_access(const fs::path& path, std::optional<std::string_view> sid,
                                                    bool is_directory) {
  if (sid) {
    if (auto valid = validate_warehouse_user_sid(*sid); !valid) return valid;
  }
  return secure_entry(path, is_directory ? kPrivateFolderMode : kPrivateFileMode);
}

Result<void, std::string> secure_service_data_tree(const fs::path& path) {
  auto names = list_folder(path);
  if (!names) return fail("enumerate Service data directory: " + system_text(names.error()));
  for (const auto& name : *names) {
    const fs::path entry = path / name;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return fail("read Service data entry type: " + system_text(errno));
    if (S_ISLNK(info.st_mode)) continue;  // links are neither changed nor entered
    const bool is_directory = S_ISDIR(info.st_mode);
    if (auto secured = apply_private_data_access(entry, std::nullopt, is_directory); !secured) return secured;
    if (is_directory) {
      if (auto walked = secure_service_data_tree(entry); !walked) return walked;
    }
  }
  return {};
}

Result<void, std::string> create_private_data_directory(const fs::path& path, std::optional<std::string_view> sid) {
  if (sid) {
    if (auto valid = validate_warehouse_user_sid(*sid); !valid) return valid;
  }
  if (auto made = platform::create_folders(path, kPrivateFolderMode); !made) {
    return fail("create private data directory: " + made.error().system_text());
  }
  if (auto secured = apply_private_data_access(path, sid, true); !secured) return secured;
  if (!sid) return secure_service_data_tree(path);
  return {};
}

Result<void, std::string> write_protected_credential(const fs::path& path, std::span<const std::uint8_t> plaintext,
                                                     std::string_view sid) {
  if (auto valid = validate_warehouse_user_sid(sid); !valid) return valid;
  if (plaintext.empty()) return fail(std::string("credential must not be empty"));
  if (!path.has_parent_path() || path.parent_path().filename().empty()) {
    return fail(std::string("credential path has no parent"));
  }
  const fs::path folder = path.parent_path();
  if (!equals_ascii_nocase(folder.filename().native(), "credentials")) {
    return fail(std::string("credential file must be inside the dedicated ") + "Credentials" + " directory");
  }
  if (auto created = create_credential_directory(folder); !created) return created;
  if (plaintext.size() >= (std::uint64_t{1} << 32)) return fail(std::string("credential is too large"));

  auto blob = platform::protect_machine_data(plaintext);
  if (!blob) return fail("machine DPAPI encryption failed (Win32 " + std::to_string(blob.error().win32_error) + ")");
  SecretBuffer image;
  image.reserve(kCredentialHeaderSize + blob->size());
  image.append(kCredentialHeader);
  image.append(std::span<const std::uint8_t>(*blob));
  secure_zero(*blob);

  if (path.filename().empty()) return fail(std::string("credential path has no file name"));
  platform::AtomicWriteOptions options;
  options.mode = kCredentialFileMode;
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  auto written = platform::write_file_atomically(path, image.view(), options);
  if (!written) {
    const auto& error = written.error();
    switch (error.step) {
      case platform::AtomicWriteStep::create_temporary:
        return fail("create protected credential temporary file: " + error.system_text());
      case platform::AtomicWriteStep::set_owner:
        return fail(dacl_failure(error.errno_value));
      case platform::AtomicWriteStep::write:
        return fail("write encrypted credential: " + error.system_text());
      case platform::AtomicWriteStep::flush:
        return fail("flush encrypted credential: " + error.system_text());
      case platform::AtomicWriteStep::replace:
      case platform::AtomicWriteStep::sync_folder:
        return fail("atomic credential replace failed (Win32 " + std::to_string(error.win32_error()) + ")");
    }
  }
  return {};
}

Result<SecretBuffer, std::string> read_protected_credential(const fs::path& path) {
  auto file = platform::read_whole_file(path);
  if (!file) return fail("read protected credential: " + file.error().system_text());
  SecretBuffer image = SecretBuffer::take(*file);
  if (image.size() <= 13 || image.view().substr(0, kCredentialHeaderSize) != kCredentialHeader) {
    return fail(std::string("unsupported or damaged protected credential file"));
  }
  auto blob = image.bytes().subspan(kCredentialHeaderSize);
  if (blob.size() >= (std::uint64_t{1} << 32)) return fail(std::string("credential is too large"));
  auto plaintext = platform::unprotect_machine_data(blob);
  if (!plaintext) {
    return fail("machine DPAPI decryption failed (Win32 " + std::to_string(plaintext.error().win32_error) + ")");
  }
  return std::move(*plaintext);
}

Result<void, std::string> refuse_reparse_point(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail("检查凭据路径失败：" + system_text(errno));
  }
  if (S_ISLNK(info.st_mode)) return fail("凭据目录或文件是 Windows 重解析点，拒绝写入：" + path.string());
  return {};
}

Result<void, std::string> restore_credential_file(const fs::path& path,
                                                  std::optional<std::span<const std::uint8_t>> previous,
                                                  std::string_view sid) {
  if (previous) return write_protected_credential(path, *previous, sid);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("移除失败配置的机器密文文件失败：" + system_text(errno));
  }
  return {};
}

Result<std::optional<SecretBuffer>, std::string> read_existing_credential(const fs::path& path,
                                                                          std::string_view stat_failure) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<SecretBuffer>();
    return fail(std::string(stat_failure) + system_text(errno));
  }
  auto plaintext = read_protected_credential(path);
  if (!plaintext) return fail(std::move(plaintext).error());
  return std::optional<SecretBuffer>(std::move(*plaintext));
}

Result<std::optional<std::string>, std::string> read_configuring_user_record() {
  auto plaintext = read_existing_credential(authorized_user_path(), kUserRecordStatFailure);
  if (!plaintext) return fail(std::move(plaintext).error());
  if (!*plaintext) return std::optional<std::string>();
  const std::string_view sid = (*plaintext)->view();
  if (!is_valid_utf8(sid)) return fail(std::string("已保存的配置用户记录无效。"));
  if (auto valid = validate_sid_string(sid); !valid) return fail(std::move(valid).error());
  return std::optional<std::string>(std::string(sid));
}

}  // namespace brenvia::windows
