/*
 * Keeps the rules and file work behind stored credentials: SID checks, folder creation with modes
 * and ownership, encrypted credential files, their restoration, and reading the configuring-user
 * record. write_protected_credential checks the sid, path and size, encrypts with machine data
 * protection, puts kCredentialHeader in front and writes the image atomically as mode 0600 owned
 * by the service owner; read_protected_credential checks that header and decrypts the rest.
 * ConfiguringUserRecordReader caches the decoded record under a mutex, keyed by stamps of the
 * record file and the machine key file.
 */
#include "agent-windows/device_configuration_credentials.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/data_protection.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-storage/local_store.hpp"
#include "configuration_failure.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using platform::EntryAccess;
using platform::EntryKind;
using platform::PlatformError;

// SID text longer than this is refused before it is split.
constexpr std::size_t kMaxSidBytes = 184;
constexpr std::string_view kSidInvalidText = "仓库用户 SID 格式无效。";
constexpr std::string_view kWarehouseSidInvalidText = "warehouse user SID is not a canonical numeric SID";
constexpr std::string_view kReparseRefusedText = "credential reparse points are not permitted";

constexpr mode_t kCredentialFileMode = 0600;
// Credential folders 0700 and files 0600 with no extra reader; the reader of kUserPrivateAccess is
// filled in per sid.
constexpr EntryAccess kCredentialAccess{0700, kCredentialFileMode, std::nullopt};
// Everybody may read the Service folder; with the configuring user, only that user besides the service.
constexpr EntryAccess kPrivateAccess{0755, 0644, std::nullopt};
constexpr EntryAccess kUserPrivateAccess{0750, 0640, std::nullopt};

// The Win32 error number is put into the message.
AgentError dacl_failure(const PlatformError& error) {
  return configuration_failure("apply protected credential DACL failed (Win32 " +
                               std::to_string(error.win32_error()) + ")");
}

AgentError with_system_text(std::string_view prefix, const PlatformError& error) {
  return configuration_failure(std::string(prefix) + error.system_text());
}

// An ordinary unsigned decimal parser: one optional leading "+", then at least one digit;
// leading zeros are fine.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays at most max exactly when value <= (max - digit) / 10; with max 1,
    // "1" and "01" give 1, "2" fails on the digit and "10" fails because 1 > (1 - 0) / 10 = 0.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at every dash and keeps empty parts: "S-1--5" gives "S", "1", "", "5", and text without a
// dash gives one part; empty parts later fail parse_unsigned.
std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    text.remove_prefix(dash + 1);
  }
}

// Every part from index 3 on must fit 32 bits; callers first require at least four parts.
bool sub_authorities_fit(const std::vector<std::string_view>& parts) {
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (!parse_unsigned(parts[i], std::numeric_limits<std::uint32_t>::max())) return false;
  }
  return true;
}

// Mode 0600 with owner and group both set to the service owner.
platform::AtomicWriteOptions credential_write_options() {
  platform::AtomicWriteOptions options;
  options.mode = kCredentialFileMode;
  options.owner = platform::service_owner();
  options.group = options.owner;
  return options;
}

// The text of a failed walk over a credential tree or the Service folder.
AgentError tree_failure(const platform::FolderSecurityError& error, bool credential_tree) {
  switch (error.step) {
    case platform::TreeStep::inspect:
      return with_system_text(credential_tree ? "inspect credential entry: " : "read Service data entry type: ", error);
    case platform::TreeStep::list:
      return with_system_text(
          credential_tree ? "enumerate credential directory: " : "enumerate Service data directory: ", error);
    case platform::TreeStep::link_refused:
      return configuration_failure(std::string(kReparseRefusedText));
    case platform::TreeStep::set_access:
      break;
  }
  return dacl_failure(error);
}

}  // namespace

// authorized_user_path derives from this, so both files always share one folder.
fs::path device_token_path() { return storage::product_data_folder() / "Credentials" / "device-token.bin"; }

fs::path authorized_user_path() { return device_token_path().parent_path() / "authorized-user.bin"; }

// Needs "S", revision "1", an authority up to 64 bits and at least one 32-bit sub-authority:
// "S-1-5-18" passes, "S-1-5" has three parts and fails, and a lowercase "s" fails.
Result<void, AgentError> validate_sid_string(std::string_view sid) {
  if (sid.size() > kMaxSidBytes) return fail(configuration_failure(std::string(kSidInvalidText)));
  auto parts = split_dashes(sid);
  if (parts.size() < 4 || parts[0] != "S" || parts[1] != "1" ||
      !parse_unsigned(parts[2], std::numeric_limits<std::uint64_t>::max()) || !sub_authorities_fit(parts)) {
    return fail(configuration_failure(std::string(kSidInvalidText)));
  }
  return {};
}

// Stricter than validate_sid_string: only digits, '-' and 'S' may appear, the revision must parse
// to 1 with a limit of 1, and the authority must fit 48 bits; "S-1-5-21-1-2-3-1001" passes.
Result<void, AgentError> validate_warehouse_user_sid(std::string_view sid) {
  const auto invalid = [] { return fail(configuration_failure(std::string(kWarehouseSidInvalidText))); };
  if (sid.size() > kMaxSidBytes) return invalid();
  for (char c : sid) {
    if (!(is_ascii_digit(c) || c == '-' || c == 'S')) return invalid();
  }
  auto parts = split_dashes(sid);
  constexpr std::uint64_t kAuthorityLimit = (std::uint64_t{1} << 48) - 1;
  if (parts.size() < 4 || parts[0] != "S" || parse_unsigned(parts[1], 1) != std::optional<std::uint64_t>(1) ||
      !parse_unsigned(parts[2], kAuthorityLimit) || !sub_authorities_fit(parts)) {
    return invalid();
  }
  return {};
}

// Links inside the credential tree are refused rather than skipped.
Result<void, AgentError> inspect_credential_tree(const fs::path& path) {
  auto secured = platform::secure_tree(path, kCredentialAccess, platform::LinkPolicy::refuse);
  if (!secured) return fail(tree_failure(secured.error(), true));
  return {};
}

// Parent folders get 0755, the credential folder 0700, and the tree is then checked and secured.
Result<void, AgentError> create_credential_directory(const fs::path& path) {
  // Missing folders above it are ordinary folders; only the credential folder itself is closed.
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path(), kPrivateAccess.folder_mode); !made) {
      return fail(with_system_text("create credential directory: ", made.error()));
    }
  }
  if (auto made = platform::create_folders(path, kCredentialAccess.folder_mode); !made) {
    return fail(with_system_text("create credential directory: ", made.error()));
  }
  return inspect_credential_tree(path);
}

// Without a sid the entry gets kPrivateAccess; with one, the sid is checked and the entry gets
// 0750 and 0640 with that sid's uid as reader.
Result<void, AgentError> apply_private_data_access(const fs::path& path, std::optional<std::string_view> sid) {
  EntryAccess access = kPrivateAccess;
  if (sid) {
    if (auto valid = validate_warehouse_user_sid(*sid); !valid) return valid;
    access = kUserPrivateAccess;
    access.reader = platform::uid_for_sid_text(*sid);
  }
  if (auto set = platform::set_entry_access(path, access); !set) return fail(dacl_failure(set.error()));
  return {};
}

// Secures each entry below path, not path itself, with links skipped rather than refused.
Result<void, AgentError> secure_service_data_tree(const fs::path& path) {
  auto names = platform::folder_entry_names(path);
  if (!names) return fail(with_system_text("enumerate Service data directory: ", names.error()));
  for (const auto& name : *names) {
    auto secured = platform::secure_tree(path / name, kPrivateAccess, platform::LinkPolicy::skip);
    if (!secured) return fail(tree_failure(secured.error(), false));
  }
  return {};
}

// With a sid only the folder's own access is set; the entries below it are secured only when no
// sid is given.
Result<void, AgentError> create_private_data_directory(const fs::path& path, std::optional<std::string_view> sid) {
  if (sid) {
    if (auto valid = validate_warehouse_user_sid(*sid); !valid) return valid;
  }
  // Missing folders above it are ordinary folders that everybody may pass through.
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path(), kPrivateAccess.folder_mode); !made) {
      return fail(with_system_text("create private data directory: ", made.error()));
    }
  }
  const mode_t mode = sid ? kUserPrivateAccess.folder_mode : kPrivateAccess.folder_mode;
  if (auto made = platform::create_folders(path, mode); !made) {
    return fail(with_system_text("create private data directory: ", made.error()));
  }
  if (auto secured = apply_private_data_access(path, sid); !secured) return secured;
  if (!sid) return secure_service_data_tree(path);
  return {};
}

// Refuses a bad sid, empty plaintext, or a folder not named "Credentials" in any letter case
// before creating or changing anything.
Result<void, AgentError> write_protected_credential(const fs::path& path, std::span<const std::uint8_t> plaintext,
                                                    std::string_view sid) {
  if (auto valid = validate_warehouse_user_sid(sid); !valid) return valid;
  if (plaintext.empty()) return fail(configuration_failure("credential must not be empty"));
  if (!path.has_parent_path() || path.parent_path().filename().empty()) {
    return fail(configuration_failure("credential path has no parent"));
  }
  const fs::path folder = path.parent_path();
  if (!ascii_iequals(folder.filename().native(), "credentials")) {
    return fail(configuration_failure(std::string("credential file must be inside the dedicated ") + "Credentials" +
                                      " directory"));
  }
  if (auto created = create_credential_directory(folder); !created) return created;
  // What a crashed write left behind goes before the next one. A file that cannot be removed is no
  // reason to refuse the credential: it stays secured like every other entry of the folder.
  (void)platform::remove_stale_pending_files(folder);
  if (plaintext.size() >= (std::uint64_t{1} << 32)) return fail(configuration_failure("credential is too large"));

  auto blob = platform::protect_machine_data(plaintext);
  if (!blob) {
    return fail(configuration_failure("machine DPAPI encryption failed (Win32 " +
                                      std::to_string(blob.error().win32_error) + ")"));
  }
  // The image is header followed by the encrypted bytes, which are zeroed once appended.
  SecretBuffer image;
  image.reserve(kCredentialHeaderSize + blob->size());
  image.append(kCredentialHeader);
  image.append(std::span<const std::uint8_t>(*blob));
  secure_zero(*blob);

  if (path.filename().empty()) return fail(configuration_failure("credential path has no file name"));
  auto written = platform::write_file_atomically(path, image.view(), credential_write_options());
  if (!written) {
    const auto& error = written.error();
    // Each failing step of the atomic write maps to its own message; replace and folder sync share
    // one with the Win32 number.
    switch (error.step) {
      case platform::AtomicWriteStep::create_temporary:
        return fail(with_system_text("create protected credential temporary file: ", error));
      case platform::AtomicWriteStep::set_owner:
        return fail(dacl_failure(error));
      case platform::AtomicWriteStep::write:
        return fail(with_system_text("write encrypted credential: ", error));
      case platform::AtomicWriteStep::flush:
        return fail(with_system_text("flush encrypted credential: ", error));
      case platform::AtomicWriteStep::replace:
      case platform::AtomicWriteStep::sync_folder:
        return fail(configuration_failure("atomic credential replace failed (Win32 " +
                                          std::to_string(error.win32_error()) + ")"));
    }
  }
  return {};
}

// An image of 13 bytes or fewer, or one not starting with kCredentialHeader, is refused before
// decryption.
Result<SecretBuffer, AgentError> read_protected_credential(const fs::path& path) {
  auto file = platform::read_whole_file(path);
  if (!file) return fail(with_system_text("read protected credential: ", file.error()));
  SecretBuffer image = SecretBuffer::take(*file);
  if (image.size() <= 13 || image.view().substr(0, kCredentialHeaderSize) != kCredentialHeader) {
    return fail(configuration_failure("unsupported or damaged protected credential file"));
  }
  auto blob = image.bytes().subspan(kCredentialHeaderSize);
  if (blob.size() >= (std::uint64_t{1} << 32)) return fail(configuration_failure("credential is too large"));
  auto plaintext = platform::unprotect_machine_data(blob);
  if (!plaintext) {
    return fail(configuration_failure("machine DPAPI decryption failed (Win32 " +
                                      std::to_string(plaintext.error().win32_error) + ")"));
  }
  return std::move(*plaintext);
}

// Fails with the path in the message when the entry is a link, and when its kind cannot be read.
Result<void, AgentError> refuse_reparse_point(const fs::path& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) return fail(with_system_text("检查凭据路径失败：", kind.error()));
  if (*kind == EntryKind::link) {
    return fail(configuration_failure("凭据目录或文件是 Windows 重解析点，拒绝写入：" + path.string()));
  }
  return {};
}

// Previous bytes are written again encrypted for the sid; without them the file is removed, as it
// did not exist before.
Result<void, AgentError> restore_credential_file(const fs::path& path,
                                                 std::optional<std::span<const std::uint8_t>> previous,
                                                 std::string_view sid) {
  if (previous) return write_protected_credential(path, *previous, sid);
  if (auto removed = platform::remove_file(path); !removed) {
    return fail(with_system_text("移除失败配置的机器密文文件失败：", removed.error()));
  }
  return {};
}

// Three outcomes: an error, an empty optional when no file exists, or the decrypted bytes.
Result<std::optional<SecretBuffer>, AgentError> read_existing_credential(const fs::path& path,
                                                                         std::string_view stat_failure) {
  auto exists = platform::path_exists(path);
  if (!exists) return fail(with_system_text(stat_failure, exists.error()));
  if (!*exists) return std::optional<SecretBuffer>();
  auto plaintext = read_protected_credential(path);
  if (!plaintext) return fail(std::move(plaintext).error());
  return std::optional<SecretBuffer>(std::move(*plaintext));
}

namespace {

// The SID text of a record that exists.
Result<std::string, AgentError> decode_configuring_user_record(const fs::path& path) {
  auto plaintext = read_protected_credential(path);
  if (!plaintext) return fail(std::move(plaintext).error());
  const std::string_view sid = plaintext->view();
  if (!is_valid_utf8(sid)) return fail(configuration_failure("已保存的配置用户记录无效。"));
  if (auto valid = validate_sid_string(sid); !valid) return fail(std::move(valid).error());
  return std::string(sid);
}

}  // namespace

// Reads and decrypts on every call, with no caching; no file gives an empty optional.
Result<std::optional<std::string>, AgentError> read_configuring_user_record() {
  const fs::path path = authorized_user_path();
  auto exists = platform::path_exists(path);
  if (!exists) return fail(with_system_text(kUserRecordStatFailure, exists.error()));
  if (!*exists) return std::optional<std::string>();
  auto sid = decode_configuring_user_record(path);
  if (!sid) return fail(std::move(sid).error());
  return std::optional<std::string>(std::move(*sid));
}

// Serves the cached sid only when the record and key stamps match what record_ holds; otherwise
// decrypts again and keeps the result only when the key was stamped. A missing record or a failed
// decode clears the cache.
Result<std::optional<std::string>, AgentError> ConfiguringUserRecordReader::read() {
  const std::lock_guard lock(mutex_);
  // Taken before the stamps: a change after this moment gets a later time and so another stamp.
  const auto read_began = now_();
  std::array<fs::path, 2> paths{authorized_user_path(), platform::machine_key_path()};
  auto record_stamp = platform::read_file_stamp(paths[0]);
  if (!record_stamp) return fail(with_system_text(kUserRecordStatFailure, record_stamp.error()));
  if (!*record_stamp) {
    record_.forget();
    return std::optional<std::string>();
  }
  // Without a key file the record cannot be decrypted: the read below fails as it should, and keeps nothing.
  auto key_stamp = platform::read_file_stamp(paths[1]);
  // A failure to stamp the key file counts as a missing key: no lookup or keep, but the read still
  // goes on.
  const bool stamped = key_stamp && *key_stamp;
  std::array<platform::FileStamp, 2> stamps{**record_stamp, stamped ? **key_stamp : platform::FileStamp{}};
  if (stamped) {
    if (const std::string* sid = record_.find(paths, stamps)) return std::optional<std::string>(*sid);
  }
  auto sid = decode_configuring_user_record(paths[0]);
  if (!sid) {
    record_.forget();
    return fail(std::move(sid).error());
  }
  if (stamped) {
    record_.keep(std::move(paths), stamps, read_began, *sid);
  } else {
    record_.forget();
  }
  return std::optional<std::string>(std::move(*sid));
}

}  // namespace brenvia::windows
