// Shared by the diagnostic command tests: a ready service with a stored device token, a real store in a
// temporary folder, the fake cloud on loopback and a fixed clock.
#pragma once

#include "host/diagnostic_query.hpp"

#include "agent-core/encoding.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "peers/device_configuration_test_support.hpp"
#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace brenvia::service::testing {

// 26 characters of the upper-case Crockford alphabet: the form the cloud's command ids have.
inline constexpr const char* kCommandId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline constexpr const char* kSession = "bridge-session-1";

// 2026-12-14T08:00:00.25Z
inline std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'235'200) + std::chrono::milliseconds(250));
}
inline constexpr std::int64_t kNowUnix = 1'797'235'200;

inline std::string error_code_of(const MachineControlRpcResultV1& result) {
  if (const auto* body = result.error_body()) return body->error_code;
  return std::string(machine_control_result_kind_text(result.kind()));
}

class DiagnosticCommandTest : public cloud::testing::MachineAgentTest {
 public:
  void SetUp() override {
    MachineAgentTest::SetUp();
    auto opened = storage::LocalStore::open(root_.path() / "diagnostics.sqlite3");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    flags_.ready = true;
    flags_.shipping_print = true;
    store_token("device-token-1");
  }

  DiagnosticCommandDependencies dependencies() {
    return DiagnosticCommandDependencies{flags_, windows::device_token_path(),
                                         [this]() -> Result<storage::LocalStore*, AgentError> {
                                           if (store_fails_) {
                                             return fail(AgentError::with_message(
                                                 AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                                 "local storage error: disk I/O"));
                                           }
                                           return store_.get();
                                         },
                                         endpoint_, [this] { return now_; }};
  }
  void store_token(std::string_view token) {
    ASSERT_TRUE(windows::write_protected_credential(windows::device_token_path(), bytes_of(token), "S-1-5-18"));
  }
  void remove_token() { std::filesystem::remove(windows::device_token_path()); }
  void exec(const std::string& sql) {
    auto done = storage::with_store(*store_, [&](storage::Connection& db) { return db.execute_batch(sql); });
    ASSERT_TRUE(done) << done.error().display() << " in " << sql;
  }
  // Every POST to `path` ("/machine-agent/...") is answered with this data in a success envelope.
  void accept(const std::string& path, const std::string& data) {
    reply(path, 200, cloud::testing::ok_envelope(data));
  }

  windows::testing::TempRoot root_;
  ServiceFlags flags_;
  std::unique_ptr<storage::LocalStore> store_;
  bool store_fails_ = false;
  std::chrono::system_clock::time_point now_ = fixed_now();
};

}  // namespace brenvia::service::testing
