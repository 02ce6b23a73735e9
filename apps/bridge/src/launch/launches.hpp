// The programs the desktop program starts: the updater ("vornrefit", beside the running program) for the update
// check (its output read here), the interactive update and the report of a failed check, and the configuration
// program ("vornsetup") with the main window as its owner. Linux stand-in: CreateProcessW with CREATE_NO_WINDOW
// and ShellExecuteW are posix_spawn; the ones not waited for are detached (start_detached).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brenvia::bridge {

inline constexpr std::string_view kUpdaterProgram = "vornrefit";
inline constexpr std::string_view kConfigureProgram = "vornsetup";
inline constexpr std::string_view kUpdateProcessFailed = "UPDATE_PROCESS_FAILED";
inline constexpr std::string_view kUpdateCheckFailed = "UPDATE_CHECK_FAILED";

// What `vornrefit --check` said: whether a newer release is available, or an error code.
Result<bool, std::string> read_update_check(const platform::ProcessResult& result);

// Runs the updater's check in `folder` and waits for it as long as it runs (on the update-check thread).
Result<bool, std::string> run_updater_check(const std::optional<std::filesystem::path>& folder);

// Starts the updater with `arguments`, not waited for; false when there is no updater or it cannot start.
bool start_updater(const std::optional<std::filesystem::path>& folder, std::vector<std::string> arguments);

// Starts the configuration program beside `running_program` (the running program's path, or why it could not
// be read) with "--owner-window <id>"; the error text to show otherwise.
std::optional<std::string> launch_configure_program(
    const Result<std::filesystem::path, platform::PlatformError>& running_program, std::uint64_t window_id);

}  // namespace brenvia::bridge
