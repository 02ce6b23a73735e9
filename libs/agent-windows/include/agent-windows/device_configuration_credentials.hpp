// The service's protected credential files and the folder-securing walks of its data folders.
//
// Exactly two protected records live in the product's data folder, each in its own file under
// `Credentials/`: the device token (`device-token.bin`) and the SID text of the user who
// configured the device (`authorized-user.bin`). A file is the 14-byte header "BRNV-DPAPI-V1"
// and a zero byte, then the machine-scope protected blob of the plaintext (platform's
// data_protection), written through a ".pending" file and an atomic replace.
//
// The Windows access lists become owner and mode (the writer is root in production):
//   credential folders  0700, files 0600, owned by the service's user
//   private data        folders 0755, files 0644: every local user (the Users group) may read;
//   with the configuring user  folders 0750, files 0640, and that user (S-1-22-1-<uid>) may read
//                       through an ACL entry, or through its primary group where the file system
//                       has no ACLs; a SID without a Unix user gives nobody else access
// Reparse points become symbolic links: refused anywhere inside a credential folder, skipped
// (neither changed nor entered) inside the Service folder.
//
// A crashed write can leave its ".pending" file behind; the next write into the folder removes
// those whose writer process is gone.
//
// Every failure is LOCAL_CONFIGURATION_FAILED with the system's own text as its message.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-platform/file_stamp.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brenvia::windows {

// <ProgramData>/<DATA_DIRECTORY>/Credentials/device-token.bin (the data folder of the local store)
std::filesystem::path device_token_path();
// The token path's folder, then authorized-user.bin.
std::filesystem::path authorized_user_path();

inline constexpr std::size_t kCredentialHeaderSize = 14;
// "BRNV-DPAPI-V1" and a zero byte.
inline constexpr std::string_view kCredentialHeader{"BRNV-DPAPI-V1\0", kCredentialHeaderSize};

// The configuration side's SID check: "仓库用户 SID 格式无效。" on failure.
Result<void, AgentError> validate_sid_string(std::string_view sid);
// The writer side's stricter check: "warehouse user SID is not a canonical numeric SID".
Result<void, AgentError> validate_warehouse_user_sid(std::string_view sid);

// Encrypts `plaintext` and stores it at `path`, whose folder must be named Credentials (any
// ASCII case). The SID is checked and otherwise unused: the file's access never names a user.
Result<void, AgentError> write_protected_credential(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> plaintext, std::string_view sid);
// Reads and decrypts; the plaintext wipes itself.
Result<SecretBuffer, AgentError> read_protected_credential(const std::filesystem::path& path);
// The same, but none when the file does not exist; a failure to look for it is `stat_failure` and the
// system's text.
Result<std::optional<SecretBuffer>, AgentError> read_existing_credential(const std::filesystem::path& path,
                                                                         std::string_view stat_failure);

// Creates the folder with its parents, then inspect_credential_tree.
Result<void, AgentError> create_credential_directory(const std::filesystem::path& path);
// Secures a credential tree depth first (folder before its entries), refusing any link.
Result<void, AgentError> inspect_credential_tree(const std::filesystem::path& path);
// Creates a private data folder with its parents and secures it; without a SID the whole tree
// below it as well (secure_service_data_tree).
Result<void, AgentError> create_private_data_directory(const std::filesystem::path& path,
                                                       std::optional<std::string_view> sid);
Result<void, AgentError> secure_service_data_tree(const std::filesystem::path& path);
// The private-data access of one entry, folder or file by what it is (the SID, when given, is
// checked first).
Result<void, AgentError> apply_private_data_access(const std::filesystem::path& path,
                                                   std::optional<std::string_view> sid);
// An absent path is fine; a link is refused with a Chinese text naming the path.
Result<void, AgentError> refuse_reparse_point(const std::filesystem::path& path);
// Rewrites the previous plaintext, or removes the file when there was none.
Result<void, AgentError> restore_credential_file(const std::filesystem::path& path,
                                                 std::optional<std::span<const std::uint8_t>> previous,
                                                 std::string_view sid);

// The text of a failure to look for the configuring user's record.
inline constexpr std::string_view kUserRecordStatFailure = "检查配置用户记录失败：";

// The configuring user's SID text; none when nobody configured the device yet.
Result<std::optional<std::string>, AgentError> read_configuring_user_record();

// The same record for a reader that asks before every request (the control pipe and its handler): the
// answers and failures of read_configuring_user_record, but the record is read and decrypted again only
// when it or the machine key changed (agent-platform/file_stamp.hpp). An unchanged record costs a stat of
// each file, so a record written, replaced or removed between two requests is seen by the second. Safe to
// share between threads.
class ConfiguringUserRecordReader {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` is the wall clock that file stamps are compared with.
  explicit ConfiguringUserRecordReader(Clock now = &std::chrono::system_clock::now) : now_(std::move(now)) {}

  Result<std::optional<std::string>, AgentError> read();

 private:
  Clock now_;
  std::mutex mutex_;
  // The SID text, kept with the stamps of the record and of the machine key it was decrypted with.
  platform::StampedValue<std::string, 2> record_;
};

}  // namespace brenvia::windows
