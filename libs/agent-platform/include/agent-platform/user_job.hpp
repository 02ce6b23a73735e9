// Stands in for the elevated installer writing into a user's registry hive (HKEY_USERS\<sid>): the
// files that hold a user's settings live in that user's home folder, which the user controls, so root
// touches them only through a child process that has become that user. Whatever links or folders the
// user placed there, the child can reach nothing the user could not reach already.
// Cannot keep: the hive's "loaded" state; callers take "the user has a usable home folder" instead.
// A registry call cannot be held up by the hive's owner; a child with the user's uid can (the user may stop
// it, or put a file system of their own under the home that never answers), so every job runs under a
// deadline after which the child is killed. A child whose request such a file system has taken does not end
// even on SIGKILL: found asleep in the kernel after a short grace, it is left behind, holding nothing of the
// caller's. Any other killed child is on its way out and is waited for a while longer: a large one can take its
// time to end on a busy machine.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace brenvia::platform {

// The job's own failure or its answer, carried back over a pipe.
using UserJob = std::function<Result<std::string, PlatformError>()>;

// How long a job may take: a healthy one reads or writes one small file in milliseconds.
inline constexpr std::chrono::milliseconds kUserJobLimit{10000};
// How long a killed child is waited for before its state is looked at: most are gone in far less.
inline constexpr std::chrono::milliseconds kUserJobKillGrace{1000};
// How much longer a killed child still there after the grace is waited for when it is not held in the kernel
// (state D): it is still ending, slowly (a large process on a busy machine).
inline constexpr std::chrono::milliseconds kUserJobExitWait{20000};

struct [[nodiscard]] UserJobResult {
  Result<std::string, PlatformError> answer;
  // The job missed its limit (answer ETIMEDOUT) and its child did not end on SIGKILL: kUserJobKillGrace after it,
  // the child was held in the kernel (state D), as a file system of the user's holds it until that file system
  // answers or goes; or, not held, it was still there kUserJobExitWait later. It is not waited for any longer; a
  // later run_as_user reaps it once it has ended, else init does after the caller exits.
  bool child_left = false;
};

// Forks, drops to `uid` with its primary group from the password database and no supplementary
// groups, runs `job` and hands back its answer or failure (errno and action as the child saw them).
// Before it becomes the user the child closes every descriptor but its answer pipe, and 0-2 read and write
// /dev/null: a child that outlives its limit keeps no lock, journal or log of the caller's open.
// ENOENT when the uid has no password entry; EIO when the child died without an answer. ETIMEDOUT when the
// child has not answered, closed its end of the pipe and exited within `limit` (the pipe's end passed on to a
// process of the user's counts as not closed): the child is then killed (SIGKILL) and reaped, or left (see
// child_left). The caller must be single-threaded while this runs (the job allocates). Answers are capped at 1 MiB.
UserJobResult run_as_user(uid_t uid, const UserJob& job, std::chrono::milliseconds limit = kUserJobLimit);

}  // namespace brenvia::platform
