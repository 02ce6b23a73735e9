// A writer of the print-profile file killed at an arbitrary moment leaves the old or the new state, never a torn
// file, and the temporary files it may leave behind do not block later writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent-windows/print_profile_storage.hpp"
#include "peers/print_profile_storage_test_support.hpp"

namespace brenvia::windows {
namespace {

using testing::PrintProfileTest;
using testing::revision;

constexpr auto kStepSize = static_cast<ssize_t>(sizeof(std::int64_t));

void report_step(int fd, std::int64_t step) {
  if (::write(fd, &step, sizeof step) != kStepSize) ::_exit(3);
}

// Revision after revision from `applied` on, staged then activated: step 2n-1 is "n pending", step 2n is
// "n applied". Each step is reported once the storage call has returned.
[[noreturn]] void stage_and_activate_forever(const PrintProfileStorage& storage, std::uint32_t applied, int report) {
  for (std::uint32_t n = applied + 1;; ++n) {
    if (storage.store_pending_print_profile_revision(revision(n, n - 1)) != PendingRevisionOutcome::Stored) ::_exit(2);
    report_step(report, 2 * std::int64_t{n} - 1);
    if (!storage.activate_pending_print_profile(n)) ::_exit(2);
    report_step(report, 2 * std::int64_t{n});
  }
}

TEST_F(PrintProfileTest, KilledWriterLeavesOldOrNewState) {
  std::uint32_t start = 0;
  for (int delay_ms : {60, 150, 300}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      stage_and_activate_forever(storage_, start, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    std::int64_t reported = 2 * std::int64_t{start};
    for (std::int64_t step = 0; ::read(fds[0], &step, sizeof step) == kStepSize;) reported = step;
    ::close(fds[0]);

    auto state = read_print_profile_state(machine_file());
    ASSERT_TRUE(state) << testing::text_of(state.error());
    const std::uint32_t applied = state->applied_version.value_or(0);
    const std::int64_t durable = state->pending_revision ? 2 * applied + 1 : 2 * applied;
    if (state->pending_revision) {
      EXPECT_EQ(*state->pending_revision, revision(applied + 1, applied));
    }
    if (applied > 0) {
      EXPECT_EQ(state->active_profile, revision(applied, applied - 1).profile);
    }
    EXPECT_TRUE(durable == reported || durable == reported + 1) << durable << " durable, " << reported << " reported";

    // The next revision still goes through, whatever the killed writer left in the folder.
    auto next = revision(applied + 2, applied + 1);
    if (!state->pending_revision) next = revision(applied + 1, applied);
    EXPECT_EQ(storage_.store_pending_print_profile_revision(next), PendingRevisionOutcome::Stored);
    ASSERT_TRUE(storage_.activate_pending_print_profile(next.revision_version));
    start = next.revision_version;
  }
}

}  // namespace
}  // namespace brenvia::windows
