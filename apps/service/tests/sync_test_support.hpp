// Shared by the ERP sync tests of the service: a temporary root with a real store, the flags and hints, a clock
// the test moves by hand (monotonic and wall time together), and readers of the events and the outbox.
#pragma once

#include "host/device_authorization.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_monitoring.hpp"
#include "erp_sync/sync_signals.hpp"

#include "peers/device_configuration_test_support.hpp"

#include "agent-core/encoding.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/erp_sync_outbox.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brenvia::service::testing {

using namespace std::chrono_literals;

// A clock that moves only when told: the monotonic instant and the wall time advance together.
struct ManualTime {
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  // 2026-12-13T12:00:00Z
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'797'163'200)};

  void advance(std::chrono::steady_clock::duration by) {
    monotonic += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock() {
    return [this] { return monotonic; };
  }
  std::function<std::chrono::system_clock::time_point()> wall_clock() {
    return [this] { return wall; };
  }
};

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::LocalStore::open(root.path() / "store.db");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    authorize("device-1");
  }

  StoreAccess store_access() {
    return [this]() -> Result<storage::LocalStore*, AgentError> { return store_.get(); };
  }
  storage::LocalStore& store() { return *store_; }

  void authorize(std::optional<std::string> device) {
    (void)authorization_state.with_lock([&](DeviceAuthorizationContext& c) { c.device_unique_id = device; });
  }

  void store_token(std::string_view token) {
    ASSERT_TRUE(windows::write_protected_credential(windows::device_token_path(), bytes_of(token), "S-1-5-18"));
  }

  // Every SYNC event so far, oldest first.
  std::vector<storage::DiagnosticEventRow> events() {
    storage::DiagnosticEventFilter filter;
    filter.module = "SYNC";
    auto page = storage::query_diagnostic_events(*store_, filter, 1, 50);
    EXPECT_TRUE(page);
    return page ? page->rows : std::vector<storage::DiagnosticEventRow>{};
  }
  // "STAGE/RESULT/CODE" of each event, for readable expectations.
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    for (const auto& row : events()) lines.push_back(row.stage + "/" + row.result + "/" + row.error_code.value_or("-"));
    return lines;
  }

  // The outbox rows of the device (marks them pending, as a heartbeat would).
  std::vector<storage::TakenErpObservation> outbox(std::string_view device = "device-1") {
    auto taken = storage::take_erp_observations(*store_, device);
    EXPECT_TRUE(taken);
    return taken ? *taken : std::vector<storage::TakenErpObservation>{};
  }

  windows::testing::TempRoot root;
  ServiceFlags flags;
  MachineHeartbeatHints hints{flags.changed};
  AuthorizationState authorization_state;
  ManualTime time;
  std::unique_ptr<storage::LocalStore> store_;
  SyncMonitoring monitoring{store_access(), flags.configuration_generation, authorization_state, time.wall_clock()};
};

}  // namespace brenvia::service::testing
