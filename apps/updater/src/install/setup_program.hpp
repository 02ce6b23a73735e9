// vornrefit-setup, what an update runs elevated (pkexec <install root>/vornrefit-setup <file>): it never runs
// the downloaded file. It copies the file into Installation/ while hashing it (no link followed, at most
// 300 MiB), fetches the update manifest itself and requires the file's name, size and SHA-256 to be the
// manifest's, extracts the root-owned copy into a fresh staging folder, links the renderer's font to the
// system's face, runs the staged vornrefit --install and exits with its status. Its own refusals (a
// release published meanwhile among them) are status 3, logged as an install that did not start. A run that
// did not start or was fully undone (1, 3) removes the staging folder it unpacked, so that "nothing changed"
// holds for the install folder's parent too.
//
// Accepted risk: the manifest names no signature, so the code that runs is trusted as far as the
// manifest served over verified TLS is.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "agent-core/client_update.hpp"
#include "agent-core/result.hpp"

namespace brenvia::updater {

// Debian's face that the renderer's file name stands for.
inline constexpr std::string_view kSystemCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

using ManifestFetch = std::function<Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode>()>;

// The setup's status: the staged install's (0-3), or 3 for its own refusals.
int run_setup_program(const std::filesystem::path& file, const ManifestFetch& fetch_manifest);

}  // namespace brenvia::updater
