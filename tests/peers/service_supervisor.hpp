// Test peer: runs the real service program the way its service manager would. It creates the
// notify socket, starts the program with NOTIFY_SOCKET, BRENVIA_ROOT and PROGRAMDATA pointing into
// a temporary root, records every notify message the service sends, keeps the stand-alone
// service manager's status record for it, and stops it with SIGTERM (the STOP control).
//
//   auto service = ServiceSupervisor::start({.program = bin / "vornhost", .root = root, .service_name = name});
//   ASSERT_TRUE(service) << service.error();
//   ASSERT_TRUE((*service)->wait_for_report("READY=1", 10s));
//   auto status = (*service)->stop(10s);        // SIGTERM, then the exit status
//   auto reports = (*service)->reports();       // every datagram, in order
//
// Also here: registering a service unit in the root (what the installer will do) and one
// configuration-pipe exchange made by a process running as another user (the interactive user
// whom the service requires at the other end of its configuration pipe).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenvia::test_peers {

struct SupervisedReport {
  std::string text;  // the datagram as the service sent it
  pid_t sender_pid = 0;
  std::chrono::steady_clock::time_point received_at;
};

struct ServiceSupervisorOptions {
  std::filesystem::path program;
  // BRENVIA_ROOT of the run; the notify socket is made in <root>/run.
  std::filesystem::path root;
  // PROGRAMDATA; <root>/ProgramData when not given.
  std::optional<std::filesystem::path> program_data;
  // The service whose stand-alone status record the supervisor keeps; none when empty.
  std::string service_name;
  // Further environment changes for the service (value none: removed).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

class ServiceSupervisor {
 public:
  static Result<std::unique_ptr<ServiceSupervisor>, std::string> start(ServiceSupervisorOptions options);
  // A service still running is killed; the status record is removed.
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::filesystem::path& notify_socket() const noexcept { return notify_socket_; }

  // Every message so far, in the order received.
  std::vector<SupervisedReport> reports() const;
  // The texts of the status reports only (STATUS= announcements left out).
  std::vector<std::string> status_reports() const;
  // The event names the service announced (STATUS=<event>), in order.
  std::vector<std::string> announced_events() const;
  // Waits until a message with exactly this text has arrived; false at the time-out.
  bool wait_for_report(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until the service has announced `event` at least `count` times.
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout, std::size_t count = 1) const;

  // SIGTERM, then waits for the exit up to `timeout` (then SIGKILL).
  Result<platform::ExitStatus, std::string> stop(std::chrono::milliseconds timeout);
  // Waits for the service to exit by itself; none at the time-out.
  Result<std::optional<platform::ExitStatus>, std::string> wait_exit(std::chrono::milliseconds timeout);

 private:
  ServiceSupervisor() = default;
  void note_exit();

  std::optional<platform::ChildProcess> child_;
  pid_t pid_ = -1;
  std::string service_name_;
  std::filesystem::path notify_socket_;
  std::thread receiver_;
  bool receiver_stop_ = false;        // guarded by mutex_
  std::uint64_t drain_requested_ = 0;  // guarded by mutex_
  std::uint64_t drained_ = 0;          // guarded by mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SupervisedReport> reports_;
  bool exited_ = false;
};

// Writes <root>/etc/systemd/system/<name>.service (Type=notify, ExecStart=program) and, for an
// automatic start, the enablement link, as the installer registers a build.
Result<void, std::string> register_service_unit(std::string_view service_name, const std::filesystem::path& program,
                                                bool automatic);

// What one connection to a local socket brought back.
struct SocketExchange {
  bool connected = false;
  std::string received;  // every byte until the server closed (or the time-out)
  bool timed_out = false;
};

// Connects to `socket_path` from a forked process running as `uid`/`gid`, writes `bytes`, then
// (with `half_close`) ends its sending side, and reads until the server closes or `timeout`.
Result<SocketExchange, std::string> exchange_as_user(const std::filesystem::path& socket_path, std::string_view bytes,
                                                     bool half_close, uid_t uid, gid_t gid,
                                                     std::chrono::milliseconds timeout);

// A configuration-pipe frame: the 4-byte little-endian length, then the body.
std::string configuration_frame(std::string_view body);
// The body of the one frame in `bytes`; none unless `bytes` is exactly one whole frame.
std::optional<std::string> configuration_frame_body(std::string_view bytes);

}  // namespace brenvia::test_peers
