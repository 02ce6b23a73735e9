/*
 * Works out where the agent is installed and where its data lives, and gives the installer its
 * checks and folder steps. Paths come from installation_layout, which the other path helpers build
 * on. An installation is accepted only when its environment, read from instance.json or from
 * running the program with "--configuration", equals the one this build was made for. Maintenance
 * and setup locks keep two operations apart, and moves and deletes retry for a while before
 * failing.
 */
#include "agent-windows/installation_layout.hpp"

#include <unistd.h>

#include <thread>

#include "agent-core/unicode.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-platform/atomic_file.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

namespace brenvia::windows {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bound for reading instance.json; a larger file is refused as too large rather than parsed.
constexpr std::size_t kMaxInstanceFileBytes = 16384;

// Invalid sequences become U+FFFD, one per byte, as a lossy UTF-8 decoder reads them.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    // A valid sequence is copied byte for byte; only the first byte of a bad sequence is replaced
    // before decoding resumes at the next byte.
    if (auto decoded = decode_utf8_at(bytes, at)) {
      text.append(bytes.substr(at, decoded->length));
      at += decoded->length;
    } else {
      append_utf8(text, U'\uFFFD');
      ++at;
    }
  }
  return text;
}

std::string_view trim_json_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of spaces, tabs and line breaks trims to empty.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// `id` of the `instance` object as the texts quote it: the text, or "未知".
std::string instance_id_of(const json::CanonicalTree& tree) {
  const json::CanonicalTree* instance = tree.find("instance");
  const json::CanonicalTree* id = instance ? instance->find("id") : nullptr;
  const std::string* text = id ? id->as_string() : nullptr;
  // A missing instance object, id or non-string id yields the fixed placeholder text, which then
  // fails any comparison with the build environment.
  return text ? *text : "未知";
}

const std::string& build_environment() {
  // Read once on first call and kept for the life of the process; every later check compares
  // against this same value.
  static const std::string environment = instance::build_instance_configuration().environment;
  return environment;
}

bool in_use(const platform::PlatformError& error) {
  const auto code = error.win32_error();
  // Only these two codes count as a busy folder that is worth waiting for; move_directory fails at
  // once on any other code.
  return code == platform::win32::kAccessDenied || code == platform::win32::kSharingViolation;
}

}  // namespace

InstallationLayout installation_layout() {
  const auto& identity = instance::build_identity();
  InstallationLayout layout;
  // The identity's relative path is a Windows text ("Brenvia\\Agent"); the built-in table always converts.
  layout.install_root = platform::program_files_folder() /
                        platform::windows_relative_path(identity.INSTALL_RELATIVE).value_or(fs::path("Brenvia/Agent"));
  // Staging and backup sit beside the install root, named by appending to its text: a root ending
  // in "Agent" gives "Agent.setup" and "Agent.previous".
  layout.staging = layout.install_root.string() + ".setup";
  layout.backup = layout.install_root.string() + ".previous";
  layout.data_folder = storage::product_data_folder();
  return layout;
}

InstallContext install_context(const InstallationLayout& layout) {
  return InstallContext{layout.install_root, layout.data_folder / "Credentials"};
}

fs::path journal_path(const InstallationLayout& layout) {
  return layout.data_folder / "Installation" / "transaction.json";
}

fs::path installation_log_path(const InstallationLayout& layout, std::string_view operation,
                               std::string_view compact_stamp) {
  return layout.data_folder / "Installation" / (std::string(operation) + "-" + std::string(compact_stamp) + ".log");
}

fs::path installation_text_log_path(const InstallationLayout& layout, std::string_view operation) {
  return layout.data_folder / "Installation" / (std::string(operation) + "-log.txt");
}

fs::path setup_lock_path(const InstallationLayout& layout) { return layout.data_folder / "Installation" / "setup.lock"; }

fs::path service_store_path(const InstallationLayout& layout) {
  return storage::database_file_in(layout.data_folder);
}

// Files are owned by the service's owner when one is known, otherwise by whoever runs the
// installer.
uid_t installer_file_owner() noexcept { return platform::service_owner().value_or(::geteuid()); }

Result<void, InstallError> prepare_installation_folder(const fs::path& folder) {
  auto status = platform::entry_status(folder);
  if (!status) return fail(install_error(status.error().system_text()));
  // A link is refused even if it points to a folder, so the folder whose mode is set below is the
  // path itself.
  if (status->kind == platform::EntryKind::link) {
    return fail(install_error(platform::PlatformError{ELOOP, ""}.system_text()));
  }
  if (status->kind == platform::EntryKind::file) {
    return fail(install_error(platform::PlatformError{ENOTDIR, ""}.system_text()));
  }
  if (status->kind == platform::EntryKind::absent) {
    // Only an absent path is created; an existing folder is kept, and both reach the mode step
    // below.
    if (auto made = platform::create_folders(folder, 0755); !made) return fail(install_error(made.error().system_text()));
  }
  platform::EntryAccess access;
  access.folder_mode = 0755;
  if (auto set = platform::set_entry_access(folder, access); !set) return fail(install_error(set.error().system_text()));
  return {};
}

Result<platform::NamedMutex, InstallError> acquire_maintenance_lock() {
  const auto& identity = instance::build_identity();
  auto folder = platform::run_folder(identity.DATA_DIRECTORY);
  // A failure to find the run folder is carried into lock_file, so both failures are reported
  // through the same message.
  auto lock_file = folder ? platform::mutex_lock_path(*folder, identity.MAINTENANCE_MUTEX) : fail(folder.error());
  if (!lock_file) {
    return fail(install_error("创建维护锁失败（Win32 " + std::to_string(lock_file.error().win32_error()) + "）。"));
  }
  platform::NamedMutexOptions options;
  options.file_mode = 0600;
  auto mutex = platform::NamedMutex::try_acquire(*lock_file, options);
  if (!mutex) return fail(install_error("创建维护锁失败（Win32 " + std::to_string(mutex.error().win32_error()) + "）。"));
  // The call succeeded but the lock is held elsewhere, which is reported as another operation
  // running, not as an error code.
  if (!mutex->has_value()) return fail(install_error(std::string(kAnotherOperationRunning)));
  return std::move(**mutex);
}

Result<platform::NamedMutex, InstallError> acquire_setup_lock(const InstallationLayout& layout) {
  platform::NamedMutexOptions options;
  options.file_mode = 0600;
  // Unlike the maintenance lock, this one lives in the data folder's Installation folder and owns
  // its lock file.
  options.own_file = true;
  auto mutex = platform::NamedMutex::try_acquire(setup_lock_path(layout), options);
  if (!mutex) return fail(install_error("创建维护锁失败（Win32 " + std::to_string(mutex.error().win32_error()) + "）。"));
  if (!mutex->has_value()) return fail(install_error(std::string(kAnotherOperationRunning)));
  return std::move(**mutex);
}

bool is_process_elevated() noexcept { return ::geteuid() == 0; }

Result<bool, InstallError> path_exists(const fs::path& path) {
  auto exists = platform::path_exists(path);
  if (!exists) return fail(install_error("读取 " + path.string() + " 失败（" + exists.error().system_text() + "）"));
  return *exists;
}

Result<void, InstallError> move_directory(const fs::path& source, const fs::path& target, const FolderRetry& retry) {
  const auto started = Clock::now();
  for (;;) {
    // The move never replaces an existing target, so a leftover target folder makes it fail.
    auto moved = platform::move_entry_no_replace(source, target);
    if (moved) return {};
    const bool busy = in_use(moved.error());
    // Waiting only happens while the folder is busy and the time since the first attempt is under
    // retry.limit; the last attempt may start just before the limit.
    if (busy && Clock::now() - started < retry.limit) {
      std::this_thread::sleep_for(retry.interval);
      continue;
    }
    std::string text = "移动目录失败：" + source.string() + " → " + target.string() + "（Win32 " +
                       std::to_string(moved.error().win32_error()) + "）。";
    if (busy) text += "目录中的文件仍被占用，可能是打开的窗口或安全软件正在扫描。";
    return fail(install_error(std::move(text)));
  }
}

Result<void, InstallError> delete_directory(const fs::path& folder, const FolderRetry& retry) {
  const auto started = Clock::now();
  for (;;) {
    auto removed = platform::remove_tree(folder);
    if (removed) return {};
    // Every failure is retried, not only a busy folder, until retry.limit has passed since the
    // first attempt.
    if (Clock::now() - started < retry.limit) {
      std::this_thread::sleep_for(retry.interval);
      continue;
    }
    return fail(install_error("删除目录失败：" + folder.string() + "（" + removed.error().system_text() + "）"));
  }
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& path) {
    std::string text = decode_lossy(path.string());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Only ASCII letters are folded; other characters must match exactly.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  return normal(a) == normal(b);
}

Result<void, InstallError> check_instance_file(const fs::path& path) {
  platform::ReadFileOptions options;
  options.max_bytes = kMaxInstanceFileBytes;
  // A link at the instance file's path is refused rather than followed.
  options.refuse_symlink = true;
  auto bytes = platform::read_whole_file(path, options);
  if (!bytes) {
    if (bytes.error().errno_value == EFBIG) return fail(install_error(path.string() + " 过大。"));
    return fail(install_error("读取 " + path.string() + " 失败（" + bytes.error().system_text() + "）"));
  }
  std::string text = decode_lossy(*bytes);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto tree = json::parse_tree_l(rest);
  if (!tree) return fail(install_error(path.string() + " 不是有效的实例信息。"));
  const std::string id = instance_id_of(*tree);
  const json::CanonicalTree* environment = tree->find("environment");
  const std::string* environment_text = environment ? environment->as_string() : nullptr;
  // Both the instance id and the environment text must equal the build environment; a missing
  // environment fails as well.
  if (id != build_environment() || environment_text == nullptr || *environment_text != build_environment()) {
    return fail(install_error("实例为 " + id + "，本程序为 " + build_environment() + "。"));
  }
  const json::CanonicalTree* identity = tree->find("identity");
  // Each key of the file's identity must equal the same key of this build's identity, and a key
  // this build lacks must be null; keys only this build has are not checked.
  if (identity != nullptr && identity->as_object() != nullptr) {
    auto own_text = json::to_json(instance::build_identity());
    auto own = own_text ? json::parse_tree_l(*own_text) : fail(own_text.error());
    if (!own) return fail(install_error("实例的系统名称与本程序不一致。"));
    for (const auto& [key, value] : *identity->as_object()) {
      const json::CanonicalTree* mine = own->find(key);
      if (!(mine ? *mine == value : value.is_null())) return fail(install_error("实例的系统名称与本程序不一致。"));
    }
  }
  return {};
}

Result<void, InstallError> check_existing_installation(const fs::path& install_root) {
  const fs::path instance_file = install_root / "instance.json";
  auto kind = platform::entry_kind(instance_file);
  // Only a regular file is checked here; when the entry is missing, of another kind, or
  // unreadable, the older program is asked instead.
  if (kind && *kind == platform::EntryKind::file) {
    if (auto checked = check_instance_file(instance_file); !checked) {
      return fail(install_error("已安装的程序属于其他环境，拒绝覆盖：" + checked.error().text));
    }
    return {};
  }
  // An installation without instance.json is judged by running its program for up to 15 seconds
  // and reading its environment from the output.
  auto output = run_program_configuration(install_root / "vornrefit", std::chrono::seconds(15));
  if (!output) return fail(install_error("无法确认旧版安装的环境：" + output.error().text));
  auto tree = json::parse_tree_l(trim_json_space(*output));
  if (!tree) return fail(install_error("旧版安装的环境信息无效。"));
  const json::CanonicalTree* environment = tree->find("environment");
  if (environment == nullptr || environment->as_string() == nullptr || *environment->as_string() != build_environment()) {
    return fail(install_error("旧版安装不是正式环境，不能用正式安装包覆盖。"));
  }
  return {};
}

Result<std::string, InstallError> run_program_configuration(const fs::path& program, std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.arguments = {"--configuration"};
  // Program output is capped at 64 KiB.
  options.output_limit = 64 * 1024;
  auto run = platform::run_process(program, options, limit, std::chrono::seconds(1));
  if (!run) return fail(install_error("新程序无法在本机启动：" + run.error().system_text()));
  if (run->timed_out) return fail(install_error("新程序运行超时，可能被安全软件拦截。"));
  if (!run->status.exit_code || *run->status.exit_code != 0) {
    // A killed program has no exit code; it is reported as the signal's negative number.
    const int code = run->status.exit_code ? *run->status.exit_code : -run->status.signal.value_or(1);
    return fail(install_error("新程序运行失败（退出码 " + std::to_string(code) +
                              "），可能与本机 Windows 版本不兼容或被安全软件拦截。"));
  }
  // Output that is not valid UTF-8 is refused before any JSON parsing.
  if (!is_valid_utf8(run->standard_output.text)) return fail(install_error("新程序输出不是有效文本。"));
  return std::move(run->standard_output.text);
}

Result<void, InstallError> verify_installed_program(const fs::path& install_root, std::chrono::milliseconds limit) {
  for (std::string_view name : kRequiredInstallationFiles) {
    const fs::path file = install_root / name;
    auto kind = platform::entry_kind(file);
    auto exists = platform::path_exists(file);
    // The font is a link to the system's face: a link counts when what it names exists.
    const bool present = kind && exists && *exists &&
                         (*kind == platform::EntryKind::file || *kind == platform::EntryKind::link);
    if (!present) return fail(install_error("安装后缺少文件：" + std::string(name)));
  }
  auto output = run_program_configuration(install_root / "vornrefit", limit);
  if (!output) return fail(std::move(output).error());
  auto tree = json::parse_tree_l(trim_json_space(*output));
  if (!tree) return fail(install_error("新程序输出的实例信息无效。"));
  const std::string id = instance_id_of(*tree);
  // Only the instance id is compared here, unlike check_instance_file, which also requires the
  // environment field.
  if (id != build_environment()) {
    return fail(install_error("新程序属于其他环境（" + id + "），本安装包只适用于 " + build_environment() + "。"));
  }
  return {};
}

Result<void, InstallError> harden_credentials_directory(const InstallContext& context) {
  if (auto made = create_credential_directory(context.credentials_folder); !made) {
    // When the credential error carries no message, the parentheses stay empty.
    return fail(install_error("设置凭据目录权限失败：" + context.credentials_folder.string() + "（" +
                              made.error().message.value_or("") + "）"));
  }
  return {};
}

}  // namespace brenvia::windows
