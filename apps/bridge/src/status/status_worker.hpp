// The status worker: one background thread that keeps one connection to the service's control pipe, asks for
// the background status every half second, and hands the device name, the status code and the print checks to
// the windows. It also sends the person's print-check answers and carries the updater's maintenance handshake.
//
// The connection is behind a small interface so that the worker's rules are tested against a scripted service;
// the program plugs in the control-pipe client.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/machine_control_operation.hpp"
#include "agent-protocol/service_background_status.hpp"
#include "status/window_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brenvia::bridge {

// One open connection: every operation is answered by a status or fails (an ERROR result included).
class StatusConnection {
 public:
  virtual ~StatusConnection() = default;
  virtual Result<ServiceBackgroundStatusV1, AgentError> call(const MachineControlRpcOperationV1& operation) = 0;
};

// Opens a connection (starting the service when it is stopped); null when the service cannot be reached.
using StatusConnector = std::function<std::unique_ptr<StatusConnection>()>;

// What the worker tells the main window; each runs on the worker's thread and must only post.
struct StatusWorkerEvents {
  std::function<void(std::uint8_t code)> status;
  std::function<void()> print_checks_changed;
  std::function<void(bool granted)> maintenance_answer;
};

// Flags the main window sets: the worker's stop, and the updater's request to step aside.
struct StatusWorkerFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> updater_asks_maintenance{false};
};

// The status code shown when an exchange failed. A service that refuses the client names why: no token yet
// (code 0's "not bound" line, not a network failure), another user (the control channel), an unreadable
// configuration (its own line); every other failure is code 5.
std::uint8_t status_code_for_failure(const AgentError& error) noexcept;

// The device name and status code the window was last told about. The worker reports every half second; an
// unchanged report would wake the window's thread only to find nothing to redo, so the program posts only
// changes (the window shows the same either way).
class StatusChangeFilter {
 public:
  // Whether (code, name) differs from the last pair let through, which it then remembers.
  bool changed(std::uint8_t code, const std::string& device_name);

 private:
  std::optional<std::pair<std::uint8_t, std::string>> last_;
};

class StatusWorker {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  StatusWorker(SharedWindowState& state, StatusWorkerFlags& flags, StatusConnector connector,
               StatusWorkerEvents events, std::string requester_id, Sleep sleep);

  // "ui-" and the process id.
  static std::string requester_id_of_process();

  // Cycles until the stop flag is set.
  void run();
  // One cycle with its pause at the end (2 s after a failed connect, else 500 ms).
  void run_cycle();

  bool connected() const noexcept { return connection_ != nullptr; }
  bool maintenance_requested() const noexcept { return maintenance_requested_; }

 private:
  void exchange_failed(const AgentError& error);
  void status_received(const ServiceBackgroundStatusV1& status);

  SharedWindowState& state_;
  StatusWorkerFlags& flags_;
  StatusConnector connector_;
  StatusWorkerEvents events_;
  std::string requester_id_;
  Sleep sleep_;
  std::unique_ptr<StatusConnection> connection_;
  bool maintenance_requested_ = false;
};

}  // namespace brenvia::bridge
