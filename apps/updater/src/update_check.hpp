// The update check: the current release for this program's architecture and version, and the one JSON line
// that `--check` prints for the desktop program.
#pragma once

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/client_update.hpp"
#include "agent-core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brenvia::updater {

// None: the cloud has no release. A failure is the update error code's text.
Result<std::optional<ClientUpdateManifestV1>, std::string> run_update_check(const cloud::CloudEndpoint& endpoint);

// {"available":…,"currentVersion":"<build version>","manifest":{…}|null,"schemaVersion":1}, members (the
// manifest's too) in ascending order of their names, compact, without the line feed.
std::string check_output_line(const std::optional<ClientUpdateManifestV1>& manifest);

// The code `--check-failed` shows: the argument when it is 1 to 64 upper-case ASCII letters or "_", else
// UPDATE_CHECK_FAILED.
std::string check_failure_code(std::string_view argument);

}  // namespace brenvia::updater
