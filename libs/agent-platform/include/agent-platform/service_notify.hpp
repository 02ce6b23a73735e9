// Stands in for the service side of the Windows service control manager (the dispatcher's
// connection and SetServiceStatus): systemd's notify protocol. A service started by a service
// manager finds $NOTIFY_SOCKET and sends its status reports there as datagrams:
//   START_PENDING with its wait hint → "EXTEND_TIMEOUT_USEC=<hint in µs>"
//   RUNNING                          → "READY=1"
//   STOP_PENDING with its wait hint  → "STOPPING=1\nEXTEND_TIMEOUT_USEC=<hint in µs>"
//   STOPPED                          → nothing: the process exit is the report.
// A process without $NOTIFY_SOCKET has no service manager (the console start of Windows).
// Cannot keep: check points and the accepted-controls mask (systemd has no such fields; STOP
// arrives as SIGTERM whatever the service says it accepts).
//
// The receiving end (NotifyReceiver) is what a supervisor binds: the test supervisor and the
// stand-alone service manager, which start a service without systemd.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia::platform {

// The states a service reports (the Win32 numbers of dwCurrentState).
enum class ServiceReportState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
};

struct ServiceStatusReport {
  ServiceReportState state = ServiceReportState::stopped;
  std::uint32_t wait_hint_ms = 0;
  friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};

// The notify message of a report; empty for STOPPED (nothing is sent).
std::string notify_message(const ServiceStatusReport& report);

// The sending side, bound to one notify socket address.
class ServiceNotifier {
 public:
  // $NOTIFY_SOCKET: an absolute path, or "@name" for an abstract socket. None when the
  // variable is unset or empty; EINVAL for any other form.
  static Result<std::optional<ServiceNotifier>, PlatformError> from_environment();
  // A notifier for an explicit address in the same forms.
  static Result<ServiceNotifier, PlatformError> for_address(std::string_view address);

  const std::string& address() const noexcept { return address_; }

  // Sends one message as one datagram (a fresh socket per call, as sd_notify does, so a
  // restarted supervisor that bound the path anew is reached). ECONNREFUSED/ENOENT when no
  // one listens.
  Result<void, PlatformError> send(std::string_view message) const;
  // Sends the report's message; a STOPPED report sends nothing.
  Result<void, PlatformError> report(const ServiceStatusReport& report) const;

 private:
  explicit ServiceNotifier(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

// One datagram as the receiver saw it.
struct NotifyMessage {
  std::string text;
  pid_t sender_pid = 0;  // from the kernel's credentials; 0 when none came with it
  std::chrono::steady_clock::time_point received_at;
};

// The assignments of a message ("READY=1\nSTATUS=x" → {READY,1}, {STATUS,x}); lines without
// "=" are dropped, as systemd does.
std::vector<std::pair<std::string, std::string>> parse_notify_message(std::string_view text);

// The receiving side: a datagram socket bound at a path, with sender credentials on.
class NotifyReceiver {
 public:
  // Binds at `socket_path` (the folder must exist), removing a stale socket file first;
  // the file's mode is 0600 unless given.
  static Result<NotifyReceiver, PlatformError> bind(const std::filesystem::path& socket_path, mode_t mode = 0600);

  NotifyReceiver(NotifyReceiver&&) noexcept = default;
  NotifyReceiver& operator=(NotifyReceiver&&) noexcept = default;
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  // Closes the socket and removes its file, unless another socket has taken the path since.
  ~NotifyReceiver();

  // The next datagram; none when the time-out passes first.
  Result<std::optional<NotifyMessage>, PlatformError> receive(std::chrono::milliseconds timeout);

  const std::filesystem::path& socket_path() const noexcept { return path_; }

 private:
  NotifyReceiver(UniqueFd fd, std::filesystem::path path, dev_t device, ino_t inode) noexcept
      : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace brenvia::platform
