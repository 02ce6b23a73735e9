/*
 * Drives execute_claimed_command, which turns one claimed device command into the acknowledgement
 * sent back, through a table of rows. Each row gets a fresh Rig, an active run, an optional setup
 * and a command read by the real claim reader. The test then compares a one-line summary of the
 * acknowledgement and the grouped trace of handler, host and ops calls. Further tests follow the
 * active run through start and stop, pin what the default wiring answers for printing kinds, and
 * check how an ERP source preview is cut to fit the acknowledgement. The last tests pin the code
 * maps and the run id form.
 */
#include "machine_control/command_execution.hpp"

#include "claimed_command_test_support.hpp"
#include "machine_control/machine_agent_cycle.hpp"
#include "machine_control_test_support.hpp"

#include "agent-json/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::service::testing {
namespace {

using Kind = MiddlewareDeviceCommandKind;
using Code = AgentErrorCode;

// The session the state is built with; every acknowledgement and every session the recording ops
// saw must equal it.
constexpr std::string_view kSession = "bridge-session-1";
// Accepted as testId by the ERP connection test, which refuses the staging id below.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Accepted as testId by the staging connection test, which refuses the same id spelled in lower
// case.
constexpr std::string_view kStagingId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Builds an AgentError whose message and printer issues matter downstream: stage and profile texts
// in the message choose mapped codes, and each issue is echoed in the acknowledgement as
// issue=<queue>.
AgentError error_of(Code code, std::optional<std::string> message = std::nullopt,
                    std::vector<PrinterQueueIssueV1> issues = {}) {
  AgentError error = AgentError::of(code);
  error.message = std::move(message);
  error.printer_issues = std::move(issues);
  return error;
}

// Only the id is filled, since summary prints nothing else of an artifact.
LabelPdfPreviewArtifactV1 artifact(std::string id) {
  LabelPdfPreviewArtifactV1 value;
  value.artifact_id = std::move(id);
  return value;
}

// The printing handlers, each answering what the test sets and writing one trace line per call.
struct FakeHandlers final : LabelPreviewHandler, TestPrintHandler, TestOrderHandler, ShipmentHandler, RecoveryHandler {
  Result<LabelPdfPreviewArtifactV1, AgentError> preview_answer = artifact("A1");
  Result<std::string, AgentError> job_answer = std::string("job-42");
  Result<void, AgentError> test_batch_answer{};
  Result<void, AgentError> test_order_answer{};
  Result<void, AgentError> start_check_answer{};
  Result<void, AgentError> shipments_answer{};
  Result<void, AgentError> reprint_answer{};
  Result<void, AgentError> recovery_answer{};
  // Mutable because the handler methods are const overrides.
  mutable std::vector<std::string> trace;

  Result<LabelPdfPreviewArtifactV1, AgentError> run_label_preview_command(const MachineAgentOps&, std::string_view,
                                                                          std::string_view command_id,
                                                                          const LabelPdfPreviewCommandV2&) const override {
    trace.push_back("preview " + std::string(command_id));
    return preview_answer;
  }
  Result<std::string, AgentError> run_test_print_command(const MachineAgentOps&, std::string_view,
                                                         std::string_view command_id,
                                                         const TestPrintPayload&) const override {
    trace.push_back("test_print " + std::string(command_id));
    return job_answer;
  }
  Result<void, AgentError> run_test_batch(const MachineAgentOps&, std::string_view, std::string_view command_id,
                                          const TestBatchPayload&) const override {
    trace.push_back("test_batch " + std::string(command_id));
    return test_batch_answer;
  }
  Result<void, AgentError> process_test_order_command(const MachineAgentOps&, std::string_view,
                                                      std::string_view request_id,
                                                      const ProcessTestOrderPayload&) const override {
    // The request id, not the command id, goes into the trace; claim_item_json makes it "Q-" plus
    // the command id, hence "test_order Q-C1" in the rows.
    trace.push_back("test_order " + std::string(request_id));
    return test_order_answer;
  }
  // No command reaches this check, so its trace line carries no id.
  Result<void, AgentError> check_auto_start_targets() const override {
    trace.push_back("start_check");
    return start_check_answer;
  }
  Result<void, AgentError> process_shipments_command(const MachineAgentOps&, std::string_view,
                                                     std::string_view command_id,
                                                     const ProcessShipmentPayload&) const override {
    trace.push_back("shipments " + std::string(command_id));
    return shipments_answer;
  }
  Result<void, AgentError> reprint_parcel_command(const MachineAgentOps&, std::string_view, std::string_view command_id,
                                                  const ReprintParcelPayload&) const override {
    trace.push_back("reprint " + std::string(command_id));
    return reprint_answer;
  }
  Result<void, AgentError> resolve_recovery_authorization(std::string_view, std::string_view command_id,
                                                          const RecoveryResolutionPayload&) const override {
    trace.push_back("recovery " + std::string(command_id));
    return recovery_answer;
  }
};

// Read from the same JSON that every payload embeds, so the runtime's one capability matches each
// payload's renderer until a row alters it.
LabelPdfPreviewRendererKeyV1 renderer_key() {
  auto key = json::from_json<LabelPdfPreviewRendererKeyV1>(kRendererKeyJson);
  EXPECT_TRUE(key);
  return key ? *key : LabelPdfPreviewRendererKeyV1{};
}

// One execution: the worker's state, ops and handler slots as the worker has them today (host only, renderer not
// ready); a row's setup wires more.
struct Rig {
  MachineAgentState state{std::string(kSession)};
  RecordingMachineAgentOps ops;
  FakeMachineControlHost host;
  FakeHandlers fakes;
  // The runtime starts not ready with the single capability from renderer_key; the host pointer is
  // the only handler wired.
  CommandHandlers handlers{LabelRendererRuntimeV1{false, {renderer_key()}}, &host};

  // Readies the renderer and points all five printing slots at the same fakes; the host stays as
  // it was.
  void wire_printing() {
    handlers.renderer_runtime.ready = true;
    handlers.preview = &fakes;
    handlers.test_print = &fakes;
    handlers.test_order = &fakes;
    handlers.shipment = &fakes;
    handlers.recovery = &fakes;
  }
  // The handler, host and ops calls, in that order.
  std::vector<std::string> calls() const {
    // The groups are concatenated, not interleaved, so an expected list names handler calls first,
    // then host calls, then ops calls, whatever order they ran in; the apply-profile rows list the
    // host call before the read.
    std::vector<std::string> all = fakes.trace;
    for (const auto& line : host.calls()) all.push_back("host " + line);
    for (const auto& line : ops.calls()) all.push_back(line);
    return all;
  }
};

// "RESULT CODE key=value ...": the acknowledgement in one line.
std::string summary(const MiddlewareDeviceCommandAckInV1& ack) {
  // Indexed by the result's integer value, so these names must follow the enum's order. Example: a
  // rejection with PRINTER_UNAVAILABLE and one issue on Q1 reads "REJECTED PRINTER_UNAVAILABLE
  // issue=Q1".
  static constexpr std::string_view kResults[] = {"APPLIED", "REJECTED", "RESULT_UNKNOWN"};
  std::string text(kResults[static_cast<int>(ack.result)]);
  if (ack.error_code) text += " " + *ack.error_code;
  if (ack.run_id) text += " runId=" + *ack.run_id;
  if (ack.applied_version) text += " appliedVersion=" + std::to_string(*ack.applied_version);
  if (ack.preview_pdf_artifact) text += " artifact=" + ack.preview_pdf_artifact->artifact_id;
  if (ack.erp_source_preview) text += " preview";
  for (const auto& issue : ack.printer_issues) text += " issue=" + issue.queue_name;
  return text;
}

// A stand-alone preview command; the rows show schema 2 accepted and schema 1 refused.
std::string preview_payload(int schema_version) {
  return R"({"schemaVersion":)" + std::to_string(schema_version) +
         R"(,"source":{"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S","parcelUniqueId":"P","sourceSnapshotId":"X",)"
         R"("sourcePdfSha256":"h","renderer":)" +
         std::string(kRendererKeyJson) + "}}";
}

// A TEST_PRINT payload whose nested preview carries schemaVersion 1, which the test print rows
// accept even though a stand-alone preview at schema 1 is refused.
std::string test_print_payload() {
  return R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":{"schemaVersion":1,)"
         R"("source":{"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S","parcelUniqueId":"P","sourceSnapshotId":"X",)"
         R"("sourcePdfSha256":"h","renderer":)" +
         std::string(kRendererKeyJson) + "}}}";
}

// expected_version is one below, so revision(7) is revision 7 over 6. The apply rows pass only
// when the fetched revision equals the payload's 7; revision(8) is refused.
DevicePrintProfileRevisionV1 revision(std::uint32_t version) {
  DevicePrintProfileRevisionV1 value;
  value.revision_version = version;
  value.expected_version = version - 1;
  return value;
}

// One table row. expected_run is the claim's expectedRunId (absent becomes JSON null), and
// active_run is put into the state before setup. setup may be empty, ack is the summary line, and
// calls is the expected Rig::calls.
struct Row {
  std::string name;
  Kind kind;
  std::string payload;
  std::optional<std::string> expected_run;
  std::optional<std::string> active_run;
  std::function<void(Rig&)> setup;
  std::string ack;
  std::vector<std::string> calls;
};

const std::string kTestOrder = R"({"accountUniqueId":"A","sourceOrderRef":"O"})";
const std::string kTestBatch = R"({"action":"TEST_ORDER","items":[]})";
const std::string kShipments = R"({"shipmentUniqueIds":["S1"]})";
const std::string kReprint = R"({"shipmentUniqueId":"S1","parcelUniqueId":"P1"})";
// The APPLY_PRINT_PROFILE payload; other rows reuse it as a wrong payload, which refresh and
// manual sync refuse.
const std::string kApply = R"({"revisionVersion":7})";
const std::string kOrderReview = R"({"sourceKey":"orderReview"})";

// The setup of rows that need the printing slots and nothing else.
void printing(Rig& rig) { rig.wire_printing(); }

// Grouped by kind. A row left without setup runs on the default Rig, so printing kinds there meet
// empty slots and a renderer that is not ready.
std::vector<Row> rows() {
  // Makes a setup that wires printing and then overwrites one answer field, chosen by pointer to
  // member, with a failure. For example, fails(&FakeHandlers::job_answer, e) makes
  // run_test_print_command return e.
  const auto fails = [](auto member, AgentError error) {
    return [member, error](Rig& rig) {
      rig.wire_printing();
      rig.fakes.*member = fail(error);
    };
  };
  // One busy queue, Q1, which surfaces as "issue=Q1" wherever the acknowledgement keeps printer
  // issues.
  const std::vector<PrinterQueueIssueV1> issues{{"Q1", PrinterQueueIssueKindV1::BUSY}};
  // The START_AUTO rows show the order of checks. A repeated start of the active run and a start
  // while another run is active are answered before start_check. A missing or malformed run id is
  // judged after it, so those rows still list start_check. A PRINTER_UNAVAILABLE failure keeps its
  // code and issues, while LABEL_TEXT_OVERFLOW becomes TEST_PRINT_FAILED. Sixty-three r plus '_'
  // is accepted; 65 characters are refused.
  return {
      // START_AUTO: the payload is never looked at; the run id form is.
      {"start, shipment handler absent", Kind::START_AUTO, "[]", "R1", {}, {}, "REJECTED CONFIGURATION_MISSING", {}},
      {"start", Kind::START_AUTO, R"({"revisionVersion":7})", "R1", {}, printing, "APPLIED runId=R1", {"start_check"}},
      {"start repeated", Kind::START_AUTO, "{}", "R1", "R1", printing, "APPLIED runId=R1", {}},
      {"start while another runs", Kind::START_AUTO, "{}", "R2", "R1", printing, "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"start without run id", Kind::START_AUTO, "{}", {}, {}, printing, "REJECTED INVALID_SERVER_RESPONSE",
       {"start_check"}},
      {"start, run id with a blank", Kind::START_AUTO, "{}", "R 1", {}, printing, "REJECTED INVALID_SERVER_RESPONSE",
       {"start_check"}},
      {"start, run id untrimmed", Kind::START_AUTO, "{}", " R1", {}, printing, "REJECTED INVALID_SERVER_RESPONSE",
       {"start_check"}},
      {"start, 65-character run id", Kind::START_AUTO, "{}", std::string(65, 'r'), {}, printing,
       "REJECTED INVALID_SERVER_RESPONSE", {"start_check"}},
      {"start, 64-character run id", Kind::START_AUTO, "{}", std::string(63, 'r') + "_", {}, printing,
       "APPLIED runId=" + std::string(63, 'r') + "_", {"start_check"}},
      {"start, printers busy", Kind::START_AUTO, "{}", "R1", {},
       fails(&FakeHandlers::start_check_answer, error_of(Code::PRINTER_UNAVAILABLE, {}, issues)),
       "REJECTED PRINTER_UNAVAILABLE issue=Q1", {"start_check"}},
      {"start, check fails otherwise", Kind::START_AUTO, "{}", "R1", {},
       fails(&FakeHandlers::start_check_answer, error_of(Code::LABEL_TEXT_OVERFLOW)), "REJECTED TEST_PRINT_FAILED",
       {"start_check"}},
      // STOP_AUTO.
      {"stop the active run", Kind::STOP_AUTO, "[]", "R1", "R1", {}, "APPLIED runId=R1", {}},
      {"stop another run", Kind::STOP_AUTO, "{}", "R2", "R1", {}, "REJECTED RUN_ID_MISMATCH", {}},
      {"stop a never-seen run", Kind::STOP_AUTO, "{}", "R9", {}, {}, "REJECTED RUN_ID_MISMATCH", {}},
      {"stop with a blank run id", Kind::STOP_AUTO, "{}", "  ", "R1", {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"stop without run id", Kind::STOP_AUTO, "{}", {}, {}, {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      // REFRESH_PRINTERS.
      {"refresh", Kind::REFRESH_PRINTERS, "{}", {}, {}, {}, "APPLIED",
       {"host refresh_printer_catalog", "publish_printer_inventory"}},
      {"refresh with a payload", Kind::REFRESH_PRINTERS, kApply, {}, {}, {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"refresh with an expected run", Kind::REFRESH_PRINTERS, "[]", "R1", {}, {}, "REJECTED INVALID_SERVER_RESPONSE",
       {}},
      {"refresh without host", Kind::REFRESH_PRINTERS, "{}", {}, {}, [](Rig& rig) { rig.handlers.host = nullptr; },
       "REJECTED COMMAND_UNSUPPORTED_IN_F2", {}},
      {"refresh, catalogue unreadable", Kind::REFRESH_PRINTERS, "{}", {}, {},
       [](Rig& rig) { rig.host.catalog = fail(error_of(Code::LOCAL_CONFIGURATION_FAILED)); },
       "REJECTED PRINTER_UNAVAILABLE", {"host refresh_printer_catalog"}},
      {"refresh, publication unreachable", Kind::REFRESH_PRINTERS, "{}", {}, {},
       [](Rig& rig) {
         // Publishing fails after the catalogue was read, so both calls are listed and
         // BACKEND_UNAVAILABLE passes through. An unreadable catalogue instead becomes
         // PRINTER_UNAVAILABLE and stops before publishing.
         rig.ops.on_publish_printer_inventory = [](const auto&) { return fail(error_of(Code::BACKEND_UNAVAILABLE)); };
       },
       "REJECTED BACKEND_UNAVAILABLE", {"host refresh_printer_catalog", "publish_printer_inventory"}},
      // RENDER_LABEL_PDF_PREVIEW.
      {"preview, renderer not ready", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, {}, {},
       "REJECTED LABEL_RENDERER_UNAVAILABLE", {}},
      {"preview, renderer ready, handler absent", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, {},
       [](Rig& rig) { rig.handlers.renderer_runtime.ready = true; }, "REJECTED LABEL_PDF_PREVIEW_NOT_WIRED", {}},
      {"preview", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, {}, printing, "APPLIED artifact=A1",
       {"preview C1"}},
      {"preview, template the renderer lacks", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, {},
       [](Rig& rig) {
         // Font version 2 against the payload's 1 means the renderer lacks the template, so the
         // command is refused before the handler is called and calls stay empty.
         rig.wire_printing();
         rig.handlers.renderer_runtime.capabilities.front().font_version = 2;
       },
       "REJECTED LABEL_RENDERER_UNAVAILABLE", {}},
      {"preview, schema 1", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(1), {}, {}, printing,
       "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"preview during a run", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, "R1", printing,
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"preview with another payload", Kind::RENDER_LABEL_PDF_PREVIEW, "{}", {}, {}, printing,
       "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"preview, lease lost", Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), {}, {},
       fails(&FakeHandlers::preview_answer,
             error_of(Code::BACKEND_REQUEST_REJECTED, "preview-stage:lease-after-source-pdf")),
       "REJECTED PREVIEW_LEASE_FAILED", {"preview C1"}},
      // TEST_PRINT.
      {"test print, handler absent", Kind::TEST_PRINT, test_print_payload(), {}, {}, {},
       "REJECTED TEST_PRINT_NOT_WIRED", {}},
      {"test print", Kind::TEST_PRINT, test_print_payload(), {}, {}, printing, "APPLIED", {"test_print C1"}},
      {"test print, blank job id", Kind::TEST_PRINT, test_print_payload(), {}, {},
       [](Rig& rig) {
         // A job id of only blanks counts as no job: the outcome is unknown rather than applied,
         // even though the handler succeeded.
         rig.wire_printing();
         rig.fakes.job_answer = std::string(" \t");
       },
       "RESULT_UNKNOWN PRINT_RESULT_UNKNOWN", {"test_print C1"}},
      {"test print, text overflow", Kind::TEST_PRINT, test_print_payload(), {}, {},
       fails(&FakeHandlers::job_answer, error_of(Code::LABEL_TEXT_OVERFLOW)), "REJECTED TEST_PRINT_FAILED",
       {"test_print C1"}},
      {"test print, outcome open", Kind::TEST_PRINT, test_print_payload(), {}, {},
       fails(&FakeHandlers::job_answer, error_of(Code::PRINT_RESULT_UNKNOWN, {}, issues)),
       "RESULT_UNKNOWN PRINT_RESULT_UNKNOWN issue=Q1", {"test_print C1"}},
      {"test print during a run", Kind::TEST_PRINT, test_print_payload(), {}, "R1", printing,
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      // Kinds this device never carries out.
      {"selected candidates", Kind::PROCESS_SELECTED_CANDIDATES, R"({"mode":"PRINT_ONLY","items":[]})", {}, {},
       printing, "REJECTED COMMAND_UNSUPPORTED_IN_F2", {}},
      {"cancel shipment", Kind::CANCEL_SHIPMENT, R"({"shipmentUniqueId":"S","reason":"r"})", {}, {}, printing,
       "REJECTED COMMAND_UNSUPPORTED_IN_F2", {}},
      {"diagnostics reaching execution", Kind::READ_DIAGNOSTICS, R"({"filter":{},"page":1,"pageSize":20})", {}, {},
       printing, "REJECTED COMMAND_UNSUPPORTED_IN_F2", {}},
      // PROCESS_TEST_ORDER: a cloud step, so an unreadable answer leaves the outcome open.
      {"test order, handler absent", Kind::PROCESS_TEST_ORDER, kTestOrder, {}, {}, {},
       "REJECTED PROCESS_TEST_ORDER_NOT_WIRED", {}},
      {"test order", Kind::PROCESS_TEST_ORDER, kTestOrder, {}, {}, printing, "APPLIED", {"test_order Q-C1"}},
      {"test order, cloud unreachable", Kind::PROCESS_TEST_ORDER, kTestOrder, {}, {},
       fails(&FakeHandlers::test_order_answer, error_of(Code::BACKEND_UNAVAILABLE)),
       "RESULT_UNKNOWN BACKEND_UNAVAILABLE", {"test_order Q-C1"}},
      {"test order, expected run during a run", Kind::PROCESS_TEST_ORDER, kTestOrder, "R1", "R1", printing,
       "REJECTED INVALID_SERVER_RESPONSE", {}},
      // TEST_BATCH.
      {"test batch, handler absent", Kind::TEST_BATCH, kTestBatch, {}, {}, {}, "REJECTED TEST_BATCH_NOT_WIRED", {}},
      {"test batch, expected run and none active", Kind::TEST_BATCH, kTestBatch, "R1", {}, printing,
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"test batch, print open", Kind::TEST_BATCH, kTestBatch, {}, {},
       fails(&FakeHandlers::test_batch_answer, error_of(Code::PRINT_RESULT_UNKNOWN)),
       "RESULT_UNKNOWN PRINT_RESULT_UNKNOWN", {"test_batch C1"}},
      {"test batch, printer unavailable", Kind::TEST_BATCH, kTestBatch, {}, {},
       fails(&FakeHandlers::test_batch_answer, error_of(Code::PRINTER_UNAVAILABLE)), "REJECTED PRINTER_UNAVAILABLE",
       {"test_batch C1"}},
      // PROCESS_SHIPMENT.
      {"shipments, handler absent", Kind::PROCESS_SHIPMENT, kShipments, {}, {}, {},
       "REJECTED PROCESS_SHIPMENT_NOT_WIRED", {}},
      {"shipments", Kind::PROCESS_SHIPMENT, kShipments, {}, {}, printing, "APPLIED", {"shipments C1"}},
      {"shipments, cloud unreachable", Kind::PROCESS_SHIPMENT, kShipments, {}, {},
       fails(&FakeHandlers::shipments_answer, error_of(Code::BACKEND_UNAVAILABLE)), "REJECTED BACKEND_UNAVAILABLE",
       {"shipments C1"}},
      {"shipments with a reprint payload", Kind::PROCESS_SHIPMENT, kReprint, {}, {}, printing,
       "REJECTED INVALID_SERVER_RESPONSE", {}},
      // REPRINT_PARCEL checks the active run before the expected one.
      {"reprint, handler absent", Kind::REPRINT_PARCEL, kReprint, {}, {}, {}, "REJECTED REPRINT_PARCEL_NOT_WIRED", {}},
      {"reprint, expected run during a run", Kind::REPRINT_PARCEL, kReprint, "R1", "R1", printing,
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"reprint, expected run and none active", Kind::REPRINT_PARCEL, kReprint, "R1", {}, printing,
       "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"reprint, cloud unreachable", Kind::REPRINT_PARCEL, kReprint, {}, {},
       fails(&FakeHandlers::reprint_answer, error_of(Code::INVALID_SERVER_RESPONSE)),
       "RESULT_UNKNOWN INVALID_SERVER_RESPONSE", {"reprint C1"}},
      // MANUAL_SYNC.
      {"manual sync", Kind::MANUAL_SYNC, "{}", {}, {}, {}, "APPLIED", {"request_manual_sync"}},
      {"manual sync of one source", Kind::MANUAL_SYNC, R"({"sourceKey":"erpSales","sourceCustomerId":"C9"})", {}, {},
       {}, "APPLIED", {"request_source_sync 5"}},
      {"manual sync while one waits", Kind::MANUAL_SYNC, "{}", {}, {},
       [](Rig& rig) { rig.ops.on_manual_sync = [](auto) { return fail(error_of(Code::COMMAND_CONFLICT)); }; },
       "REJECTED COMMAND_CONFLICT", {"request_manual_sync"}},
      {"manual sync, SQL failed", Kind::MANUAL_SYNC, "{}", {}, {},
       [](Rig& rig) { rig.ops.on_manual_sync = [](auto) { return fail(error_of(Code::ERP_SQL_FAILED)); }; },
       "REJECTED ERP_SYNC_REJECTED", {"request_manual_sync"}},
      {"manual sync with an expected run", Kind::MANUAL_SYNC, "{}", "R1", {}, {}, "REJECTED INVALID_SERVER_RESPONSE",
       {}},
      {"manual sync with another payload", Kind::MANUAL_SYNC, kApply, {}, {}, {}, "REJECTED INVALID_SERVER_RESPONSE",
       {}},
      // The two connection tests: the id form is judged before anything is called.
      {"ERP connection test", Kind::TEST_ERP_CONNECTION, R"({"testId":")" + std::string(kUuid) + R"("})", {}, {}, {},
       "APPLIED", {"test_erp_connection " + std::string(kUuid)}},
      {"ERP connection test, id no UUID", Kind::TEST_ERP_CONNECTION, R"({"testId":")" + std::string(kStagingId) + R"("})",
       {}, {}, {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"ERP connection test, time-out", Kind::TEST_ERP_CONNECTION, R"({"testId":")" + std::string(kUuid) + R"("})", {},
       {},
       [](Rig& rig) {
         // The timeout keeps its own code in the acknowledgement.
         rig.ops.on_test_erp_connection = [](auto) { return fail(error_of(Code::ERP_DATABASE_TIMEOUT)); };
       },
       "REJECTED ERP_DATABASE_TIMEOUT", {"test_erp_connection " + std::string(kUuid)}},
      {"staging connection test", Kind::TEST_ERP_STAGING_CONNECTION,
       R"({"testId":")" + std::string(kStagingId) + R"("})", {}, {}, {}, "APPLIED",
       {"test_staging_connection " + std::string(kStagingId)}},
      {"staging connection test, lower-case id", Kind::TEST_ERP_STAGING_CONNECTION,
       R"({"testId":"01arz3ndektsv4rrffq69g5fav"})", {}, {}, {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"staging connection test with an expected run", Kind::TEST_ERP_STAGING_CONNECTION,
       R"({"testId":")" + std::string(kStagingId) + R"("})", "R1", {}, {}, "REJECTED INVALID_SERVER_RESPONSE", {}},
      // PREVIEW_ERP_SOURCE.
      {"source preview", Kind::PREVIEW_ERP_SOURCE, kOrderReview, {}, {},
       [](Rig& rig) {
         // Echoes the requested source key so the preview matches. The next row keeps the
         // recording ops' default answer and is refused after the call.
         rig.ops.on_preview_erp_source = [](const ErpSourceSelectionV1& s) {
           return ErpSourcePreviewV1{s.source_key, {"a"}, {}, false};
         };
       },
       "APPLIED preview", {"preview_erp_source 7"}},
      {"source preview of another source", Kind::PREVIEW_ERP_SOURCE, kOrderReview, {}, {}, {},
       "REJECTED INVALID_SERVER_RESPONSE", {"preview_erp_source 7"}},
      {"source preview, login refused", Kind::PREVIEW_ERP_SOURCE, kOrderReview, {}, {},
       [](Rig& rig) {
         // The login refusal keeps its own code.
         rig.ops.on_preview_erp_source = [](const auto&) {
           return fail(error_of(Code::ERP_DATABASE_AUTHENTICATION_REJECTED));
         };
       },
       "REJECTED ERP_DATABASE_AUTHENTICATION_REJECTED", {"preview_erp_source 7"}},
      // APPLY_PRINT_PROFILE: staged only; activation waits for the cloud's APPLIED.
      {"apply profile", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) { rig.ops.on_read_print_profile_revision = [](auto, std::uint32_t v) { return revision(v); }; },
       "APPLIED appliedVersion=7", {"host apply_print_profile_revision 7", "read_print_profile_revision C1 7"}},
      {"apply profile during a run", Kind::APPLY_PRINT_PROFILE, kApply, {}, "R1", {},
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"apply profile with an expected run", Kind::APPLY_PRINT_PROFILE, "[]", "R1", {}, {},
       "REJECTED AUTO_RUN_ALREADY_ACTIVE", {}},
      {"apply profile without host", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) { rig.handlers.host = nullptr; }, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"apply profile, other revision fetched", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) { rig.ops.on_read_print_profile_revision = [](auto, auto) { return revision(8); }; },
       "REJECTED INVALID_SERVER_RESPONSE", {"read_print_profile_revision C1 7"}},
      {"apply profile, pending conflict", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) {
         // The staging text in the message becomes the acknowledgement code through
         // print_profile_error_code.
         rig.ops.on_read_print_profile_revision = [](auto, std::uint32_t v) { return revision(v); };
         rig.host.apply_answer =
             fail(error_of(Code::LOCAL_CONFIGURATION_FAILED, std::string("PRINT_PROFILE_PENDING_CONFLICT")));
       },
       "REJECTED PRINT_PROFILE_PENDING_CONFLICT",
       {"host apply_print_profile_revision 7", "read_print_profile_revision C1 7"}},
      {"apply profile, unnamed storage failure", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) {
         // An unnamed message leaves the generic LOCAL_CONFIGURATION_FAILED.
         rig.ops.on_read_print_profile_revision = [](auto, std::uint32_t v) { return revision(v); };
         rig.host.apply_answer = fail(error_of(Code::LOCAL_CONFIGURATION_FAILED, std::string("disk full")));
       },
       "REJECTED LOCAL_CONFIGURATION_FAILED",
       {"host apply_print_profile_revision 7", "read_print_profile_revision C1 7"}},
      {"apply profile, printer check failed", Kind::APPLY_PRINT_PROFILE, kApply, {}, {},
       [](Rig& rig) {
         // A printer failure while staging keeps PRINTER_UNAVAILABLE.
         rig.ops.on_read_print_profile_revision = [](auto, std::uint32_t v) { return revision(v); };
         rig.host.apply_answer = fail(error_of(Code::PRINTER_UNAVAILABLE));
       },
       "REJECTED PRINTER_UNAVAILABLE", {"host apply_print_profile_revision 7", "read_print_profile_revision C1 7"}},
      {"apply profile, fetch unreachable", Kind::APPLY_PRINT_PROFILE, kApply, {}, {}, {},
       "REJECTED BACKEND_UNAVAILABLE", {"read_print_profile_revision C1 7"}},
      // RECOVERY_RESOLUTION: the authorization must be this very command.
      {"recovery, other authorization", Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"C2"})", {}, {},
       printing, "REJECTED INVALID_SERVER_RESPONSE", {}},
      {"recovery, handler absent", Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"C1"})", {}, {}, {},
       "REJECTED RECOVERY_RESOLUTION_NOT_WIRED", {}},
      {"recovery", Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"C1","shipmentUniqueId":"S1"})", {}, {},
       printing, "APPLIED", {"recovery C1"}},
      {"recovery, print open", Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"C1"})", {}, {},
       fails(&FakeHandlers::recovery_answer, error_of(Code::PRINT_RESULT_UNKNOWN)),
       "RESULT_UNKNOWN PRINT_RESULT_UNKNOWN", {"recovery C1"}},
  };
}

// Each row runs on its own Rig, so no state or trace leaks between rows; SCOPED_TRACE names the
// row in any failure.
TEST(ExecuteClaimedCommand, EveryKindAnswersByItsRow) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Rig rig;
    // The active run is set before setup, so the command meets it as a run already in progress.
    rig.state.active_run_id = row.active_run;
    if (row.setup) row.setup(rig);
    // Every row claims C1, which is why traces end in C1 and why the recovery rows name C1 as
    // their authorization.
    const auto item = claimed("C1", row.kind, row.payload, row.expected_run);
    const auto ack = execute_claimed_command(rig.state, rig.ops, rig.handlers, item);
    EXPECT_EQ(summary(ack), row.ack);
    EXPECT_EQ(ack.bridge_session_id, kSession);
    EXPECT_EQ(rig.calls(), row.calls);
    // Each ops call was made under the state's bridge session and no other.
    for (const auto& session : rig.ops.sessions()) EXPECT_EQ(session, kSession);
  }
}

// Start records R1 as the active run. Stop clears it and keeps R1 in stopped_run_ids, which lets a
// later stop of R1 be applied even with no run active, unlike the never-seen R9 row.
TEST(ExecuteClaimedCommand, StartAndStopMoveTheActiveRun) {
  Rig rig;
  rig.wire_printing();
  const auto start = execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C1", Kind::START_AUTO, "{}", "R1"));
  EXPECT_EQ(summary(start), "APPLIED runId=R1");
  EXPECT_EQ(rig.state.active_run_id, "R1");

  const auto stop = execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C2", Kind::STOP_AUTO, "{}", "R1"));
  EXPECT_EQ(summary(stop), "APPLIED runId=R1");
  EXPECT_FALSE(rig.state.active_run_id);
  EXPECT_EQ(rig.state.stopped_run_ids, std::deque<std::string>{"R1"});

  // A repeated stop of a run this session stopped is accepted again.
  const auto again = execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C3", Kind::STOP_AUTO, "{}", "R1"));
  EXPECT_EQ(summary(again), "APPLIED runId=R1");
  // A refused start leaves no run behind.
  (void)execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C4", Kind::START_AUTO, "{}", "bad id"));
  EXPECT_FALSE(rig.state.active_run_id);
}

TEST(ExecuteClaimedCommand, PrintingCommandsWithTodaysWiringAreAnsweredNotLeftClaimed) {
  // What the worker wires until printing exists: the host, a renderer that is not ready, no printing handler.
  const struct {
    Kind kind;
    std::string payload;
    std::string ack;
  } cases[] = {
      {Kind::RENDER_LABEL_PDF_PREVIEW, preview_payload(2), "REJECTED LABEL_RENDERER_UNAVAILABLE"},
      {Kind::TEST_PRINT, test_print_payload(), "REJECTED TEST_PRINT_NOT_WIRED"},
      {Kind::PROCESS_TEST_ORDER, kTestOrder, "REJECTED PROCESS_TEST_ORDER_NOT_WIRED"},
      {Kind::TEST_BATCH, kTestBatch, "REJECTED TEST_BATCH_NOT_WIRED"},
      {Kind::PROCESS_SHIPMENT, kShipments, "REJECTED PROCESS_SHIPMENT_NOT_WIRED"},
      {Kind::REPRINT_PARCEL, kReprint, "REJECTED REPRINT_PARCEL_NOT_WIRED"},
      {Kind::RECOVERY_RESOLUTION, R"({"recoveryAuthorizationId":"C1"})", "REJECTED RECOVERY_RESOLUTION_NOT_WIRED"},
      {Kind::START_AUTO, "{}", "REJECTED CONFIGURATION_MISSING"},
  };
  // Each case runs on a fresh default Rig: no printing slot and a renderer that is not ready.
  for (const auto& c : cases) {
    Rig rig;
    const auto ack = execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C1", c.kind, c.payload, {}));
    EXPECT_EQ(summary(ack), c.ack) << middleware_device_command_kind_text(c.kind);
    // Only ops are checked empty; each kind is refused before any ops call.
    EXPECT_TRUE(rig.ops.calls().empty());
  }
}

// ---- the source preview inside the acknowledgement ----

// `rows` rows of `columns` columns. Each cell is a 41-character text written as 241 bytes (control characters
// travel escaped), so ten rows of sixteen columns stay inside the preview's own 49,152 bytes and are more than
// twice what an acknowledgement can carry.
ErpSourcePreviewV1 wide_preview(std::size_t rows, std::size_t columns) {
  std::string escaped;
  for (int i = 0; i < 40; ++i) escaped += "\\u0001";
  std::string json = R"({"sourceKey":"orderReview","columns":[)";
  // A comma precedes every name but the first.
  for (std::size_t c = 0; c < columns; ++c) json += (c ? ",\"c" : "\"c") + std::to_string(10 + c) + "\"";
  json += R"(],"rows":[)";
  for (std::size_t r = 0; r < rows; ++r) {
    json += r ? ",{" : "{";
    for (std::size_t c = 0; c < columns; ++c) {
      json += (c ? ",\"c" : "\"c") + std::to_string(10 + c) + "\":\"" + std::string(1, static_cast<char>('a' + r)) + escaped + "\"";
    }
    json += "}";
  }
  json += R"(],"truncated":false})";
  // Read through the real codec, so the preview is held in the same form a fetched one would be.
  auto preview = json::from_json<ErpSourcePreviewV1>(json);
  EXPECT_TRUE(preview);
  return preview ? *preview : ErpSourcePreviewV1{};
}

// Runs PREVIEW_ERP_SOURCE on a default Rig whose ops answer with the given preview; no printing
// wiring is needed because the preview goes through ops.
MiddlewareDeviceCommandAckInV1 preview_ack(const ErpSourcePreviewV1& preview) {
  Rig rig;
  rig.ops.on_preview_erp_source = [&](const auto&) { return preview; };
  return execute_claimed_command(rig.state, rig.ops, rig.handlers, claimed("C1", Kind::PREVIEW_ERP_SOURCE, kOrderReview));
}

// The acknowledgement's size as JSON, which is what kMaxAcknowledgementBytes is checked against.
std::size_t written_size(const MiddlewareDeviceCommandAckInV1& ack) {
  auto text = json::to_json(ack);
  EXPECT_TRUE(text);
  return text ? text->size() : 0;
}

TEST(ExecuteClaimedCommand, WidePreviewLosesLastRowsUntilTheAcknowledgementFits) {
  // Cell text alone is 10 × 16 × 241 = 38,560 bytes; the asserts pin the whole preview between
  // twice 16,384 and 49,152 bytes.
  const auto full = wide_preview(10, 16);
  ASSERT_GT(json::to_json(full)->size(), 16'384u * 2);
  ASSERT_LE(json::to_json(full)->size(), 49'152u);

  const auto ack = preview_ack(full);
  ASSERT_EQ(summary(ack), "APPLIED preview");
  EXPECT_LE(written_size(ack), kMaxAcknowledgementBytes);
  const auto& kept = *ack.erp_source_preview;
  // The cut is flagged in the preview itself.
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.columns, full.columns);  // rows go first
  ASSERT_GE(kept.rows.size(), 2u);
  // Rows are dropped from the end: at least two of the ten are kept, but not all.
  ASSERT_LT(kept.rows.size(), full.rows.size());
  EXPECT_TRUE(std::equal(kept.rows.begin(), kept.rows.end(), full.rows.begin()));  // the first rows stay
  // One more row would not have fitted.
  auto one_more = ack;
  // Adding back the next dropped row must overflow, so the kept rows are the longest prefix that
  // fits, not merely one that fits.
  one_more.erp_source_preview->rows.push_back(full.rows[kept.rows.size()]);
  EXPECT_GT(written_size(one_more), kMaxAcknowledgementBytes);
}

TEST(ExecuteClaimedCommand, RowsGoDownToOneBeforeAnyColumnGoes) {
  // Two rows of about 10,000 bytes each: one of them fits whole.
  const auto full = wide_preview(2, 40);
  const auto ack = preview_ack(full);
  ASSERT_EQ(summary(ack), "APPLIED preview");
  EXPECT_LE(written_size(ack), kMaxAcknowledgementBytes);
  const auto& kept = *ack.erp_source_preview;
  EXPECT_TRUE(kept.truncated);
  EXPECT_EQ(kept.columns, full.columns);
  ASSERT_EQ(kept.rows.size(), 1u);
  EXPECT_EQ(kept.rows.front(), full.rows.front());
}

TEST(ExecuteClaimedCommand, OneWideRowLosesLastColumns) {
  // One row of 200 columns: no row can go, so columns do.
  const auto full = wide_preview(1, 200);
  const auto ack = preview_ack(full);
  ASSERT_EQ(summary(ack), "APPLIED preview");
  EXPECT_LE(written_size(ack), kMaxAcknowledgementBytes);
  const auto& kept = *ack.erp_source_preview;
  EXPECT_TRUE(kept.truncated);
  ASSERT_EQ(kept.rows.size(), 1u);
  ASSERT_LT(kept.columns.size(), full.columns.size());
  EXPECT_TRUE(std::equal(kept.columns.begin(), kept.columns.end(), full.columns.begin()));
  // The kept row has exactly the kept columns as members, so a dropped column leaves the row too.
  EXPECT_EQ(kept.rows.front().as_object()->size(), kept.columns.size());
}

TEST(ExecuteClaimedCommand, PreviewThatFitsIsSentUntouched) {
  // Twelve cells of 241 bytes, about 2,900 in all, fit the limit, so the acknowledgement carries
  // the preview unchanged and truncated stays false.
  const auto small = wide_preview(3, 4);
  const auto ack = preview_ack(small);
  ASSERT_EQ(summary(ack), "APPLIED preview");
  EXPECT_EQ(*ack.erp_source_preview, small);
  EXPECT_FALSE(ack.erp_source_preview->truncated);
}

TEST(ExecuteClaimedCommand, PreviewThatCannotBeShrunkEnoughIsRefused) {
  // A single row whose one column holds 20,000 bytes under a name the column list does not carry: dropping
  // every listed column leaves it.
  auto preview = wide_preview(1, 1);
  auto& members = *preview.rows.front().as_object();
  members.emplace_back("zz", json::CanonicalTree(std::string(20'000, 'x')));
  const auto ack = preview_ack(preview);
  // When no cut makes the preview fit, the whole command is refused and no preview is sent.
  EXPECT_EQ(summary(ack), "REJECTED INVALID_SERVER_RESPONSE");
  EXPECT_FALSE(ack.erp_source_preview);
}

// ---- the code maps ----

TEST(MapLabelPreviewFailure, StageMessagesAndCodes) {
  // The cases by rule: stage messages count under BACKEND_REQUEST_REJECTED, and lease-renew also
  // under COMMAND_CONFLICT. Unknown render reasons and other codes fall to
  // PREVIEW_VALIDATION_FAILED, while some codes keep their own name. Known profile codes map to
  // PREVIEW_ names even under BACKEND_UNAVAILABLE. For page fit, W721 MAX94, H1251 MAX150 and
  // 1000X1500 are taken. Leading zeros, MAX101 for width, MAX151 for height, a 0 or 32768 size, a
  // trailing blank or a missing number are not.
  const struct {
    Code code;
    std::optional<std::string> message;
    std::string expected;
  } cases[] = {
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:lease-after-source-pdf", "PREVIEW_LEASE_FAILED"},
      {Code::COMMAND_CONFLICT, "preview-stage:lease-renew", "PREVIEW_LEASE_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:render", "PREVIEW_RENDER_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:source-pdf", "PREVIEW_SOURCE_PDF_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:source-snapshot", "PREVIEW_SOURCE_SNAPSHOT_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:artifact-upload", "PREVIEW_ARTIFACT_UPLOAD_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:render:TEXT_OVERFLOW", "PREVIEW_RENDER_TEXT_OVERFLOW"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:render:PARCEL_LABEL_UNAVAILABLE",
       "PREVIEW_RENDER_PARCEL_LABEL_UNAVAILABLE"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:render:SOMETHING_NEW", "PREVIEW_VALIDATION_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, std::nullopt, "PREVIEW_VALIDATION_FAILED"},
      // A stage message under another code does not count.
      {Code::PRINTER_UNAVAILABLE, "preview-stage:render", "PREVIEW_VALIDATION_FAILED"},
      {Code::ERP_SQL_FAILED, std::nullopt, "PREVIEW_VALIDATION_FAILED"},
      // Own names, whatever the message.
      {Code::CONFIGURATION_MISSING, "preview-stage:render", "CONFIGURATION_MISSING"},
      {Code::AUTHORIZATION_REJECTED, std::nullopt, "AUTHORIZATION_REJECTED"},
      {Code::BACKEND_UNAVAILABLE, std::nullopt, "BACKEND_UNAVAILABLE"},
      {Code::INVALID_SERVER_RESPONSE, std::nullopt, "INVALID_SERVER_RESPONSE"},
      {Code::LOCAL_CONFIGURATION_FAILED, std::nullopt, "LOCAL_CONFIGURATION_FAILED"},
      // The profile stage decides whatever the code.
      {Code::BACKEND_UNAVAILABLE, "preview-stage:profile:PRINTER_UNAVAILABLE", "PREVIEW_PRINTER_UNAVAILABLE"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PRINTER_PAPER_UNAVAILABLE", "PREVIEW_PAPER_UNAVAILABLE"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_OUT_OF_BOUNDS", "PREVIEW_PAGE_OUT_OF_BOUNDS"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_WIDE_W721_MAX94", "PREVIEW_PAGE_TOO_WIDE_W721_MAX94"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_TALL_H1251_MAX150",
       "PREVIEW_PAGE_TOO_TALL_H1251_MAX150"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAPER_SIZE_MISMATCH_1000X1500",
       "PREVIEW_PAPER_SIZE_MISMATCH_1000X1500"},
      // Not page-fit codes: leading zeros, a percent above the limit, numbers out of range, trailing text.
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_WIDE_W0721_MAX94", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_WIDE_W721_MAX101", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_TALL_H1251_MAX151", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAPER_SIZE_MISMATCH_0X1500", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAPER_SIZE_MISMATCH_32768X1", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_OUT_OF_BOUNDS ", "PREVIEW_VALIDATION_FAILED"},
      {Code::PRINTER_UNAVAILABLE, "preview-stage:profile:PAGE_TOO_WIDE_W721_MAX", "PREVIEW_VALIDATION_FAILED"},
      {Code::BACKEND_REQUEST_REJECTED, "preview-stage:profile:", "PREVIEW_VALIDATION_FAILED"},
      {Code::CONFIGURATION_MISSING, "preview-stage:profile:UNKNOWN", "CONFIGURATION_MISSING"},
  };
  for (const auto& c : cases) {
    AgentError error = error_of(c.code, c.message);
    // A failing case prints its message, or "(none)" when it has none.
    EXPECT_EQ(map_label_preview_failure(error), c.expected) << c.message.value_or("(none)");
  }
}

// Only the three staging texts, byte for byte, are named. No message, another letter case or a
// trailing blank falls back to LOCAL_CONFIGURATION_FAILED.
TEST(PrintProfileErrorCode, OnlyTheExactStagingTextsAreNamed) {
  for (const char* named : {"PRINT_PROFILE_STORAGE_FAILED", "PRINT_PROFILE_PENDING_CONFLICT",
                            "PRINT_PROFILE_BASELINE_MISMATCH"}) {
    EXPECT_EQ(print_profile_error_code(error_of(Code::LOCAL_CONFIGURATION_FAILED, std::string(named))), named);
  }
  for (const std::optional<std::string>& other :
       {std::optional<std::string>(), std::optional<std::string>("print_profile_pending_conflict"),
        std::optional<std::string>("PRINT_PROFILE_PENDING_CONFLICT ")}) {
    EXPECT_EQ(print_profile_error_code(error_of(Code::LOCAL_CONFIGURATION_FAILED, other)), "LOCAL_CONFIGURATION_FAILED");
  }
}

// Accepted: a single letter, a mix of letters, digits, '-' and '_', and 64 characters. Refused:
// empty, a leading blank, a trailing newline, '.', a non-ASCII letter and 65 characters; nothing
// is trimmed first.
TEST(AutoRunId, FormIsCheckedWithoutTrimming) {
  for (const std::string& good : std::vector<std::string>{"R", "run-1_A", std::string(64, '9')}) EXPECT_TRUE(is_auto_run_id(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", " R1", "R1\n", "run.1", "rün", std::string(65, '9')}) {
    EXPECT_FALSE(is_auto_run_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace brenvia::service::testing
