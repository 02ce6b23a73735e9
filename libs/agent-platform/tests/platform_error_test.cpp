/*
 * Checks how system errno values become Win32 error numbers and how those numbers are placed into
 * user-facing failure texts, plus the description and time-out test of PlatformError.
 * win32_failure_text is called with a number or with a PlatformError and gives the same ending
 * either way.
 */
#include "agent-platform/platform_error.hpp"

#include <gtest/gtest.h>

namespace brenvia::platform {
namespace {

TEST(Win32ErrorMapping, CommonErrnoValuesGiveTheNumbersTheTextsQuote) {
  struct Case {
    int errno_value;
    std::uint32_t win32;
  };
  // The mapping is many-to-one: EPIPE and ECONNRESET both give 109, and EACCES, EPERM and EISDIR
  // all give 5. Zero stays zero.
  const Case cases[] = {
      {0, 0},         {ENOENT, 2},      {ECONNREFUSED, 2}, {ENOTDIR, 3},    {EACCES, 5},   {EPERM, 5},
      {EISDIR, 5},    {EINVAL, 87},     {EPIPE, 109},      {ECONNRESET, 109}, {ENOSPC, 112}, {EEXIST, 183},
      {ENAMETOOLONG, 206}, {EFBIG, 223}, {EBUSY, 231},     {EAGAIN, 231},   {EADDRINUSE, 231},
      {EINTR, 995},   {EIO, 1117},      {ELOOP, 1921},     {ETIMEDOUT, 1460}, {EHOSTDOWN, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32_error_from_errno(c.errno_value), c.win32) << "errno " << c.errno_value;
  }
}

TEST(Win32FailureText, ActionNumberAndFullWidthClose) {
  // The caller's prefix ends at the open bracket; the function appends the decimal number and a
  // full-width closing bracket and full stop.
  EXPECT_EQ(win32_failure_text("连接 Vornhost 失败（Win32 ", 109), "连接 Vornhost 失败（Win32 109）。");
  // A PlatformError is first mapped by its errno, so EPIPE prints as 109.
  EXPECT_EQ(win32_failure_text("读取本机配置请求失败（Win32 ", PlatformError{EPIPE, "read from socket"}),
            "读取本机配置请求失败（Win32 109）。");
  // The largest 32-bit value prints as unsigned, with no sign and no wrap.
  EXPECT_EQ(win32_failure_text("无法启动 Vornhost（Win32 ", 4294967295u), "无法启动 Vornhost（Win32 4294967295）。");
}

TEST(PlatformError, DescribesActionWithSystemText) {
  PlatformError error{ENOENT, "open file"};
  // The description is the action, a colon and a space, then the C library's text for the errno.
  EXPECT_EQ(error.describe(), "open file: No such file or directory");
  EXPECT_FALSE(error.timed_out());
  // Only ETIMEDOUT counts as a time-out; ENOENT above does not.
  EXPECT_TRUE((PlatformError{ETIMEDOUT, "read"}).timed_out());
}

}  // namespace
}  // namespace brenvia::platform
