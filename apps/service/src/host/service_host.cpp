#include "host/service_host.hpp"

#include "agent-platform/platform_error.hpp"
#include "agent-platform/stop_signal.hpp"
#include "agent-windows/configuration_pipe.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace brenvia::service {
namespace {

using platform::ServiceReportState;
using platform::ServiceStatusReport;
using Clock = std::chrono::steady_clock;

// How long the start waits for the configuration socket to listen before it reports running anyway.
constexpr std::chrono::seconds kConfigurationPipeListenWait{5};

class ServiceMain {
 public:
  ServiceMain(ServiceFlags& flags, ServiceCallbackSlots& slots, const ServiceMainEnvironment& environment)
      : env_(environment), flags_(flags), slots_(slots) {}

  void run() {
    report({ServiceReportState::start_pending, kStartWaitHintMs});
    auto configure = slots_.configuration.copy();  // none when broken or empty
    const bool have_configuration = configure.has_value();

    // The first authorization decides the start.
    bool failed = false;
    if (auto authorize = slots_.authorization.copy()) {
      auto outcome = (*authorize)();
      if (!outcome) {
        const AgentError& error = outcome.error();
        if (!have_configuration) {
          record("service_authorization_rejected", text_of(error));
          report({ServiceReportState::stopped, 0});
          stopped_ = true;
          return;
        }
        failed = true;
        record_authorization_failure(error, false);
      }
    }

    record("service_started", "");
    if (have_configuration) env_.start_configuration_pipe(*configure);
    report({ServiceReportState::running, 0});

    loop(failed, have_configuration);

    report({ServiceReportState::stop_pending, kStopWaitHintMs});
    record("service_stopped", "");
    report({ServiceReportState::stopped, 0});
    stopped_ = true;
  }

 private:
  void loop(bool failed, bool have_configuration) {
    Clock::time_point health_deadline = env_.now() + kHealthInterval;
    Clock::time_point authorization_deadline =
        env_.now() + (failed ? kFailedAuthorizationInterval : kHealthyAuthorizationInterval);

    while (!flags_.stop.load(std::memory_order_acquire)) {
      // Taken before the flags are read: a change after this point cuts the wait below short.
      const std::uint64_t seen = flags_.changed.generation();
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
      if (env_.now() < authorization_deadline) {
        // Nothing is due before the earlier deadline unless a flag changes.
        env_.wait(seen, std::min(health_deadline, authorization_deadline));
        continue;
      }

      auto authorize = slots_.authorization.copy();
      Result<void, AgentError> outcome = authorize ? (*authorize)() : Result<void, AgentError>();
      if (outcome) {
        if (failed) {
          record("service_authorization_restored", "");
          failed = false;
        }
        authorization_deadline = env_.now() + kHealthyAuthorizationInterval;
      } else {
        if (record_authorization_failure(outcome.error(), failed) && !have_configuration) {
          flags_.stop.store(true, std::memory_order_release);
          return;
        }
        failed = true;
        authorization_deadline = env_.now() + kFailedAuthorizationInterval;
      }
    }
  }

  // Records a failed authorization; a missing configuration or an unreachable back end is told once per
  // failing spell. True for any other failure, which is recorded as a rejection.
  bool record_authorization_failure(const AgentError& error, bool already_failed) {
    if (error.code == AgentErrorCode::CONFIGURATION_MISSING) {
      if (!already_failed) record("service_configuration_required", "");
      return false;
    }
    if (error.code == AgentErrorCode::BACKEND_UNAVAILABLE) {
      if (!already_failed) record("service_authorization_unavailable", text_of(error));
      return false;
    }
    record("service_authorization_rejected", text_of(error));
    return true;
  }

  // What an authorization failure records: its message, else its code's text.
  static std::string text_of(const AgentError& error) {
    return error.message ? *error.message : std::string(agent_error_code_text(error.code));
  }

  void record(std::string_view event, std::string_view detail) {
    slots_.record_event(event, detail);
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

void start_configuration_pipe_thread(ServiceFlags& flags, ServiceCallbackSlots& slots,
                                     const ConfigurationCallback& configure) {
  windows::ConfigurationPipeHooks hooks;
  hooks.configure = configure;
  hooks.record_event = [&slots](std::string_view event, std::string_view detail) { slots.record_event(event, detail); };
  hooks.configuration_applied = [&flags] { flags.configuration_applied.store(true, std::memory_order_release); };
  // A client that sees the service running finds the socket listening: the start waits for the first
  // listener (bounded: a socket that cannot be made is recorded and retried by the server as before).
  auto listening = std::make_shared<std::promise<void>>();
  auto listened = listening->get_future();
  hooks.listening = [listening, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { listening->set_value(); });
  };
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
  (void)listened.wait_for(kConfigurationPipeListenWait);
}

}  // namespace

void service_main(ServiceFlags& flags, ServiceCallbackSlots& slots, const ServiceMainEnvironment& environment) {
  ServiceMain(flags, slots, environment).run();
}

Result<void, AgentError> run_service_dispatcher(ServiceFlags& flags, ServiceCallbackSlots& slots,
                                                ServiceEventCallback on_event, AuthorizationCallback authorize,
                                                ConfigurationCallback configure) {
  const auto start_failure = [](std::string text) {
    return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text)));
  };
  if (!slots.event.store(std::move(on_event))) return start_failure("Service diagnostic callback lock is poisoned");
  if (!slots.authorization.store(std::move(authorize))) {
    return start_failure("Service authorization callback lock is poisoned");
  }
  if (!slots.configuration.store(std::move(configure))) {
    return start_failure("Service configuration callback lock is poisoned");
  }
  flags.stop.store(false);
  flags.configuration_applied.store(false);
  flags.recheck.store(false);

  // Connecting to the service manager: a process started without one has no $NOTIFY_SOCKET.
  auto notifier = platform::ServiceNotifier::from_environment();
  if (!notifier || !notifier->has_value()) {
    const std::uint32_t number =
        notifier ? platform::win32::kFailedServiceControllerConnect : notifier.error().win32_error();
    return start_failure("StartServiceCtrlDispatcherW failed with Win32 " + std::to_string(number));
  }
  const platform::ServiceNotifier service_manager = std::move(**notifier);

  ServiceMainEnvironment environment;
  environment.report = [&](const ServiceStatusReport& status) { (void)service_manager.report(status); };
  environment.announce = [&](std::string_view event) { (void)service_manager.send("STATUS=" + std::string(event)); };
  environment.now = [] { return Clock::now(); };
  environment.wait = [&flags](std::uint64_t seen, Clock::time_point deadline) {
    (void)flags.changed.wait_until(seen, deadline);
  };
  environment.start_configuration_pipe = [&flags, &slots](const ConfigurationCallback& configure) {
    start_configuration_pipe_thread(flags, slots, configure);
  };

  std::thread main_thread([&] {
    // Registering the control handler: SIGTERM is the STOP control; it only sets the stop flag.
    auto watched = platform::watch_stop_signal([&flags] { flags.stop.store(true, std::memory_order_release); });
    if (!watched) {
      slots.record_event("service_start_error",
                         "RegisterServiceCtrlHandlerExW failed with Win32 " + std::to_string(watched.error().win32_error()));
      return;
    }
    service_main(flags, slots, environment);
  });
  main_thread.join();
  return {};
}

}  // namespace brenvia::service
