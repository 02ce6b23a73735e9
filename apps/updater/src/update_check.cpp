/*
 * Fetches the release manifest for this build's architecture and version, writes the single JSON
 * line `--check` prints, and filters the code passed to `--check-failed`.
 */
#include "update_check.hpp"

#include "agent-cloud/client_update.hpp"
#include "agent-core/build_config.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::updater {

Result<std::optional<ClientUpdateManifestV1>, std::string> run_update_check(const cloud::CloudEndpoint& endpoint) {
  auto fetched = cloud::fetch_update_manifest(endpoint, kClientArchitecture, build::kProductVersion);
  if (!fetched) return fail(std::string(client_update_error_text(fetched.error())));
  return std::move(*fetched);
}

std::string check_output_line(const std::optional<ClientUpdateManifestV1>& manifest) {
  bool available = false;
  // Without a manifest, or if any step of rewriting it fails, the manifest member is the literal
  // null.
  std::string manifest_text = "null";
  if (manifest) {
    auto newer = validate_update_manifest(*manifest, kClientArchitecture, build::kProductVersion);
    // A manifest that fails validation reports false, the same as one that is not newer.
    available = newer && *newer;
    // The canonical tree holds members in ascending order of their names.
    if (auto written = json::to_json(*manifest)) {
      if (auto tree = json::parse_tree_l(*written)) {
        if (auto sorted = json::write_tree(*tree)) manifest_text = std::move(*sorted);
      }
    }
  }
  return std::string(R"({"available":)") + (available ? "true" : "false") + R"(,"currentVersion":")" +
         std::string(build::kProductVersion) + R"(","manifest":)" + manifest_text + R"(,"schemaVersion":1})";
}

std::string check_failure_code(std::string_view argument) {
  // "NETWORK_DOWN" passes; an empty argument, 65 characters, or any lower-case letter or digit
  // falls back to UPDATE_CHECK_FAILED.
  const bool usable = !argument.empty() && argument.size() <= 64 &&
                      argument.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string_view::npos;
  return usable ? std::string(argument) : std::string(kUpdateCheckFailed);
}

}  // namespace brenvia::updater
