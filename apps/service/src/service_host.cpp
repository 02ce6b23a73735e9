/*
 * Runs the service body under the service manager. run_service_dispatcher stores the three
 * callbacks in the global slots, resets the wake flags, and connects through $NOTIFY_SOCKET. It
 * then runs ServiceMain on a thread whose SIGTERM handler sets the stop flag. ServiceMain reports
 * start-pending, makes a first authorization, and starts the configuration pipe thread when a
 * configuration callback exists. It then reports running and loops on a tick until the stop flag
 * is set, re-authorizing at a healthy or a failed pace and recording health ticks. The pipe thread
 * reports back only through configuration_applied and the event slot.
 */
#include "service_host.hpp"

#include "agent-platform/platform_error.hpp"
#include "agent-windows/configuration_pipe.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace brenvia::service {
namespace {

using platform::ServiceReportState;
using platform::ServiceStatusReport;
using Clock = std::chrono::steady_clock;

// The STOP control: the only thing the handler does is set the stop flag.
void on_stop_signal(int) { service_flags().stop.store(true, std::memory_order_release); }

class ServiceMain {
 public:
  explicit ServiceMain(const ServiceMainEnvironment& environment)
      : env_(environment), flags_(service_flags()), slots_(service_callback_slots()) {}

  void run() {
    report({ServiceReportState::start_pending, kStartWaitHintMs});
    auto configure = slots_.configuration.copy();  // none when broken or empty
    const bool have_configuration = configure.has_value();

    // The first authorization decides the start.
    bool failed = false;
    // With no authorization callback the start goes ahead as if authorized.
    if (auto authorize = slots_.authorization.copy()) {
      auto outcome = (*authorize)();
      if (!outcome) {
        const std::string& text = outcome.error();
        // A failed first authorization ends the start at once only when no configuration can
        // arrive; with a configuration callback the service starts in the failed state so that a
        // configuration can repair it.
        if (!have_configuration) {
          record("service_authorization_rejected", text);
          report({ServiceReportState::stopped, 0});
          stopped_ = true;
          return;
        }
        failed = true;
        // already_failed is false here, so the first missing-configuration or unavailable event of
        // the spell is recorded.
        record_authorization_failure(text, false);
      }
    }

    record("service_started", "");
    // The pipe starts before running is reported, so a configuration can be sent as soon as the
    // manager sees the service running.
    if (have_configuration) env_.start_configuration_pipe(*configure);
    report({ServiceReportState::running, 0});

    loop(failed, have_configuration);

    report({ServiceReportState::stop_pending, kStopWaitHintMs});
    record("service_stopped", "");
    report({ServiceReportState::stopped, 0});
    // Set after the final report, so report() drops any status sent later.
    stopped_ = true;
  }

 private:
  void loop(bool failed, bool have_configuration) {
    // Deadlines use env_.now, so a test environment can drive time.
    Clock::time_point health_deadline = env_.now() + kHealthInterval;
    Clock::time_point authorization_deadline =
        env_.now() + (failed ? kFailedAuthorizationInterval : kHealthyAuthorizationInterval);

    while (!flags_.stop.load(std::memory_order_acquire)) {
      // An applied configuration counts as a success: it leaves the failed state and pushes the
      // next authorization a full healthy interval away.
      if (ServiceFlags::consume(flags_.configuration_applied)) {
        if (failed) {
          record("service_authorization_restored", "");
          failed = false;
        }
        authorization_deadline = env_.now() + kHealthyAuthorizationInterval;
      }
      // A recheck request only shortens the wait while healthy; while failing the 30 s pace holds.
      if (ServiceFlags::consume(flags_.recheck) && !failed) authorization_deadline = env_.now();
      if (env_.now() >= health_deadline) {
        record("service_health", "");
        health_deadline = env_.now() + kHealthInterval;
      }
      // Every wait is one kTick, so the stop flag and the deadlines are noticed within about one
      // tick.
      if (env_.now() < authorization_deadline) {
        env_.sleep(kTick);
        continue;
      }

      auto authorize = slots_.authorization.copy();
      // A slot that is broken or empty counts as a successful authorization.
      Result<void, std::string> outcome = authorize ? (*authorize)() : Result<void, std::string>();
      if (outcome) {
        if (failed) {
          record("service_authorization_restored", "");
          failed = false;
        }
        authorization_deadline = env_.now() + kHealthyAuthorizationInterval;
      } else {
        // Only a rejection stops the loop, and only without a configuration callback. For example,
        // BACKEND_UNAVAILABLE twice and then CONFIGURATION_MISSING records one unavailable event
        // and keeps retrying at the failed pace.
        if (record_authorization_failure(outcome.error(), failed) && !have_configuration) {
          flags_.stop.store(true, std::memory_order_release);
          return;
        }
        failed = true;
        authorization_deadline = env_.now() + kFailedAuthorizationInterval;
      }
      env_.sleep(kTick);
    }
  }

  // Records a failed authorization; a missing configuration or an unreachable back end is told once per
  // failing spell. True for any other failure, which is recorded as a rejection.
  bool record_authorization_failure(const std::string& text, bool already_failed) {
    if (text == "CONFIGURATION_MISSING") {
      if (!already_failed) record("service_configuration_required", "");
      return false;
    }
    if (text == "BACKEND_UNAVAILABLE") {
      if (!already_failed) record("service_authorization_unavailable", text);
      return false;
    }
    record("service_authorization_rejected", text);
    return true;
  }

  void record(std::string_view event, std::string_view detail) {
    record_service_event(event, detail);
    // announce sends the event name to the manager as a STATUS= line.
    if (env_.announce) env_.announce(event);
  }

  void report(const ServiceStatusReport& status) {
    if (!stopped_ && env_.report) env_.report(status);
  }

  const ServiceMainEnvironment& env_;
  ServiceFlags& flags_;
  ServiceCallbackSlots& slots_;
  bool stopped_ = false;
};

// The hooks and options are moved into the detached thread, which outlives this call; a missing
// socket path becomes an empty path.
void start_configuration_pipe_thread(const ConfigurationCallback& configure) {
  windows::ConfigurationPipeHooks hooks;
  hooks.configure = configure;
  hooks.record_event = [](std::string_view event, std::string_view detail) { record_service_event(event, detail); };
  hooks.configuration_applied = [] { service_flags().configuration_applied.store(true, std::memory_order_release); };
  windows::ConfigurationPipeOptions options;
  options.socket_path = windows::configuration_pipe_socket_path().value_or(std::filesystem::path());
  try {
    std::thread([hooks = std::move(hooks), options = std::move(options)] {
      windows::run_configuration_pipe_server(hooks, options);
    }).detach();
  } catch (const std::system_error&) {
    // Without its configuration pipe the service cannot be configured: end the process.
    std::_Exit(EXIT_FAILURE);
  }
}

}  // namespace

void service_main(const ServiceMainEnvironment& environment) { ServiceMain(environment).run(); }

Result<void, std::string> run_service_dispatcher(ServiceEventCallback on_event, AuthorizationCallback authorize,
                                                 ConfigurationCallback configure) {
  auto& slots = service_callback_slots();
  // A broken slot ends the run before anything starts; slots stored before it keep their new
  // callbacks.
  if (!slots.event.store(std::move(on_event))) return fail(std::string("Service diagnostic callback lock is poisoned"));
  if (!slots.authorization.store(std::move(authorize))) {
    return fail(std::string("Service authorization callback lock is poisoned"));
  }
  if (!slots.configuration.store(std::move(configure))) {
    return fail(std::string("Service configuration callback lock is poisoned"));
  }
  auto& flags = service_flags();
  // Clears leftovers from an earlier run, so an old stop request cannot end this run at once.
  flags.stop.store(false);
  flags.configuration_applied.store(false);
  flags.recheck.store(false);

  // Connecting to the service manager: a process started without one has no $NOTIFY_SOCKET.
  auto notifier = platform::ServiceNotifier::from_environment();
  // No socket gives the fixed controller-connect number; a failed lookup gives its own error
  // number.
  if (!notifier || !notifier->has_value()) {
    const std::uint32_t number =
        notifier ? platform::win32::kFailedServiceControllerConnect : notifier.error().win32_error();
    return fail("StartServiceCtrlDispatcherW failed with Win32 " + std::to_string(number));
  }
  const platform::ServiceNotifier service_manager = std::move(**notifier);

  ServiceMainEnvironment environment;
  // These lambdas capture service_manager by reference; it stays alive because main_thread is
  // joined before this function returns.
  environment.report = [&](const ServiceStatusReport& status) { (void)service_manager.report(status); };
  environment.announce = [&](std::string_view event) { (void)service_manager.send("STATUS=" + std::string(event)); };
  environment.now = [] { return Clock::now(); };
  environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  environment.start_configuration_pipe = start_configuration_pipe_thread;

  std::thread main_thread([&] {
    // Registering the control handler: SIGTERM is the STOP control.
    struct sigaction action {};
    // The handler only stores an atomic, which is what a signal handler may do; it is installed
    // for the whole process.
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) {
      record_service_event("service_start_error", "RegisterServiceCtrlHandlerExW failed with Win32 " +
                                                      std::to_string(platform::win32_error_from_errno(errno)));
      return;
    }
    service_main(environment);
  });
  main_thread.join();
  // Returns success even when the handler could not be installed; that case reaches only the event
  // slot.
  return {};
}

}  // namespace brenvia::service
