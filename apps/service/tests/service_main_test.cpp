// The service main's reports, events and pacing, on a clock that sleeping moves forward: hours of
// service life run in milliseconds.
#include "host/service_host.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceReportState;
using Clock = std::chrono::steady_clock;

// One service life: scripted authorizations, a fake clock, and a log of what happened when.
class ServiceLife {
 public:
  explicit ServiceLife(bool with_configuration = true) {
    slots.event.store([this](std::string_view event, std::string_view detail) {
      events.push_back({seconds(), std::string(event), std::string(detail)});
    });
    slots.authorization.store([this]() -> Result<void, AgentError> {
      authorizations.push_back(seconds());
      std::string outcome = "OK";
      if (!outcomes.empty()) {
        outcome = outcomes.front();
        if (outcomes.size() > 1) outcomes.pop_front();
      }
      if (during_authorization) during_authorization();
      if (outcome == "OK") return {};
      // A code text fails with that code; any other text is a local failure told with the text itself.
      const auto code = agent_error_code_from_text(outcome);
      return fail(AgentError::with_message(code.value_or(AgentErrorCode::LOCAL_CONFIGURATION_FAILED), outcome));
    });
    if (with_configuration) {
      slots.configuration.store([](std::string_view, windows::DeviceConfigurationRequestV1&&) {
        return windows::DeviceConfigurationResponseV1{};
      });
    }
  }

  // Runs the service main until the script stops it (or `limit` of fake time passes).
  void run(std::chrono::seconds limit = 3600s) {
    ServiceMainEnvironment environment;
    environment.report = [this](const platform::ServiceStatusReport& report) { reports.push_back(report); };
    environment.now = [this] { return now_; };
    // Time moves in half-second steps, running the script after each, until the deadline or a flag change.
    environment.wait = [this, limit](std::uint64_t seen, Clock::time_point deadline) {
      do {
        now_ += 500ms;
        if (script) script(seconds());
        if (now_ - start_ >= limit) flags.stop = true;
      } while (now_ < deadline && flags.changed.generation() == seen);
    };
    environment.start_configuration_pipe = [this](const ConfigurationCallback&) { pipe_started = true; };
    service_main(flags, slots, environment);
  }

  double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }

  std::vector<double> times_of(std::string_view event) const {
    std::vector<double> times;
    for (const auto& e : events) {
      if (e.name == event) times.push_back(e.at);
    }
    return times;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const auto& e : events) {
      if (e.name != "service_health") list.push_back(e.name);
    }
    return list;
  }

  struct Event {
    double at;
    std::string name;
    std::string detail;
  };

  std::deque<std::string> outcomes;  // the last one repeats
  std::function<void()> during_authorization;
  std::function<void(double)> script;  // called after every half-second step with the time
  ServiceFlags flags;
  ServiceCallbackSlots slots;
  std::vector<platform::ServiceStatusReport> reports;
  std::vector<Event> events;
  std::vector<double> authorizations;
  bool pipe_started = false;

 private:
  Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
};

// A callback whose copy throws: what a holder failing under a slot's lock looks like.
template <class Result>
struct ThrowsOnCopy {
  ThrowsOnCopy() = default;
  ThrowsOnCopy(ThrowsOnCopy&&) noexcept = default;
  ThrowsOnCopy(const ThrowsOnCopy&) { throw std::runtime_error("copy failed"); }
  template <class... Args>
  Result operator()(Args&&...) const {
    return Result{};
  }
};

// Breaks a slot the way a failing holder does: the callback's copy throws while the slot's lock is held.
template <class Callback>
void break_slot(CallbackSlot<Callback>& slot) {
  ASSERT_TRUE(slot.store(ThrowsOnCopy<typename Callback::result_type>{}));
  EXPECT_THROW((void)slot.copy(), std::runtime_error);
  ASSERT_FALSE(slot.copy().has_value());
  ASSERT_FALSE(slot.store(Callback{}));
}

std::vector<double> every(double first, double step, double last) {
  std::vector<double> times;
  for (double t = first; t <= last + 1e-9; t += step) times.push_back(t);
  return times;
}

const std::vector<platform::ServiceStatusReport> kFullLife = {
    {ServiceReportState::start_pending, 10000},
    {ServiceReportState::running, 0},
    {ServiceReportState::stop_pending, 5000},
    {ServiceReportState::stopped, 0},
};

TEST(ServiceMain, HealthyServiceChecksEvery300SecondsAndReportsHealthEvery30) {
  ServiceLife life;
  life.script = [&life](double t) {
    if (t >= 650) life.flags.stop = true;
  };
  life.run();
  EXPECT_EQ(life.reports, kFullLife);
  EXPECT_EQ(life.authorizations, (std::vector<double>{0, 300, 600}));
  EXPECT_EQ(life.times_of("service_health"), every(30, 30, 630));
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_started", "service_stopped"}));
  EXPECT_TRUE(life.pipe_started);
}

TEST(ServiceMain, DeviceWithoutTokenIsToldOnceThenRecheckedQuietlyUntilConfigured) {
  ServiceLife life;
  life.outcomes = {"CONFIGURATION_MISSING"};
  life.script = [&life](double t) {
    if (t == 100) life.flags.configuration_applied = true;
    if (t >= 410) life.flags.stop = true;
  };
  life.run();
  EXPECT_EQ(life.times_of("service_configuration_required"), (std::vector<double>{0, 400}));
  // 30 s pace while failing; the applied configuration restores at once and moves the check 300 s out.
  EXPECT_EQ(life.authorizations, (std::vector<double>{0, 30, 60, 90, 400}));
  EXPECT_EQ(life.times_of("service_authorization_restored"), std::vector<double>{100});
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_configuration_required", "service_started",
                                                    "service_authorization_restored", "service_configuration_required",
                                                    "service_stopped"}));
}

TEST(ServiceMain, RejectionsAreToldEveryCheckAndUnavailabilityOnce) {
  ServiceLife rejected;
  rejected.outcomes = {"AUTHORIZATION_REJECTED"};
  rejected.script = [&rejected](double t) {
    if (t >= 100) rejected.flags.stop = true;
  };
  rejected.run();
  EXPECT_EQ(rejected.times_of("service_authorization_rejected"), (std::vector<double>{0, 30, 60, 90}));
  EXPECT_EQ(rejected.events.front().detail, "AUTHORIZATION_REJECTED");

  ServiceLife unavailable;
  unavailable.outcomes = {"OK", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE", "credential directory missing", "OK"};
  unavailable.script = [&unavailable](double t) {
    if (t >= 500) unavailable.flags.stop = true;
  };
  unavailable.run();
  EXPECT_EQ(unavailable.authorizations, (std::vector<double>{0, 300, 330, 360, 390}));
  EXPECT_EQ(unavailable.times_of("service_authorization_unavailable"), std::vector<double>{300});
  // Any other text is a rejection, told with the text itself.
  EXPECT_EQ(unavailable.times_of("service_authorization_rejected"), std::vector<double>{360});
  EXPECT_EQ(unavailable.times_of("service_authorization_restored"), std::vector<double>{390});
}

TEST(ServiceMain, RecheckRunsAtOnceWhileHealthyAndIsDroppedWhileFailing) {
  ServiceLife life;
  life.outcomes = {"OK", "OK", "BACKEND_UNAVAILABLE"};
  life.script = [&life](double t) {
    if (t == 50 || t == 70 || t == 85) life.flags.request_authorization_recheck();
    if (t >= 120) life.flags.stop = true;
  };
  life.run();
  // 50: at once; 70: at once (then failing); 85: dropped, the 30 s pace holds (100 after 70).
  EXPECT_EQ(life.authorizations, (std::vector<double>{0, 50, 70, 100}));
  EXPECT_EQ(life.times_of("service_authorization_unavailable"), std::vector<double>{70});
}

TEST(ServiceMain, StopDuringTheFirstAuthorizationEndsAfterRunningWithoutAnotherCheck) {
  ServiceLife life;
  life.during_authorization = [&life] { life.flags.stop = true; };
  life.run();
  EXPECT_EQ(life.reports, kFullLife);
  EXPECT_EQ(life.authorizations, std::vector<double>{0});
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_started", "service_stopped"}));
}

TEST(ServiceMain, WithoutConfigurationCallbackARejectionStopsTheService) {
  ServiceLife early(false);
  early.outcomes = {"AUTHORIZATION_REJECTED"};
  early.run();
  // Straight from START_PENDING to STOPPED: neither started nor stopped is told.
  EXPECT_EQ(early.reports, (std::vector<platform::ServiceStatusReport>{{ServiceReportState::start_pending, 10000},
                                                                       {ServiceReportState::stopped, 0}}));
  EXPECT_EQ(early.names(), std::vector<std::string>{"service_authorization_rejected"});
  EXPECT_FALSE(early.pipe_started);

  ServiceLife later(false);
  break_slot(later.slots.configuration);  // a broken slot counts as none
  later.outcomes = {"OK", "AUTHORIZATION_REJECTED"};
  later.run();
  EXPECT_EQ(later.reports, kFullLife);
  EXPECT_EQ(later.authorizations, (std::vector<double>{0, 300}));
  EXPECT_EQ(later.names(), (std::vector<std::string>{"service_started", "service_authorization_rejected",
                                                     "service_stopped"}));
}

TEST(ServiceMain, BrokenAuthorizationSlotCountsAsAuthorized) {
  ServiceLife life;
  break_slot(life.slots.authorization);
  life.script = [&life](double t) {
    if (t >= 310) life.flags.stop = true;
  };
  life.run();
  EXPECT_TRUE(life.authorizations.empty());
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_started", "service_stopped"}));
}

TEST(ServiceDispatcher, BrokenSlotsAndAMissingServiceManagerFailTheStart) {
  ServiceFlags flags;
  ServiceCallbackSlots slots;
  break_slot(slots.authorization);
  auto broken = run_service_dispatcher(flags, slots, [](std::string_view, std::string_view) {},
                                       [] { return Result<void, AgentError>(); },
                                       [](std::string_view, windows::DeviceConfigurationRequestV1&&) {
                                         return windows::DeviceConfigurationResponseV1{};
                                       });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Service authorization callback lock is poisoned");
  EXPECT_TRUE(slots.event.copy().has_value());  // the earlier slot stays filled

  ServiceCallbackSlots fresh;
  ::unsetenv("NOTIFY_SOCKET");
  auto console = run_service_dispatcher(flags, fresh, [](std::string_view, std::string_view) {},
                                        [] { return Result<void, AgentError>(); },
                                        [](std::string_view, windows::DeviceConfigurationRequestV1&&) {
                                          return windows::DeviceConfigurationResponseV1{};
                                        });
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().message, "StartServiceCtrlDispatcherW failed with Win32 1063");
}

}  // namespace
}  // namespace brenvia::service
