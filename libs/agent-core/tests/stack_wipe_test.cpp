#include "agent-core/stack_wipe.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <thread>

namespace brenvia {
namespace {

constexpr std::string_view kSecret = "Zq7Rw6Kd9Tz2Mx4Q";
// Deeper than the scan's own small frame reaches, shallower than the wipe.
constexpr std::size_t kFrame = 8192;

// A callee that held the secret in its frame and returned without wiping it, as a library's would.
[[gnu::noinline, gnu::no_sanitize_address]] void leave_secret_on_stack() {
  volatile char frame[kFrame];
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = kSecret[i % kSecret.size()];
  asm volatile("" : : "r"(frame) : "memory");
}

// Whether the secret lies in the stack below the caller's frame. Reads the stretch through volatile loads and
// calls nothing, so it disturbs no more than its own few bytes.
[[gnu::noinline, gnu::no_sanitize_address]] bool secret_below_caller() {
  char here = 0;
  const volatile char* top = &here;
  const volatile char* bottom = top - kStackWipeBytes + 256;
  for (const volatile char* at = bottom; at + kSecret.size() <= top; ++at) {
    std::size_t matched = 0;
    while (matched < kSecret.size() && at[matched] == kSecret[matched]) ++matched;
    if (matched == kSecret.size()) return true;
  }
  return false;
}

TEST(StackWipe, LeavesNothingOfWhatReturnedCalleesHeld) {
  // A thread of its own: its stack is mapped whole, so the stretch below the frame is always readable.
  bool seen_before = false;
  bool seen_after = true;
  std::thread([&] {
    leave_secret_on_stack();
    seen_before = secret_below_caller();
    leave_secret_on_stack();
    wipe_stack_below_caller();
    seen_after = secret_below_caller();
  }).join();
  EXPECT_TRUE(seen_before) << "the search does not see a callee's frame";
  EXPECT_FALSE(seen_after);
}

}  // namespace
}  // namespace brenvia
