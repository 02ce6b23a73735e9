// The machine-control request executor, its typed operations and the control pipe's callbacks, against the fake
// cloud on loopback and a real store in a temporary folder.
#include "machine_control_test_support.hpp"

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_control.hpp"

#include "agent-core/encoding.hpp"
#include "agent-storage/print_recovery.hpp"
#include "peers/print_recovery_fixtures.hpp"
#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using testing::MachineControlRig;
using testing::outcome_of;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using Kind = MachineControlRpcOperationKind;
using Phase = PrintAttemptRecoveryPhaseV1;
namespace mc = machine_control;

constexpr const char* kSession = "bridge-session-1";
// Crockford base 32: the form of the cloud's command ids.
constexpr const char* kCommandId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kErpTestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kStagingTestId = "01HZX3Q4W5E6R7T8Y9U0IOPASD";
constexpr const char* kAttempt = "attempt-0000000001";

const std::string kHeartbeatPath = "/api/v1/machine-agent/heartbeat";
const std::string kClaimPath = "/api/v1/machine-agent/commands/claim";
const std::string kAuthorizationPath = "/api/v1/middleware-devices/authorization";
const std::string kHeartbeatReply =
    R"({"serverTime":"2026-12-14T07:00:00Z","heartbeatIntervalSeconds":15,"onlineWindowSeconds":45})";

PrintAttemptRecoveryRecordV1 journal_record(std::string attempt_id = kAttempt) {
  return test_peers::begin_pending_print_recovery(std::move(attempt_id));
}

// One well-formed operation of each kind.
MachineControlRpcOperationV1 sample_operation(Kind kind) {
  const std::string s = kSession;
  switch (kind) {
    case Kind::BACKGROUND_STATUS: return mc::BackgroundStatus{s};
    case Kind::REQUEST_MAINTENANCE: return mc::RequestMaintenance{s};
    case Kind::CANCEL_MAINTENANCE: return mc::CancelMaintenance{s};
    case Kind::ANSWER_PRINT_CHECK: return mc::AnswerPrintCheck{s, kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED};
    case Kind::HEARTBEAT: {
      MiddlewareDeviceHeartbeatInV1 heartbeat;
      heartbeat.bridge_session_id = s;
      heartbeat.bridge_version = "1.0.0";
      heartbeat.printer_inventory_sha256 = std::string(64, '0');
      return heartbeat;
    }
    case Kind::CLAIM: return MiddlewareDeviceCommandClaimInV1{s, 1};
    case Kind::MANUAL_SYNC: return mc::ManualSync{s, std::nullopt};
    case Kind::TEST_ERP_CONNECTION: return mc::TestErpConnection{s, kErpTestId};
    case Kind::TEST_ERP_STAGING_CONNECTION: return mc::TestErpStagingConnection{s, kStagingTestId};
    case Kind::PREVIEW_ERP_SOURCE: return mc::PreviewErpSource{s, ErpSourceKeyV1::productInfo, std::nullopt};
    case Kind::READ_DIAGNOSTICS_AND_UPLOAD: return mc::ReadDiagnosticsAndUpload{s, kCommandId, {{}, 1, 10}};
    case Kind::GENERATE_DIAGNOSTIC_PACKAGE_AND_UPLOAD: return mc::GenerateDiagnosticPackageAndUpload{s, kCommandId, {}};
    case Kind::ACK: {
      MiddlewareDeviceCommandAckInV1 ack;
      ack.bridge_session_id = s;
      return CommandAckOperationBody{kCommandId, ack};
    }
    case Kind::PUBLISH_PRINTER_INVENTORY: return PrinterInventoryUploadV1{s, {}};
    case Kind::READ_PRINT_PROFILE_REVISION: return PrintProfileRevisionRequest{s, kCommandId, 7};
    case Kind::READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT: return mc::ReadLabelPdfPreviewSourceSnapshot{s, kCommandId};
    case Kind::BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF: return mc::BeginLabelPdfPreviewSourcePdf{s, kCommandId};
    case Kind::READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK:
      return mc::ReadLabelPdfPreviewSourcePdfChunk{s, kCommandId, "transfer-1", 0};
    case Kind::RENEW_LABEL_PDF_PREVIEW_LEASE: return mc::RenewLabelPdfPreviewLease{s, kCommandId};
    case Kind::BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD: return mc::BeginLabelPdfPreviewArtifactUpload{s, kCommandId, {}, {}};
    case Kind::WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK:
      return mc::WriteLabelPdfPreviewArtifactChunk{s, kCommandId, "transfer-1", 0};
    case Kind::COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD:
      return mc::CompleteLabelPdfPreviewArtifactUpload{s, kCommandId, "transfer-1"};
    case Kind::GET_PRINT_ATTEMPT_RECOVERY: return mc::GetPrintAttemptRecovery{s, kAttempt};
    case Kind::LIST_INCOMPLETE_PRINT_ATTEMPT_RECOVERIES: return mc::ListIncompletePrintAttemptRecoveries{s};
    case Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS: return mc::HasIncompletePrintAttempts{s};
    case Kind::CREATE_PRINT_ATTEMPT_RECOVERY: return mc::CreatePrintAttemptRecovery{s, journal_record()};
    case Kind::TRANSITION_PRINT_ATTEMPT_RECOVERY: {
      auto moved = journal_record();
      moved.phase = Phase::READY_TO_SUBMIT;
      return mc::TransitionPrintAttemptRecovery{s, Phase::BEGIN_PENDING, moved};
    }
    case Kind::SHIPPING: return ShippingRpcOperationV1{shipping_operation::GetShipment{s, "shipment-1"}};
  }
  return mc::BackgroundStatus{s};
}

Kind kind_at(std::size_t index) { return static_cast<Kind>(index); }

class MachineControlTest : public cloud::testing::MachineAgentTest {
 protected:
  void SetUp() override {
    MachineAgentTest::SetUp();
    rig_ = std::make_unique<MachineControlRig>(endpoint_);
  }
  void TearDown() override { rig_.reset(); }

  MachineControlRig& rig() { return *rig_; }
  std::string run(Kind kind) { return outcome_of(rig().execute(sample_operation(kind))); }

  std::unique_ptr<MachineControlRig> rig_;
};

// ---- gates ----

TEST_F(MachineControlTest, GatesAnswerEveryKindBeforeTheTokenIsRead) {
  // Without a credential file, an answer other than CONFIGURATION_MISSING shows that the token was never read.
  rig().remove_token();
  const std::string missing = "ERROR:CONFIGURATION_MISSING";
  const std::string refused = "ERROR:AUTHORIZATION_REJECTED";
  const std::string invalid = "ERROR:INVALID_SERVER_RESPONSE";
  struct Row {
    std::string no_capability;
    std::string erp_sync_only;
    std::string shipping_print;
  };
  // Kinds in index order; the ready flag is set in all three columns.
  const std::array<Row, kMachineControlRpcOperationKindCount> rows = {{
      {refused, missing, missing},  // BACKGROUND_STATUS: the token is read before the executor refuses it
      {refused, missing, missing},
      {refused, missing, missing},
      {refused, missing, missing},
      {refused, missing, missing},  // HEARTBEAT
      {refused, missing, missing},  // CLAIM
      {missing, missing, missing},  // MANUAL_SYNC: no capability gate, its own token read
      {missing, missing, missing},  // TEST_ERP_CONNECTION
      {missing, missing, missing},  // TEST_ERP_STAGING_CONNECTION
      {missing, missing, missing},  // PREVIEW_ERP_SOURCE
      {refused, missing, missing},  // READ_DIAGNOSTICS: the diagnostics command's own gates
      {refused, missing, missing},  // GENERATE_DIAGNOSTIC_PACKAGE
      {refused, missing, missing},  // ACK
      {refused, refused, missing},  // PUBLISH_PRINTER_INVENTORY
      {refused, refused, missing},
      {refused, refused, missing},
      {refused, refused, missing},  // BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF: token read, then refused
      {refused, refused, missing},
      {refused, refused, missing},
      {refused, refused, missing},
      {refused, refused, missing},
      {refused, refused, missing},
      {refused, refused, "PRINT_ATTEMPT_RECOVERY"},  // the journal needs no token
      {refused, refused, "PRINT_ATTEMPT_RECOVERIES"},
      {refused, "INCOMPLETE_PRINT_ATTEMPTS", "INCOMPLETE_PRINT_ATTEMPTS"},
      {refused, refused, "PRINT_RECOVERY_ACCEPTED"},
      {refused, refused, "PRINT_RECOVERY_ACCEPTED"},  // moves the row the row above created
      {refused, refused, missing},                   // SHIPPING
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Kind kind = kind_at(i);
    SCOPED_TRACE(std::string(machine_control_operation_kind_text(kind)));

    rig().flags.ready = false;
    rig().flags.shipping_print = true;
    EXPECT_EQ(run(kind), invalid) << "ready clear";
    rig().flags.ready = true;

    rig().flags.shipping_print = false;
    EXPECT_EQ(run(kind), rows[i].no_capability) << "no capability";
    rig().flags.erp_sync = true;
    EXPECT_EQ(run(kind), rows[i].erp_sync_only) << "ERP_SYNC only";
    rig().flags.erp_sync = false;
    rig().flags.shipping_print = true;
    EXPECT_EQ(run(kind), rows[i].shipping_print) << "SHIPPING_PRINT";
    ASSERT_TRUE(storage::get_print_recovery(rig().store(), kAttempt));  // the store stays usable
    if (kind == Kind::CREATE_PRINT_ATTEMPT_RECOVERY) {
      ASSERT_TRUE(storage::get_print_recovery(rig().store(), kAttempt).value().has_value());
    }
  }
  expect_nothing_sent();
  EXPECT_EQ(rig().manual_sync.take(), std::nullopt);
}

TEST_F(MachineControlTest, WithTheTokenTheExecutorRefusesWhatItDoesNotServe) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kHeartbeatPath, 200, ok_envelope(kHeartbeatReply))}));
  const std::map<Kind, std::string> expected = {
      {Kind::BACKGROUND_STATUS, "ERROR:AUTHORIZATION_REJECTED"},
      {Kind::REQUEST_MAINTENANCE, "ERROR:AUTHORIZATION_REJECTED"},
      {Kind::CANCEL_MAINTENANCE, "ERROR:AUTHORIZATION_REJECTED"},
      {Kind::ANSWER_PRINT_CHECK, "ERROR:AUTHORIZATION_REJECTED"},
      {Kind::BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF, "ERROR:INVALID_SERVER_RESPONSE"},
      {Kind::READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK, "ERROR:INVALID_SERVER_RESPONSE"},
      {Kind::BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD, "ERROR:INVALID_SERVER_RESPONSE"},
      {Kind::WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK, "ERROR:INVALID_SERVER_RESPONSE"},
      {Kind::COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD, "ERROR:INVALID_SERVER_RESPONSE"},
  };
  for (const auto& [kind, outcome] : expected) {
    EXPECT_EQ(run(kind), outcome) << machine_control_operation_kind_text(kind);
  }
  expect_nothing_sent();

  EXPECT_EQ(run(Kind::HEARTBEAT), "HEARTBEAT");
  const auto sent = only_request();
  EXPECT_TRUE(cloud::testing::has_header(sent, "Authorization: Bearer machine-device-token")) << sent.head;
}

TEST_F(MachineControlTest, TokenThatIsNotUtf8IsRejectedWithoutACloudCall) {
  const std::array<std::uint8_t, 4> bytes = {'t', 0xff, 0xfe, 'k'};
  rig().store_token_bytes(bytes);
  EXPECT_EQ(run(Kind::HEARTBEAT), "ERROR:AUTHORIZATION_REJECTED");
  EXPECT_EQ(run(Kind::MANUAL_SYNC), "ERROR:AUTHORIZATION_REJECTED");
  expect_nothing_sent();
}

TEST_F(MachineControlTest, ClaimReachesTheCloudOnlyForOneCommand) {
  ASSERT_TRUE(cloud().set_replies(
      {FakeReply::json("POST", kClaimPath, 200, ok_envelope(R"({"items":[],"serverTime":"2026-12-14T07:00:01Z"})"))}));
  for (const std::uint8_t count : {0, 2, 255}) {
    EXPECT_EQ(outcome_of(rig().execute(MiddlewareDeviceCommandClaimInV1{kSession, count})),
              "ERROR:INVALID_SERVER_RESPONSE")
        << int{count};
  }
  expect_nothing_sent();
  const auto claimed = rig().execute(MiddlewareDeviceCommandClaimInV1{kSession, 1});
  ASSERT_EQ(outcome_of(claimed), "CLAIM");
  EXPECT_EQ(claimed.result.body_if<MiddlewareDeviceCommandClaimOutV1>()->server_time, "2026-12-14T07:00:01Z");
  EXPECT_EQ(only_request().body, R"({"bridgeSessionId":"bridge-session-1","maxCount":1})");
}

TEST_F(MachineControlTest, CloudFailureBecomesTheErrorCode) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kHeartbeatPath, 409, "{}")}));
  EXPECT_EQ(run(Kind::HEARTBEAT), "ERROR:COMMAND_CONFLICT");
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kHeartbeatPath, 401, "{}")}));
  EXPECT_EQ(run(Kind::HEARTBEAT), "ERROR:AUTHORIZATION_REJECTED");
}

// ---- manual sync ----

std::string authorization_body(const std::string& capabilities) {
  return ok_envelope(
      R"({"organizationUniqueId":"ORG-1","organizationName":"仁和","externalDatabaseSourceUniqueId":"SRC-1",)"
      R"("boundUserUniqueId":"U-1","boundUserAccount":"ops","boundUserRole":"ADMIN","deviceUniqueId":"DEV-1",)"
      R"("clientId":"client-1","deviceName":"前台","capabilities":)" +
      capabilities + R"(,"status":"NORMAL"})");
}

TEST_F(MachineControlTest, ManualSyncFillsTheIdleSlotOnce) {
  ASSERT_TRUE(cloud().set_replies(
      {FakeReply::json("GET", kAuthorizationPath, 200, authorization_body(R"(["ERP_SYNC"])"))}));
  rig().flags.shipping_print = false;
  EXPECT_EQ(run(Kind::MANUAL_SYNC), "MANUAL_SYNC_ACCEPTED");
  EXPECT_TRUE(rig().flags.erp_sync.load());
  EXPECT_EQ(run(Kind::MANUAL_SYNC), "ERROR:COMMAND_CONFLICT");
  EXPECT_EQ(rig().manual_sync.take(), ManualSyncRequest{std::nullopt});

  EXPECT_EQ(outcome_of(rig().execute(mc::ManualSync{kSession, ErpSourceKeyV1::erpCustomer})), "MANUAL_SYNC_ACCEPTED");
  EXPECT_EQ(rig().manual_sync.take(), ManualSyncRequest{static_cast<std::uint8_t>(ErpSourceKeyV1::erpCustomer)});
  EXPECT_EQ(requests().size(), 3u);  // one authorization check per request, the refused one included
}

TEST_F(MachineControlTest, ManualSyncRefusedByTheAuthorizationLeavesSlotAndFlag) {
  ASSERT_TRUE(cloud().set_replies(
      {FakeReply::json("GET", kAuthorizationPath, 200, authorization_body(R"(["SHIPPING_PRINT"])"))}));
  EXPECT_EQ(run(Kind::MANUAL_SYNC), "ERROR:AUTHORIZATION_REJECTED");
  EXPECT_FALSE(rig().flags.erp_sync.load());
  EXPECT_EQ(rig().manual_sync.take(), std::nullopt);

  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kAuthorizationPath, 503, "{}")}));
  const auto unavailable = rig().execute(sample_operation(Kind::MANUAL_SYNC));
  ASSERT_NE(unavailable.result.error_body(), nullptr);
  // The check's code alone.
  EXPECT_EQ(*unavailable.result.error_body(), (AgentErrorBody{"BACKEND_UNAVAILABLE", std::nullopt, std::nullopt}));
}

// ---- the connection tests' id forms ----

TEST(StagingTestId, Form) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kStagingTestId, true},
      {"01234567890123456789012345", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"01HZX3Q4W5E6R7T8Y9U0IOPAS", false},    // 25
      {"01HZX3Q4W5E6R7T8Y9U0IOPASDE", false},  // 27
      {"01hzx3Q4W5E6R7T8Y9U0IOPASD", false},   // lower case
      {"01HZX3Q4W5E6R7T8Y9U0IOPA-D", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_staging_test_id(text), valid) << text;
}

TEST_F(MachineControlTest, ConnectionTestIdsAreCheckedBeforeTheToken) {
  // With no credential file, CONFIGURATION_MISSING shows that the form check passed.
  rig().remove_token();
  struct Case {
    MachineControlRpcOperationV1 operation;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {mc::TestErpConnection{kSession, "0F8FAD5B-d9cb-469F-a165-70867728950E"}, "ERROR:CONFIGURATION_MISSING"},
      {mc::TestErpConnection{kSession, "0f8fad5bd9cb469fa16570867728950e"}, "ERROR:INVALID_SERVER_RESPONSE"},
      {mc::TestErpConnection{kSession, "0f8fad5b-d9cb-469f-a165-70867728950"}, "ERROR:INVALID_SERVER_RESPONSE"},
      {mc::TestErpConnection{" \t ", kErpTestId}, "ERROR:INVALID_SERVER_RESPONSE"},
      {mc::TestErpStagingConnection{kSession, kStagingTestId}, "ERROR:CONFIGURATION_MISSING"},
      {mc::TestErpStagingConnection{kSession, "01HZX3Q4W5E6R7T8Y9U0IOPASd"}, "ERROR:INVALID_SERVER_RESPONSE"},
      {mc::TestErpStagingConnection{"", kStagingTestId}, "ERROR:INVALID_SERVER_RESPONSE"},
      {mc::PreviewErpSource{"  ", ErpSourceKeyV1::productInfo, std::nullopt}, "ERROR:BACKEND_UNAVAILABLE"},
      {mc::PreviewErpSource{kSession, ErpSourceKeyV1::productInfo, std::nullopt}, "ERROR:CONFIGURATION_MISSING"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(rig().execute(c.operation)), c.outcome)
        << machine_control_operation_kind_text(c.operation.kind());
  }
  expect_nothing_sent();
}

// ---- the print-attempt journal ----

TEST_F(MachineControlTest, JournalOperationsWorkOnTheStore) {
  const ExecutorPrintRecoveryJournal journal(rig().dependencies(), kSession);
  EXPECT_EQ(journal.get(kAttempt).value(), std::nullopt);
  EXPECT_EQ(outcome_of(rig().execute(sample_operation(Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS))),
            "INCOMPLETE_PRINT_ATTEMPTS");
  EXPECT_FALSE(*rig().execute(sample_operation(Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS)).result.body_if<bool>());

  ASSERT_TRUE(journal.create(journal_record()));
  EXPECT_EQ(journal.get(kAttempt).value(), journal_record());
  EXPECT_EQ(journal.list_incomplete().value(), std::vector<PrintAttemptRecoveryRecordV1>{journal_record()});
  EXPECT_TRUE(*rig().execute(sample_operation(Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS)).result.body_if<bool>());

  auto ready = journal_record();
  ready.phase = Phase::READY_TO_SUBMIT;
  ready.updated_at_unix = 1001;
  ASSERT_TRUE(journal.transition(Phase::BEGIN_PENDING, ready));
  EXPECT_EQ(journal.get(kAttempt).value(), ready);
  // The store's own refusals come back with their code.
  EXPECT_EQ(journal.transition(Phase::BEGIN_PENDING, ready).error(), AgentError::of(AgentErrorCode::COMMAND_CONFLICT));
  EXPECT_EQ(journal.get(std::string(15, 'a')).error(), AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  expect_nothing_sent();
}

// The recovery pass pages the journal: a backlog beyond the whole list's limit of 16 is still read, in order.
TEST_F(MachineControlTest, JournalPagesPastTheListsLimit) {
  const ExecutorPrintRecoveryJournal journal(rig().dependencies(), kSession);
  std::vector<std::string> created;
  for (int i = 0; i < 20; ++i) {
    auto record = journal_record();
    record.attempt_id = "attempt-00000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_TRUE(journal.create(record));
    created.push_back(record.attempt_id);
  }
  EXPECT_FALSE(journal.list_incomplete());  // the whole list refuses 17 or more
  std::vector<std::string> read;
  std::optional<shipping::IncompleteAttemptPosition> after;
  for (int page = 0; page < 3; ++page) {
    auto rows = journal.list_incomplete_after(after);
    ASSERT_TRUE(rows);
    EXPECT_LE(rows->size(), shipping::kIncompleteAttemptPageSize);
    if (rows->empty()) break;
    for (const auto& row : *rows) read.push_back(row.attempt_id);
    after = shipping::IncompleteAttemptPosition{rows->back().updated_at_unix, rows->back().attempt_id};
  }
  EXPECT_EQ(read, created);
  rig().store_fails = true;
  EXPECT_EQ(journal.list_incomplete_after(std::nullopt).error(),
            AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
}

// The recovery pass reads pages from the store directly; the executor's gates hold for them all the same.
TEST_F(MachineControlTest, JournalPageReadHasTheGatesOfTheWholeList) {
  const ExecutorPrintRecoveryJournal journal(rig().dependencies(), kSession);
  rig().flags.ready = true;
  rig().flags.shipping_print = true;
  ASSERT_TRUE(journal.create(journal_record()));
  const struct {
    bool ready, erp_sync, shipping_print;
    std::optional<AgentErrorCode> refused;
  } cases[] = {
      {false, false, true, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {true, false, false, AgentErrorCode::AUTHORIZATION_REJECTED},
      {true, true, false, AgentErrorCode::AUTHORIZATION_REJECTED},
      {true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ready << c.erp_sync << c.shipping_print);
    rig().flags.ready = c.ready;
    rig().flags.erp_sync = c.erp_sync;
    rig().flags.shipping_print = c.shipping_print;
    auto page = journal.list_incomplete_after(std::nullopt);
    auto whole = journal.list_incomplete();
    if (c.refused) {
      ASSERT_FALSE(page);
      ASSERT_FALSE(whole);
      EXPECT_EQ(page.error(), AgentError::of(*c.refused));
      EXPECT_EQ(whole.error(), AgentError::of(*c.refused));
    } else {
      ASSERT_TRUE(page);
      EXPECT_EQ(*page, std::vector<PrintAttemptRecoveryRecordV1>{journal_record()});
      ASSERT_TRUE(whole);
      EXPECT_EQ(*page, *whole);
    }
  }
}

TEST_F(MachineControlTest, JournalWithoutAStore) {
  rig().store_fails = true;
  const ExecutorPrintRecoveryJournal journal(rig().dependencies(), kSession);
  // The opening failure's text stays inside.
  EXPECT_EQ(journal.get(kAttempt).error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  EXPECT_EQ(journal.list_incomplete().error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  EXPECT_EQ(outcome_of(rig().execute(sample_operation(Kind::HAS_INCOMPLETE_PRINT_ATTEMPTS))),
            "ERROR:LOCAL_CONFIGURATION_FAILED");
  // A blank session is refused before the store is looked at.
  EXPECT_EQ(outcome_of(rig().execute(mc::HasIncompletePrintAttempts{" "})), "ERROR:INVALID_SERVER_RESPONSE");
}

// ---- the control pipe ----

TEST_F(MachineControlTest, ControlRequestsOnlyForTheConfiguringUser) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded;
    bool record_fails;
    std::string client;
    std::uint16_t protocol;
    Kind kind;
    const char* outcome;
  };
  const std::string sid(testing::kConfiguringSid);
  const std::vector<Case> cases = {
      {"the configuring user", sid, false, sid, 1, Kind::BACKGROUND_STATUS, "BACKGROUND_STATUS"},
      {"another user", sid, false, "S-1-22-1-1001", 1, Kind::BACKGROUND_STATUS, "ERROR:AUTHORIZATION_REJECTED"},
      {"SID in other case", "S-1-22-1-ABC", false, "s-1-22-1-abc", 1, Kind::BACKGROUND_STATUS,
       "ERROR:AUTHORIZATION_REJECTED"},
      {"nobody configured", std::nullopt, false, sid, 1, Kind::BACKGROUND_STATUS, "ERROR:AUTHORIZATION_REJECTED"},
      {"record unreadable", sid, true, sid, 1, Kind::BACKGROUND_STATUS, "ERROR:LOCAL_CONFIGURATION_FAILED"},
      {"protocol 2", sid, false, sid, 2, Kind::BACKGROUND_STATUS, "ERROR:AUTHORIZATION_REJECTED"},
      {"not a pipe operation", sid, false, sid, 1, Kind::HEARTBEAT, "ERROR:AUTHORIZATION_REJECTED"},
      {"journal read", sid, false, sid, 1, Kind::GET_PRINT_ATTEMPT_RECOVERY, "ERROR:AUTHORIZATION_REJECTED"},
      {"maintenance", sid, false, sid, 1, Kind::REQUEST_MAINTENANCE, "BACKGROUND_STATUS"},
      {"answer", sid, false, sid, 1, Kind::ANSWER_PRINT_CHECK, "BACKGROUND_STATUS"},
  };
  for (const auto& c : cases) {
    rig().configuring_user = c.recorded;
    rig().configuring_user_fails = c.record_fails;
    const auto response = handle_control_request(rig().dependencies(), c.client,
                                                  MachineControlRpcRequestV1{c.protocol, sample_operation(c.kind)});
    EXPECT_EQ(response.protocol_version, 1);
    EXPECT_EQ(outcome_of(response), c.outcome) << c.what;
  }
  expect_nothing_sent();
}

TEST_F(MachineControlTest, ControlRequestsActOnTheWorkerStatus) {
  const std::string sid(testing::kConfiguringSid);
  auto send = [&](MachineControlRpcOperationV1 operation) {
    auto response = handle_control_request(rig().dependencies(), sid, MachineControlRpcRequestV1{1, std::move(operation)});
    const auto* status = response.result.body_if<ServiceBackgroundStatusV1>();
    EXPECT_NE(status, nullptr);
    return status ? *status : ServiceBackgroundStatusV1{};
  };
  EXPECT_TRUE(send(mc::RequestMaintenance{"updater"}).maintenance_pending);
  EXPECT_FALSE(send(mc::CancelMaintenance{"updater"}).maintenance_pending);

  ShippingPrintCheckV1 check;
  check.attempt_id = kAttempt;
  check.waybill_no = "SF100";
  rig().worker_status().record_print_check_refresh(std::vector<ShippingPrintCheckV1>{check});
  const auto answered = send(mc::AnswerPrintCheck{kSession, kAttempt, PrintCheckOutcomeV1::NOT_OUTPUT});
  EXPECT_EQ(answered.print_check_notice,
            (PrintCheckNoticeV1{kAttempt, "SF100", PrintCheckAnswerStateV1::SUBMITTING, PrintCheckOutcomeV1::NOT_OUTPUT}));
  // Neither a second answer for it nor one for an attempt that is not listed changes anything.
  EXPECT_EQ(send(mc::AnswerPrintCheck{kSession, kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED}), answered);
  EXPECT_EQ(send(mc::AnswerPrintCheck{kSession, "attempt-0000000002", PrintCheckOutcomeV1::OUTPUT_CONFIRMED}),
            answered);
  EXPECT_EQ(rig().worker_status().take_print_check_answer(),
            (PrintCheckAnswer{kAttempt, PrintCheckOutcomeV1::NOT_OUTPUT}));
  EXPECT_EQ(rig().worker_status().take_print_check_answer(), std::nullopt);
}

TEST(RejectControlRequest, RefusesAndWipesTheChunk) {
  std::vector<std::uint8_t> chunk = {'%', 'P', 'D', 'F', '-', 1, 2, 3};
  const auto response = reject_control_request(
      "S-1-22-1-1000",
      MachineControlRpcRequestV1{1, mc::WriteLabelPdfPreviewArtifactChunk{kSession, kCommandId, "transfer-1", 0}},
      chunk);
  EXPECT_EQ(outcome_of(response), "ERROR:AUTHORIZATION_REJECTED");
  EXPECT_EQ(chunk, std::vector<std::uint8_t>(8, 0));
}

// ---- typed operations ----

TEST(ExecuteAndClassify, ErrorCodeTexts) {
  const std::vector<std::pair<std::string, AgentErrorCode>> cases = {
      {"CONFIGURATION_MISSING", AgentErrorCode::CONFIGURATION_MISSING},
      {"LABEL_TEXT_OVERFLOW", AgentErrorCode::LABEL_TEXT_OVERFLOW},
      {"COMMAND_CONFLICT", AgentErrorCode::COMMAND_CONFLICT},
      {"ERP_DATABASE_AUTHENTICATION_REJECTED", AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED},
      {"AGENT_INTERNAL_ERROR", AgentErrorCode::AGENT_INTERNAL_ERROR},
      {"label_text_overflow", AgentErrorCode::BACKEND_UNAVAILABLE},
      {"LABEL_TEXT_OVERFLOW ", AgentErrorCode::BACKEND_UNAVAILABLE},
      {"", AgentErrorCode::BACKEND_UNAVAILABLE},
      {"PRINTER_OFFLINE", AgentErrorCode::BACKEND_UNAVAILABLE},
      {"DIAGNOSTIC_QUERY_INVALID", AgentErrorCode::BACKEND_UNAVAILABLE},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(agent_error_code_of_text(text), code) << "'" << text << "'";
  // Every wire text reads back as its own code.
  for (std::uint8_t i = 0; i < kAgentErrorCodeCount; ++i) {
    const auto code = static_cast<AgentErrorCode>(i);
    EXPECT_EQ(agent_error_code_of_text(agent_error_code_text(code)), code);
  }

  AgentError expected = AgentError::of(AgentErrorCode::COMMAND_CONFLICT);
  expected.backend_code = 409;
  expected.trace_id = "trace-7";
  EXPECT_EQ(agent_error_of_body(AgentErrorBody{"COMMAND_CONFLICT", 409, "trace-7"}), expected);
}

TEST(ExecuteAndClassify, ResultOfAnotherKindIsAnInvalidAnswer) {
  using Heartbeat = MiddlewareDeviceHeartbeatOutV1;
  const auto claim = MachineControlRpcResultV1::claim(MiddlewareDeviceCommandClaimOutV1{});
  EXPECT_EQ(take_result_body<Heartbeat>(claim, MachineControlRpcResultKind::HEARTBEAT).error(),
            AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  Heartbeat reply;
  reply.heartbeat_interval_seconds = 15;
  EXPECT_EQ(take_result_body<Heartbeat>(MachineControlRpcResultV1::heartbeat(reply), MachineControlRpcResultKind::HEARTBEAT)
                .value(),
            reply);
  AgentError refused = AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED);
  refused.backend_code = 401;
  EXPECT_EQ(take_result_body<Heartbeat>(fail(refused), MachineControlRpcResultKind::HEARTBEAT).error(), refused);
}

TEST_F(MachineControlTest, TypedOperationsOverTheExecutor) {
  ExecutorMachineAgentOps ops(rig().dependencies());
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", kHeartbeatPath, 200, ok_envelope(kHeartbeatReply))}));
  auto beat = ops.send_heartbeat(std::get<MiddlewareDeviceHeartbeatInV1>(sample_operation(Kind::HEARTBEAT)));
  ASSERT_TRUE(beat) << cloud::testing::code_of(beat);
  EXPECT_EQ(beat->heartbeat_interval_seconds, 15u);

  // Ready clear: the executor's refusal for the snapshot, the direct transfer's own for the download.
  rig().flags.ready = false;
  EXPECT_EQ(ops.read_preview_source_snapshot(kSession, kCommandId).error(),
            AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  EXPECT_EQ(ops.download_preview_source_pdf(kSession, kCommandId).error(),
            AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  rig().flags.ready = true;
  rig().remove_token();
  EXPECT_EQ(ops.download_preview_source_pdf(kSession, kCommandId).error(),
            AgentError::of(AgentErrorCode::CONFIGURATION_MISSING));
  rig().flags.shipping_print = false;
  rig().flags.erp_sync = true;
  EXPECT_EQ(ops.upload_preview_pdf(kCommandId, {}, {}).error(), AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(MachineControlTest, LeaseCountsOnlyForTheSameCommandWithBothTimes) {
  const std::string lease_path = std::string("/api/v1/machine-agent/commands/") + kCommandId + "/preview-lease";
  const ExecutorMachineAgentOps ops(rig().dependencies());
  auto lease_reply = [&](const std::string& command, const std::string& lease, const std::string& hard) {
    return ok_envelope(R"({"commandId":")" + command + R"(","leaseExpiresAt":")" + lease + R"(","hardExpiresAt":")" +
                       hard + R"("})");
  };
  const std::string lower = "01arz3ndektsv4rrffq69g5fav";
  struct Case {
    std::string reply;
    bool counts;
  };
  const std::vector<Case> cases = {
      {lease_reply(kCommandId, "2026-12-14T08:05:00Z", "2026-12-14T08:30:00Z"), true},
      {lease_reply(lower, "2026-12-14T08:05:00Z", "2026-12-14T08:30:00Z"), false},
      {lease_reply(kCommandId, "", "2026-12-14T08:30:00Z"), false},
      {lease_reply(kCommandId, "2026-12-14T08:05:00Z", ""), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", lease_path, 200, c.reply)}));
    auto lease = ops.renew_preview_lease(kSession, kCommandId);
    if (c.counts) {
      ASSERT_TRUE(lease) << cloud::testing::code_of(lease);
      EXPECT_EQ(lease->command_id, kCommandId);
    } else {
      EXPECT_EQ(cloud::testing::code_of(lease), "INVALID_SERVER_RESPONSE") << c.reply;
    }
  }
  EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(MachineControlTest, DiagnosticsAreHandedToTheirCommands) {
  const std::string queries = std::string("/api/v1/machine-agent/diagnostic-queries/") + kCommandId + "/result";
  const std::string failures = std::string("/api/v1/machine-agent/diagnostic-packages/") + kCommandId + "/failure";
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", queries, 200,
                      ok_envelope(std::string(R"({"commandId":")") + kCommandId +
                                  R"(","status":"APPLIED","expiresAt":"2026-12-15T08:00:00Z"})")),
      FakeReply::json("POST", failures, 200,
                      ok_envelope(std::string(R"({"errorCode":"X","commandId":")") + kCommandId +
                                  R"(","status":"REJECTED"})")),
  }));
  const ExecutorMachineAgentOps ops(rig().dependencies());
  ASSERT_TRUE(ops.read_diagnostics(kSession, kCommandId, {{}, 1, 10}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request_line, "POST " + queries + " HTTP/1.1");
  EXPECT_NE(sent[0].body.find(R"("bridgeSessionId":"bridge-session-1")"), std::string::npos) << sent[0].body;

  // A package the service refuses to build is reported, and that still completes the command.
  rig().store_fails = true;
  ASSERT_TRUE(cloud().clear_log());
  EXPECT_TRUE(ops.generate_diagnostic_package(kSession, kCommandId));
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"bridgeSessionId":"bridge-session-1","errorCode":"DIAGNOSTIC_STORAGE_UNAVAILABLE"})");
}

}  // namespace
}  // namespace brenvia::service
