// The service main's reports, events and pacing, on a clock that sleeping moves forward: hours of
// service life run in milliseconds.
#include "service_host.hpp"

#include <gtest/gtest.h>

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
  ServiceLife() {
    auto& slots = service_callback_slots();
    slots.event.reset_for_test();
    slots.authorization.reset_for_test();
    slots.configuration.reset_for_test();
    auto& flags = service_flags();
    flags.stop = false;
    flags.configuration_applied = false;
    flags.recheck = false;
    slots.event.store([this](std::string_view event, std::string_view detail) {
      events.push_back({seconds(), std::string(event), std::string(detail)});
    });
    slots.authorization.store([this]() -> Result<void, std::string> {
      authorizations.push_back(seconds());
      std::string outcome = "OK";
      if (!outcomes.empty()) {
        outcome = outcomes.front();
        if (outcomes.size() > 1) outcomes.pop_front();
      }
      if (during_authorization) during_authorization();
      if (outcome == "OK") return {};
      return fail(outcome);
    });
    slots.configuration.store([](std::string_view, windows::DeviceConfigurationRequestV1&&) {
      return windows::DeviceConfigurationResponseV1{};
    });
  }

  // Runs the service main until the script stops it (or `limit` of fake time passes).
  void run(std::chrono::seconds limit = 3600s) {
    ServiceMainEnvironment environment;
    environment.report = [this](const platform::ServiceStatusReport& report) { reports.push_back(report); };
    environment.now = [this] { return now_; };
    environment.sleep = [this, limit](std::chrono::milliseconds duration) {
      now_ += duration;
      if (script) script(seconds());
      if (now_ - start_ >= limit) service_flags().stop = true;
    };
    environment.start_configuration_pipe = [this](const ConfigurationCallback&) { pipe_started = true; };
    service_main(environment);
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
  std::function<void(double)> script;  // called after every sleep with the time
  std::vector<platform::ServiceStatusReport> reports;
  std::vector<Event> events;
  std::vector<double> authorizations;
  bool pipe_started = false;

 private:
  Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
};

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
  life.script = [](double t) {
    if (t >= 650) service_flags().stop = true;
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
  life.script = [](double t) {
    if (t == 100) service_flags().configuration_applied = true;
    if (t >= 410) service_flags().stop = true;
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
  rejected.script = [](double t) {
    if (t >= 100) service_flags().stop = true;
  };
  rejected.run();
  EXPECT_EQ(rejected.times_of("service_authorization_rejected"), (std::vector<double>{0, 30, 60, 90}));
  EXPECT_EQ(rejected.events.front().detail, "AUTHORIZATION_REJECTED");

  ServiceLife unavailable;
  unavailable.outcomes = {"OK", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE", "credential directory missing", "OK"};
  unavailable.script = [](double t) {
    if (t >= 500) service_flags().stop = true;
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
  life.script = [](double t) {
    if (t == 50 || t == 70 || t == 85) request_authorization_recheck();
    if (t >= 120) service_flags().stop = true;
  };
  life.run();
  // 50: at once; 70: at once (then failing); 85: dropped, the 30 s pace holds (100 after 70).
  EXPECT_EQ(life.authorizations, (std::vector<double>{0, 50, 70, 100}));
  EXPECT_EQ(life.times_of("service_authorization_unavailable"), std::vector<double>{70});
}

TEST(ServiceMain, StopDuringTheFirstAuthorizationEndsAfterRunningWithoutAnotherCheck) {
  ServiceLife life;
  life.during_authorization = [] { service_flags().stop = true; };
  life.run();
  EXPECT_EQ(life.reports, kFullLife);
  EXPECT_EQ(life.authorizations, std::vector<double>{0});
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_started", "service_stopped"}));
}

TEST(ServiceMain, WithoutConfigurationCallbackARejectionStopsTheService) {
  ServiceLife early;
  service_callback_slots().configuration.reset_for_test();
  early.outcomes = {"AUTHORIZATION_REJECTED"};
  early.run();
  // Straight from START_PENDING to STOPPED: neither started nor stopped is told.
  EXPECT_EQ(early.reports, (std::vector<platform::ServiceStatusReport>{{ServiceReportState::start_pending, 10000},
                                                                       {ServiceReportState::stopped, 0}}));
  EXPECT_EQ(early.names(), std::vector<std::string>{"service_authorization_rejected"});
  EXPECT_FALSE(early.pipe_started);

  ServiceLife later;
  service_callback_slots().configuration.mark_broken_for_test();  // a broken slot counts as none
  later.outcomes = {"OK", "AUTHORIZATION_REJECTED"};
  later.run();
  EXPECT_EQ(later.reports, kFullLife);
  EXPECT_EQ(later.authorizations, (std::vector<double>{0, 300}));
  EXPECT_EQ(later.names(), (std::vector<std::string>{"service_started", "service_authorization_rejected",
                                                     "service_stopped"}));
}

TEST(ServiceMain, BrokenAuthorizationSlotCountsAsAuthorized) {
  ServiceLife life;
  service_callback_slots().authorization.mark_broken_for_test();
  life.script = [](double t) {
    if (t >= 310) service_flags().stop = true;
  };
  life.run();
  EXPECT_TRUE(life.authorizations.empty());
  EXPECT_EQ(life.names(), (std::vector<std::string>{"service_started", "service_stopped"}));
}

TEST(ServiceDispatcher, BrokenSlotsAndAMissingServiceManagerFailTheStart) {
  ServiceLife life;  // resets the slots
  auto& slots = service_callback_slots();
  slots.authorization.mark_broken_for_test();
  auto broken = run_service_dispatcher([](std::string_view, std::string_view) {}, [] { return Result<void, std::string>(); },
                                       [](std::string_view, windows::DeviceConfigurationRequestV1&&) {
                                         return windows::DeviceConfigurationResponseV1{};
                                       });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Service authorization callback lock is poisoned");
  EXPECT_TRUE(slots.event.copy().has_value());  // the earlier slot stays filled

  slots.authorization.reset_for_test();
  ::unsetenv("NOTIFY_SOCKET");
  auto console = run_service_dispatcher([](std::string_view, std::string_view) {}, [] { return Result<void, std::string>(); },
                                        [](std::string_view, windows::DeviceConfigurationRequestV1&&) {
                                          return windows::DeviceConfigurationResponseV1{};
                                        });
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error(), "StartServiceCtrlDispatcherW failed with Win32 1063");
}

}  // namespace
}  // namespace brenvia::service
