// The legacy per-user print-profile file, and the host's default services.
#include "agent-core/unicode.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "agent-windows/print_profile_storage.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

// Unix users' SIDs: "S-1-22-1-<uid>".
constexpr std::string_view kUnixUserSidPrefix = "S-1-22-1-";
// The Windows limit on the registry text: 4,096 UTF-16 units including its end.
constexpr std::size_t kMaxProfileTextBytes = 4095;

bool is_sid_shape(std::string_view sid) {
  return sid.size() >= 4 && sid.substr(0, 4) == "S-1-" &&
         std::all_of(sid.begin(), sid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == 'S'; });
}

// Not found, whether the last part or a folder above it is missing.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

Result<std::optional<std::string>, std::string> PrintProfileHost::read_configuring_user_record() const {
  return windows::read_configuring_user_record();
}

Result<void, std::string> PrintProfileHost::create_credential_directory(const fs::path& folder) const {
  return windows::create_credential_directory(folder);
}

Result<std::optional<std::string>, std::string> PrintProfileHost::profile_image_path(std::string_view sid) const {
  if (sid.substr(0, kUnixUserSidPrefix.size()) != kUnixUserSidPrefix) return std::optional<std::string>{};
  const std::string_view digits = sid.substr(kUnixUserSidPrefix.size());
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::optional<std::string>{};
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(std::string("Cannot resolve configured user's previous profile directory."));
  if (found == nullptr || found->pw_dir == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(found->pw_dir);
}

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

Result<std::optional<fs::path>, std::string> legacy_print_profile_path(const PrintProfileHost& host) {
  using Found = std::optional<fs::path>;
  auto sid = host.read_configuring_user_record();
  if (!sid) return fail(std::move(sid).error());
  if (!sid->has_value()) return Found{};
  if (!is_sid_shape(**sid)) return fail(std::string("Invalid configured user SID."));

  auto profile = host.profile_image_path(**sid);
  if (!profile) return fail(std::move(profile).error());
  if (!profile->has_value()) return Found{};
  const std::string& text = **profile;
  if (text.size() > kMaxProfileTextBytes || text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
    return fail(std::string("Invalid Windows profile directory."));
  }
  auto expanded = expand_environment_text(text);
  if (!expanded) return fail(std::string("Cannot expand Windows profile directory."));
  const fs::path home(*expanded);
  if (!home.is_absolute()) return fail(std::string("Windows profile directory must be absolute."));

  // The user's local application data in the layout of its time, under this build's product folder name.
  const fs::path folder = home / ".local" / "share" / storage::product_data_folder().filename() / "PrintProfile";
  const fs::path file = folder / "active.json";
  for (const fs::path& item : {folder, file}) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) {
      if (is_absent(errno)) return Found{};
      return fail(std::string("Cannot inspect legacy print profile."));
    }
    if (S_ISLNK(info.st_mode)) return fail(std::string("Legacy print profile reparse points are not permitted."));
  }
  return Found(file);
}

}  // namespace brenvia::windows
