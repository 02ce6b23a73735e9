// The legacy per-user print-profile file, and the host's default services.
#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-platform/folder_security.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "agent-windows/print_profile_storage.hpp"
#include "configuration_failure.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

// The Windows limit on the registry text: 4,096 UTF-16 units including its end.
constexpr std::size_t kMaxProfileTextBytes = 4095;

bool is_sid_shape(std::string_view sid) {
  return sid.size() >= 4 && sid.substr(0, 4) == "S-1-" &&
         std::all_of(sid.begin(), sid.end(), [](char c) { return is_ascii_digit(c) || c == '-' || c == 'S'; });
}

}  // namespace

// The default host forwards this service, and the next one, to the free function of the same name
// in this namespace.
Result<std::optional<std::string>, AgentError> PrintProfileHost::read_configuring_user_record() const {
  return windows::read_configuring_user_record();
}

Result<void, AgentError> PrintProfileHost::create_credential_directory(const fs::path& folder) const {
  return windows::create_credential_directory(folder);
}

// Returns an empty optional rather than an error when the SID maps to no uid, is the SID of uid 0,
// or the user has no home folder. Only a failed home-folder lookup is an error.
Result<std::optional<std::string>, AgentError> PrintProfileHost::profile_image_path(std::string_view sid) const {
  // SYSTEM ("S-1-5-18") is a SID with a uid but without a profile of its own.
  const auto uid = platform::uid_for_sid_text(sid);
  if (!uid || sid == platform::sid_text_for_uid(0)) return std::optional<std::string>{};
  auto home = platform::home_folder_of(*uid);
  if (!home) return fail(configuration_failure("Cannot resolve configured user's previous profile directory."));
  if (!home->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>((*home)->string());
}

// Replaces each %NAME% pair with that environment variable. For example, "%HOMEDRIVE%\Users\x"
// becomes "C:\Users\x" when HOMEDRIVE is "C:". Text without '%' comes back unchanged. An unmatched
// '%', an empty name ("%%"), an unset or empty variable, or a value that is not valid UTF-8 gives
// no result at all, so a literal percent sign never passes.
std::optional<std::string> expand_environment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('%', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.append(text.substr(at, open - at));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    out.append(value);
    at = close + 1;
  }
  return out;
}

// An empty result means there is nothing to read: no configuring user is recorded, the user has no
// profile folder, or some folder or the file itself is absent. A malformed SID, bad profile text,
// a relative path, a failed inspection or a link is an error instead.
Result<std::optional<fs::path>, AgentError> legacy_print_profile_path(const PrintProfileHost& host) {
  using Found = std::optional<fs::path>;
  auto sid = host.read_configuring_user_record();
  if (!sid) return fail(std::move(sid).error());
  if (!sid->has_value()) return Found{};
  if (!is_sid_shape(**sid)) return fail(configuration_failure("Invalid configured user SID."));

  auto profile = host.profile_image_path(**sid);
  if (!profile) return fail(std::move(profile).error());
  if (!profile->has_value()) return Found{};
  const std::string& text = **profile;
  // The limits apply to the raw registry text, before any expansion.
  if (text.size() > kMaxProfileTextBytes || text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
    return fail(configuration_failure("Invalid Windows profile directory."));
  }
  auto expanded = expand_environment_text(text);
  if (!expanded) return fail(configuration_failure("Cannot expand Windows profile directory."));
  const fs::path home(*expanded);
  // Relativity is checked after expansion, so a variable may supply the drive.
  if (!home.is_absolute()) return fail(configuration_failure("Windows profile directory must be absolute."));

  // The user's local application data in the layout of its time, under this build's product folder name. The
  // user controls every folder below the home folder: none of them, nor the file, may be a link.
  const fs::path folders[kLegacyPrintProfileFolders] = {".local", "share", storage::product_data_folder().filename(),
                                                        "PrintProfile"};
  fs::path file = home;
  std::vector<fs::path> items;
  // `file /= folder` both extends file and pushes a copy, so items holds each successive prefix
  // (home/.local, home/.local/share, and so on). file ends as the full path of active.json, which
  // is what gets returned.
  for (const fs::path& folder : folders) items.push_back(file /= folder);
  items.push_back(file /= "active.json");
  // Entries are checked from the outermost folder inward. The first absent entry ends the search
  // as not found, so a link is reported only if every entry above it exists.
  for (const fs::path& item : items) {
    auto kind = platform::entry_kind(item);
    if (!kind) return fail(configuration_failure("Cannot inspect legacy print profile."));
    if (*kind == platform::EntryKind::absent) return Found{};
    if (*kind == platform::EntryKind::link) {
      return fail(configuration_failure("Legacy print profile reparse points are not permitted."));
    }
  }
  return Found(file);
}

}  // namespace brenvia::windows
