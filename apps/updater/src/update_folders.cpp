/*
 * Resolves the updater's base folders and the paths built on them, checking each base before use.
 * known_folder_path asks the platform layer for a folder and passes it through checked, which
 * walks the path as UTF-8 and counts the UTF-16 units it would need. Each derived-path function
 * takes its base from known_folder_path, returns that failure unchanged, and appends names from
 * the build identity. Every failure is a text error code taken from the update error constants.
 */
#include "update_folders.hpp"

#include "agent-core/client_update.hpp"
#include "agent-core/unicode.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"

namespace brenvia::updater {
namespace {

constexpr std::size_t kShellPathUnits = 260;

Result<std::filesystem::path, std::string> checked(std::filesystem::path path) {
  const std::string& text = path.native();
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = decode_utf8_at(text, offset);
    // Any byte sequence that does not decode fails the whole path; on success, length moves the
    // offset past the bytes of one code point.
    if (!decoded) return fail(std::string(kUpdateInvalidFolder));
    // Code points above 0xFFFF need a surrogate pair in UTF-16, so they count twice: 200 ASCII
    // bytes plus 30 four-byte characters count 200 + 60 = 260 units and are refused.
    units += decoded->value > 0xFFFF ? 2 : 1;
    offset += decoded->length;
  }
  if (units >= kShellPathUnits) return fail(std::string(kUpdateInvalidFolder));
  return path;
}

}  // namespace

Result<std::filesystem::path, std::string> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::local_app_data: {
      auto local = platform::local_app_data_folder();
      // Only the local data folder can come back empty; the other two always arrive as paths and
      // are only checked for encoding and length.
      if (!local) return fail(std::string(kUpdateInstallationNotFound));
      return checked(std::move(*local));
    }
    case KnownFolder::program_data:
      return checked(platform::program_data_folder());
    case KnownFolder::program_files:
      return checked(platform::program_files_folder());
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return fail(std::string(kUpdateInstallationNotFound));
}

Result<std::filesystem::path, std::string> update_runners_path() {
  auto local = known_folder_path(KnownFolder::local_app_data);
  // A failed base is returned as is, keeping its error code.
  if (!local) return local;
  return *local / instance::build_identity().DATA_DIRECTORY / "UpdateRunners";
}

Result<std::filesystem::path, std::string> install_root_path() {
  auto files = known_folder_path(KnownFolder::program_files);
  if (!files) return files;
  auto relative = platform::windows_relative_path(instance::build_identity().INSTALL_RELATIVE);
  // If the platform layer cannot turn INSTALL_RELATIVE into a relative path, the result is the
  // invalid-folder code, not the not-found code.
  if (!relative) return fail(std::string(kUpdateInvalidFolder));
  return *files / *relative;
}

Result<std::filesystem::path, std::string> install_log_text_path() {
  auto data = known_folder_path(KnownFolder::program_data);
  if (!data) return data;
  return *data / instance::build_identity().DATA_DIRECTORY / "Installation" / "install-log.txt";
}

}  // namespace brenvia::updater
