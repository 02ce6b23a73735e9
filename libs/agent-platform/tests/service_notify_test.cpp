/*
 * Checks how status reports turn into notify messages and travel over a Unix socket path.
 * notify_message turns a report into text. ServiceNotifier takes its address from NOTIFY_SOCKET or
 * directly and sends to it. NotifyReceiver binds the path and returns each message with the
 * sender's pid. Tests bind the receiver before sending, because a send to a path with nothing
 * bound fails.
 */
#include "agent-platform/service_notify.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brenvia::platform {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::TempDir;

// Wait hints are given in milliseconds and sent as microseconds: 10000 becomes
// EXTEND_TIMEOUT_USEC=10000000, and 5000 becomes 5000000 after STOPPING=1. A stopped report maps
// to empty text.
TEST(ServiceNotify, ReportsBecomeTheNotifyMessagesOfTheirState) {
  struct Case {
    ServiceStatusReport report;
    std::string message;
  };
  const Case cases[] = {
      {{ServiceReportState::start_pending, 10000}, "EXTEND_TIMEOUT_USEC=10000000"},
      {{ServiceReportState::running, 0}, "READY=1"},
      {{ServiceReportState::stop_pending, 5000}, "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000"},
      {{ServiceReportState::stopped, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_message(c.report), c.message);
}

// An unset NOTIFY_SOCKET is success with no notifier. A relative path is EINVAL. An absolute path
// or an @-prefixed abstract name is kept unchanged as the address.
TEST(ServiceNotify, NotifierComesFromTheEnvironmentOnlyInItsTwoForms) {
  {
    EnvOverride env({{"NOTIFY_SOCKET", std::nullopt}});
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->has_value());  // a console start: no service manager
  }
  {
    EnvOverride env({{"NOTIFY_SOCKET", "relative/socket"}});
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_FALSE(notifier);
    EXPECT_EQ(notifier.error().errno_value, EINVAL);
  }
  for (const char* address : {"/run/systemd/notify", "@abstract-name"}) {
    EnvOverride env({{"NOTIFY_SOCKET", address}});
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_TRUE(notifier && notifier->has_value());
    EXPECT_EQ((*notifier)->address(), address);
  }
}

// Three reports are sent but only two messages arrive, in order, each carrying this process's pid.
// Nothing more arrives within 50 ms, which shows the stopped report sent no empty message.
TEST(ServiceNotify, ReceiverGetsEveryReportWithTheSendersPid) {
  TempDir dir;
  auto receiver = NotifyReceiver::bind(dir / "notify");
  ASSERT_TRUE(receiver) << receiver.error().describe();
  auto notifier = ServiceNotifier::for_address((dir / "notify").native());
  ASSERT_TRUE(notifier);

  ASSERT_TRUE(notifier->report({ServiceReportState::start_pending, 10000}));
  ASSERT_TRUE(notifier->report({ServiceReportState::stopped, 0}));  // sends nothing
  ASSERT_TRUE(notifier->report({ServiceReportState::running, 0}));

  auto first = receiver->receive(2s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->text, "EXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ((*first)->sender_pid, ::getpid());
  auto second = receiver->receive(2s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->text, "READY=1");
  auto none = receiver->receive(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Nothing is bound at the path, and either errno is accepted as the sign of no listener.
TEST(ServiceNotify, SendingWithoutAListenerFails) {
  TempDir dir;
  auto notifier = ServiceNotifier::for_address((dir / "nobody").native());
  ASSERT_TRUE(notifier);
  auto sent = notifier->send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().errno_value == ENOENT || sent.error().errno_value == ECONNREFUSED);
}

// Destroying a receiver removes its socket file. A new bind over a leftover socket takes the path,
// and destroying the old receiver afterwards leaves the new socket in place. A regular file at the
// path is never replaced: bind fails with EADDRINUSE.
TEST(ServiceNotify, ReceiverReplacesAStaleSocketButNeverAFile) {
  TempDir dir;
  { auto first = NotifyReceiver::bind(dir / "notify"); ASSERT_TRUE(first); }
  EXPECT_FALSE(std::filesystem::exists(dir / "notify"));
  {
    auto old = NotifyReceiver::bind(dir / "notify");
    ASSERT_TRUE(old);
    auto again = NotifyReceiver::bind(dir / "notify");
    ASSERT_TRUE(again) << again.error().describe();
    { NotifyReceiver replaced = std::move(*old); }  // goes away after its path was taken over
    EXPECT_TRUE(std::filesystem::exists(dir / "notify"));
  }

  std::FILE* file = std::fopen((dir / "plain").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  auto refused = NotifyReceiver::bind(dir / "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errno_value, EADDRINUSE);
}

// Each line is split at its first =, so STATUS keeps a=b. A line with no = or with an empty name
// is dropped, leaving 3 of the 5 lines.
TEST(ServiceNotify, MessagesSplitIntoAssignments) {
  auto parts = parse_notify_message("STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\nno-equals\n=x\nSTATUS=a=b");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"STOPPING", "1"}));
  EXPECT_EQ(parts[1], (std::pair<std::string, std::string>{"EXTEND_TIMEOUT_USEC", "5000000"}));
  EXPECT_EQ(parts[2], (std::pair<std::string, std::string>{"STATUS", "a=b"}));
}

}  // namespace
}  // namespace brenvia::platform
