// vornrefit-setup, what an update runs elevated (pkexec <install root>/vornrefit-setup <file>): it never runs
// the downloaded file. Its first line on standard output says that it runs (the update window's sign that the
// authorization was granted). It fetches the update manifest itself and refuses a file whose name is not the
// manifest's installerFileName before it opens or changes anything; takes the setup lock (a second setup is
// refused with the text of an operation already running); copies the file, which must be a regular file
// reached without a link (a FIFO or device refused at once), into an unnamed root-owned file in
// Installation/ while hashing it (at most 300 MiB), so that nothing the caller names, nor a run cut short,
// ever sits beside the installer journal; requires the copy's size and SHA-256 to be the manifest's; extracts
// it from that descriptor into a fresh staging folder, links the renderer's font to the system's face, runs
// the staged vornrefit --install in a session of its own and exits with its status. A terminal's signals are
// ignored for the setup's whole life. Its own refusals (a release published meanwhile among them) are status
// 3, logged as an install that did not start (the update's page names that log); a refusal for want of
// elevation writes nothing. A run that did not start or was fully undone (1, 3) removes the staging folder it
// unpacked, so that "nothing changed" holds for the install folder's parent too.
//
// Accepted risk: the manifest names no signature, so the code that runs is trusted as far as the
// manifest served over verified TLS is.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "agent-core/client_update.hpp"
#include "agent-core/result.hpp"

namespace brenvia::updater {

// Debian's face that the renderer's file name stands for.
inline constexpr std::string_view kSystemCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// The setup's first line on standard output, before anything else it does.
inline constexpr std::string_view kSetupStartedLine = "安装程序开始运行";

using ManifestFetch = std::function<Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode>()>;

// The setup's status: the staged install's (0-3), or 3 for its own refusals.
int run_setup_program(const std::filesystem::path& file, const ManifestFetch& fetch_manifest);

}  // namespace brenvia::updater
