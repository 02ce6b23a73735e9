/*
 * Validates client update manifests and version strings, turns update error codes into user-facing
 * messages, maps the setup program's exit code to an UpdateResult and back, and renders an
 * AgentError as debug text. validate_update_manifest parses both versions, checks every manifest
 * field and the release notes, and only then compares the versions. The describe_* functions all
 * look codes up through user_text_of, so a code missing from kUserTexts is shown bare or with a
 * generic message.
 */
#include "agent-core/client_update.hpp"

#include "agent-core/unicode.hpp"

#include <array>
#include <utility>

namespace brenvia {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kUserTexts{{
    {"UPDATE_PROCESS_FAILED", "无法启动更新程序，请重新安装后再试。"},
    {"UPDATE_LOCAL_IO_FAILED", "无法写入本机文件，请检查磁盘空间后重试。"},
    {"UPDATE_INVALID_MANIFEST", "更新服务器返回的版本信息无效，请稍后重试或联系管理员。"},
    {"UPDATE_UNAVAILABLE", "无法连接更新服务器，请检查网络后重试。"},
    {"UPDATE_INTEGRITY_FAILED", "下载的安装包校验未通过，可能是网络中断，请重试。"},
}};

std::optional<std::string_view> user_text_of(std::string_view code) {
  for (const auto& [name, text] : kUserTexts) {
    if (name == code) return text;
  }
  return std::nullopt;
}

bool is_hex_digit_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// This is the Cc set minus tab, line feed and carriage return, which release notes may contain.
bool is_forbidden_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Empty notes pass. The byte limit is checked before any decoding, and then each character must be
// well-formed UTF-8 and not a forbidden control, so one malformed byte rejects the whole manifest.
bool release_notes_acceptable(std::string_view notes) {
  if (notes.size() > kMaxReleaseNotesBytes) return false;
  for (std::size_t offset = 0; offset < notes.size();) {
    const auto decoded = decode_utf8_at(notes, offset);
    if (!decoded || is_forbidden_control(decoded->value)) return false;
    offset += decoded->length;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Indexed by the numeric AgentErrorCode value like the wire-name table, so the two orders must
// agree.
constexpr std::array<std::string_view, kAgentErrorCodeCount> kDebugNames{
    "ConfigurationMissing", "AuthorizationRejected",       "BackendUnavailable",
    "BackendRequestRejected", "InvalidServerResponse",     "LocalConfigurationFailed",
    "PrinterUnavailable",     "LabelTextOverflow",         "PrintResultUnknown",
    "CommandConflict",        "ErpConfigurationMissing",   "ErpDatabaseConnectionFailed",
    "ErpDatabaseAuthenticationRejected", "ErpDatabaseTlsFailed", "ErpDatabaseTimeout",
    "ErpSqlFailed",           "ErpRowInvalid",             "ErpSyncRejected",
    "InternalError"};

constexpr std::array<std::string_view, 3> kIssueDebugNames{"Unavailable", "Busy", "ProfileMismatch"};

}  // namespace

std::string_view client_update_error_text(ClientUpdateErrorCode code) noexcept {
  switch (code) {
    case ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST: return "UPDATE_INVALID_MANIFEST";
    case ClientUpdateErrorCode::UPDATE_UNAVAILABLE: return "UPDATE_UNAVAILABLE";
    case ClientUpdateErrorCode::UPDATE_INTEGRITY_FAILED: return "UPDATE_INTEGRITY_FAILED";
    case ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED: return "UPDATE_LOCAL_IO_FAILED";
  }
  // An enum value outside the four named codes is reported as UPDATE_UNAVAILABLE.
  return "UPDATE_UNAVAILABLE";
}

// A code found in kUserTexts gives its message, a blank line and then the code after a label; any
// other code is returned as it is.
std::string describe_update_error(std::string_view code) {
  auto text = user_text_of(code);
  if (!text) return std::string(code);
  return std::string(*text) + "\n\n错误代码：" + std::string(code);
}

std::string describe_check_failure(std::string_view code) {
  if (user_text_of(code)) return describe_update_error(code);
  // Codes without a message get a generic check-failure message, still followed by the code.
  return "检查更新时出现异常，请稍后重试。\n\n错误代码：" + std::string(code);
}

std::string describe_update_failure(std::string_view code, const std::optional<std::string>& log_path) {
  // A fixed sentence is always appended; the log path, when given, follows after a label.
  std::string text = describe_update_error(code) + "\n\n电脑未安装任何未经确认的版本。";
  if (log_path) text += "\n\n更新记录：\n" + *log_path;
  return text;
}

// Setup exit codes 0 to 3 name a known outcome. Any other code becomes FAILED and keeps the raw
// value, so update_result_exit_code can hand it back unchanged.
UpdateResult update_result_of_setup_exit(std::uint32_t exit_code) {
  switch (exit_code) {
    case 0: return {UpdateResultCode::UPDATED, 0};
    case 1: return {UpdateResultCode::RESTORED, 1};
    case 2: return {UpdateResultCode::ROLLBACK_INCOMPLETE, 2};
    case 3: return {UpdateResultCode::NOT_STARTED, 3};
    default: return {UpdateResultCode::FAILED, exit_code};
  }
}

std::uint32_t update_result_exit_code(const UpdateResult& result) noexcept {
  switch (result.code) {
    case UpdateResultCode::CANCELLED:
    case UpdateResultCode::UPDATED:
    // CANCELLED shares exit code 0 with the successful results.
    case UpdateResultCode::UPDATED_UI_STARTING: return 0;
    case UpdateResultCode::UPDATED_UI_NOT_STARTED: return 4;
    case UpdateResultCode::RESTORED: return 1;
    case UpdateResultCode::ROLLBACK_INCOMPLETE: return 2;
    case UpdateResultCode::NOT_STARTED: return 3;
    // Gives back the setup program's own code, so 7 stays 7.
    case UpdateResultCode::FAILED: return result.setup_exit_code;
  }
  return 1;
}

Result<ClientVersion, ClientUpdateErrorCode> parse_client_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // The count test catches a fourth piece, and the 10-digit cap keeps the value within
    // std::uint64_t until the range check.
    if (count == 3 || piece.empty() || (piece.size() > 1 && piece[0] == '0') || piece.size() > 10) {
      return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
    }
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 2147483647u) return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
    parts[count++] = static_cast<std::uint32_t>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  return ClientVersion{parts[0], parts[1], parts[2]};
}

// Returns an error only for a malformed manifest or current version, both reported as
// UPDATE_INVALID_MANIFEST. A valid manifest yields true when its version compares greater than
// current_version, and false otherwise.
Result<bool, ClientUpdateErrorCode> validate_update_manifest(const ClientUpdateManifestV1& manifest,
                                                             std::string_view expected_architecture,
                                                             std::string_view current_version) {
  const auto invalid = [] { return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST); };
  auto offered = parse_client_version(manifest.version);
  if (!offered) return invalid();
  auto current = parse_client_version(current_version);
  if (!current) return invalid();
  if (expected_architecture != "x86" && expected_architecture != "x64") return invalid();
  if (manifest.product != kUpdateProduct) return invalid();
  if (manifest.architecture != expected_architecture) return invalid();
  // For version "1.4.0" and architecture "x64", the installer must be named exactly
  // "BrenviaAgent-Setup-1.4.0-x64.exe".
  const std::string file_name =
      "BrenviaAgent-Setup-" + manifest.version + "-" + std::string(expected_architecture) + ".exe";
  if (manifest.installer_file_name != file_name) return invalid();
  // The digest must be 64 lower-case hexadecimal digits; upper-case text is rejected.
  if (manifest.installer_sha256.size() != 64) return invalid();
  for (char c : manifest.installer_sha256) {
    if (!is_hex_digit_lower(c)) return invalid();
  }
  if (manifest.installer_size < 1 || manifest.installer_size > kMaxInstallerSize) return invalid();
  if (!release_notes_acceptable(manifest.release_notes)) return invalid();
  return *offered > *current;
}

std::string agent_error_debug_text(const AgentError& error) {
  std::string out = "AgentError { code: ";
  const auto code = static_cast<std::size_t>(error.code);
  // A code outside the name table prints as InternalError rather than failing.
  out += code < kDebugNames.size() ? kDebugNames[code] : "InternalError";
  out += ", message: ";
  if (error.message) {
    out += "Some(";
    append_quoted(out, *error.message);
    out += ")";
  } else {
    out += "None";
  }
  out += ", backend_code: ";
  out += error.backend_code ? "Some(" + std::to_string(*error.backend_code) + ")" : std::string("None");
  out += ", trace_id: ";
  if (error.trace_id) {
    out += "Some(";
    append_quoted(out, *error.trace_id);
    out += ")";
  } else {
    out += "None";
  }
  out += ", printer_issues: [";
  for (std::size_t i = 0; i < error.printer_issues.size(); ++i) {
    if (i > 0) out += ", ";
    out += "PrinterQueueIssueV1 { queue_name: ";
    append_quoted(out, error.printer_issues[i].queue_name);
    out += ", issue: ";
    const auto issue = static_cast<std::size_t>(error.printer_issues[i].issue);
    // An issue value outside the three names prints as Unavailable.
    out += issue < kIssueDebugNames.size() ? kIssueDebugNames[issue] : "Unavailable";
    out += " }";
  }
  out += "] }";
  return out;
}

}  // namespace brenvia
