// The diagnostics endpoints against the fake cloud: exact paths and bodies, the checks that send nothing,
// the package upload's own content type and reply limit.

#include "agent-cloud/machine_agent_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent-cloud/cloud_request.hpp"
#include "endpoint_paths.hpp"
#include "peers/machine_agent_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace std::string_literals;

using namespace testing;

// Exactly 26 characters, so it passes the command id check, and every path in these tests is built
// from it.
constexpr const char* kCommandId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";  // 26 characters, Crockford alphabet

// Builds one event with its error code, correlation id and detail left unset; the expected body
// shows each unset field as an explicit null, and the stage holds non-ASCII text that must reach
// the wire as raw UTF-8.
DiagnosticEventV1 event(std::string id) {
  DiagnosticEventV1 e;
  e.event_id = std::move(id);
  e.occurred_at = "2026-12-14T07:00:00Z";
  e.level = DiagnosticLevelV1::ERROR;
  e.module = "SYNC";
  e.stage = "上传";
  e.result = DiagnosticResultV1::FAILED;
  e.duration_ms = 12;
  return e;
}

// Builds page 1 holding `items` events with ids 1..items and total equal to items; page_size is
// set apart from the count, so a case can put more events on a page than its size allows (11 on a
// page of 10 is refused).
DiagnosticQueryResultUpload page_of(std::size_t items, std::uint32_t page_size) {
  DiagnosticQueryResultUpload upload;
  upload.bridge_session_id = "S1";
  for (std::size_t i = 0; i < items; ++i) upload.items.push_back(event(std::to_string(i + 1)));
  upload.total = items;
  upload.page = 1;
  upload.page_size = page_size;
  upload.observed_at = "2026-12-14T07:00:01Z";
  return upload;
}

// The reply data echoes kCommandId, so the test can see command_id read back from the reply.
std::string query_accepted() { return R"({"commandId":")" + std::string(kCommandId) + R"(","status":"APPLIED"})"; }

// Adds nothing to MachineAgentTest; it only groups the diagnostics tests.
class DiagnosticsEndpoints : public MachineAgentTest {};

TEST_F(DiagnosticsEndpoints, QueryResultPathAndBody) {
  // The path below /api/v1; the request line checked later carries the prefix.
  const std::string path = "/machine-agent/diagnostic-queries/" + std::string(kCommandId) + "/result";
  reply(path, 200, ok_envelope(query_accepted()));
  // The token is padded with blanks, and the Authorization header checked below shows it goes out
  // trimmed to tok.
  auto accepted = CloudDiagnostics(endpoint_).submit_diagnostic_query_result(" tok ", kCommandId, page_of(1, 20));
  ASSERT_TRUE(accepted) << code_of(accepted);
  EXPECT_EQ(accepted->command_id, kCommandId);
  EXPECT_EQ(accepted->status, DeviceCommandStatus::APPLIED);

  // only_request also fails the test when no request, or more than one, reached the fake cloud.
  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1" + path + " HTTP/1.1");
  EXPECT_TRUE(has_header(request, "Authorization: Bearer tok"));
  EXPECT_TRUE(has_header(request, "Content-Type: application/json"));
  // Fields with no value are written as null rather than left out, the stage goes out as raw
  // UTF-8, and the upload's own errorCode closes the object.
  EXPECT_EQ(request.body,
            R"({"bridgeSessionId":"S1","items":[{"eventId":"1","occurredAt":"2026-12-14T07:00:00Z","level":"ERROR",)"
            R"("module":"SYNC","stage":"上传","result":"FAILED","errorCode":null,"durationMs":12,)"
            R"("correlationId":null,"detail":null}],"total":1,"page":1,"pageSize":20,)"
            R"("observedAt":"2026-12-14T07:00:01Z","errorCode":null})");
}

// Each case breaks one rule and must be refused before sending; the whole table and the oversized
// page are covered by the single expect_nothing_sent that follows them.
TEST_F(DiagnosticsEndpoints, QueryResultChecksSendNothing) {
  struct Case {
    const char* name;
    std::string command_id;
    DiagnosticQueryResultUpload upload;
    std::string token;
    const char* code;
  };
  auto with_session = [](std::string id) {
    auto upload = page_of(0, 10);
    upload.bridge_session_id = std::move(id);
    return upload;
  };
  auto with_page = [](std::uint32_t page) {
    auto upload = page_of(0, 10);
    upload.page = page;
    return upload;
  };
  // The command id must be 26 upper-case characters without I, L, O or U; a page may hold no more
  // events than its size; the size lies in 1..50; the page is at least 1; the session id is 1..36
  // bytes. The letter-U case pairs a bad id with an empty token and still gets the id's code, so
  // the id is judged before the token.
  const Case cases[] = {
      {"27 characters", std::string(27, 'A'), page_of(0, 10), "tok", "INVALID_SERVER_RESPONSE"},
      {"empty id", "", page_of(0, 10), "tok", "INVALID_SERVER_RESPONSE"},
      {"lower case", "01arz", page_of(0, 10), "tok", "INVALID_SERVER_RESPONSE"},
      {"letter U, bad token too", "01U", page_of(0, 10), "", "INVALID_SERVER_RESPONSE"},
      {"letters I L O", "ILO", page_of(0, 10), "tok", "INVALID_SERVER_RESPONSE"},
      {"11 items on a page of 10", kCommandId, page_of(11, 10), "tok", "INVALID_SERVER_RESPONSE"},
      {"51 items on a page of 50", kCommandId, page_of(51, 50), "tok", "INVALID_SERVER_RESPONSE"},
      {"page size 51", kCommandId, page_of(0, 51), "tok", "INVALID_SERVER_RESPONSE"},
      {"page size 0", kCommandId, page_of(0, 0), "tok", "INVALID_SERVER_RESPONSE"},
      {"page 0", kCommandId, with_page(0), "tok", "INVALID_SERVER_RESPONSE"},
      {"session id of 37", kCommandId, with_session(std::string(37, 's')), "tok", "INVALID_SERVER_RESPONSE"},
      {"empty session id", kCommandId, with_session(""), "tok", "INVALID_SERVER_RESPONSE"},
      {"token ending in a line feed", kCommandId, page_of(0, 10), "tok\n", "CONFIGURATION_MISSING"},
      {"token too long", kCommandId, page_of(0, 10), std::string(8193, 't'), "CONFIGURATION_MISSING"},
  };
  // A new CloudDiagnostics per case over the same endpoint; code_of turns the result into the
  // error text the case names.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).submit_diagnostic_query_result(c.token, c.command_id, c.upload)),
              c.code)
        << c.name;
  }
  // A page of 50 events with long details passes the record checks but not the 262,144-byte body limit.
  auto heavy = page_of(50, 50);
  // 50 details of 6000 bytes are already 300,000 bytes, past the 262,144-byte body limit before
  // any other JSON is counted.
  for (auto& e : heavy.items) e.detail = std::string(6000, 'd');
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).submit_diagnostic_query_result("tok", kCommandId, heavy)),
            "INVALID_SERVER_RESPONSE");
  // All 15 calls above must have been refused locally.
  expect_nothing_sent();

  // The edges that pass: a 36-byte session id, no events with an error code.
  reply("/machine-agent/diagnostic-queries/" + std::string(kCommandId) + "/result", 200, ok_envelope(query_accepted()));
  // No events and a 36-byte session id: an empty page and the top of the session id range both
  // pass.
  auto failed_query = with_session(std::string(36, 's'));
  // An error code on the upload itself, with no events, reports a query that failed, and it is
  // sent.
  failed_query.error_code = "DIAGNOSTIC_STORAGE_UNAVAILABLE";
  auto sent = CloudDiagnostics(endpoint_).submit_diagnostic_query_result("tok", kCommandId, failed_query);
  EXPECT_TRUE(sent) << code_of(sent);
}

// The package goes out as raw bytes under its own content type, not wrapped in JSON.
TEST_F(DiagnosticsEndpoints, PackageUpload) {
  const std::string path = "/machine-agent/diagnostic-packages/" + std::string(kCommandId) + "/result";
  // The s suffix keeps the bytes after the embedded NUL, so the package is 16 bytes and the test
  // sees the NUL reach the wire unchanged.
  const std::string package = "PK\x03\x04 zip bytes\x00\x01"s;
  const std::string accepted = R"({"commandId":")" + std::string(kCommandId) +
                               R"(","status":"APPLIED","sha256":"ab","sizeBytes":16,"expiresAt":"E"})";
  reply(path, 200, ok_envelope(accepted));
  auto uploaded = CloudDiagnostics(endpoint_).upload_diagnostic_package("tok", kCommandId, body_bytes(package));
  ASSERT_TRUE(uploaded) << code_of(uploaded);
  // 16 equals the package's length (4 leading bytes, 10 of text, 2 trailing), but the value is
  // read from the reply, not measured.
  EXPECT_EQ(uploaded->size_bytes, 16u);
  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1" + path + " HTTP/1.1");
  EXPECT_TRUE(has_header(request, "Content-Type: application/zip"));
  EXPECT_EQ(request.body, package);
  // Clears the scripted reply and the log, so the refusals that follow must leave the log empty.
  ASSERT_TRUE(cloud().reset());

  // One byte over the package limit; a package at exactly the limit is sent further down.
  const std::string too_big(kMaxDiagnosticPackageBytes + 1, 'z');
  // An empty package is refused just like an oversize one.
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).upload_diagnostic_package("tok", kCommandId, {})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).upload_diagnostic_package("tok", kCommandId, body_bytes(too_big))),
            "INVALID_SERVER_RESPONSE");
  // The bad id ('01u' is lower case) wins over the empty token, as in the query-result table.
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).upload_diagnostic_package("", "01u", body_bytes(package))),
            "INVALID_SERVER_RESPONSE");
  // A token of one blank trims to nothing and counts as missing configuration.
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).upload_diagnostic_package(" ", kCommandId, body_bytes(package))),
            "CONFIGURATION_MISSING");
  expect_nothing_sent();

  // At exactly the limit, the package is sent whole.
  const std::string largest(kMaxDiagnosticPackageBytes, 'z');
  reply(path, 200, ok_envelope(accepted));
  auto at_limit = CloudDiagnostics(endpoint_).upload_diagnostic_package("tok", kCommandId, body_bytes(largest));
  EXPECT_TRUE(at_limit) << code_of(at_limit);
  EXPECT_EQ(only_request().body.size(), kMaxDiagnosticPackageBytes);

  // The upload's reply limit is 16,384 bytes; the JSON endpoints allow 1 MiB.
  FakeReply oversize = FakeReply::json("POST", "/api/v1" + path, 200, "");
  // body_fill makes the fake send limit + 1 spaces as the body, with status 200, so only the
  // reply's size can cause the refusal.
  oversize.body_fill = std::make_pair(' ', kMaxDiagnosticPackageReplyBytes + 1);
  ASSERT_TRUE(cloud().set_replies({oversize}));
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).upload_diagnostic_package("tok", kCommandId, body_bytes(package))),
            "INVALID_SERVER_RESPONSE");
  // The same padding past the package reply limit is read without trouble on a JSON endpoint:
  // trailing blanks after the envelope are valid JSON, and they stay under that endpoint's larger
  // limit.
  reply("/machine-agent/diagnostic-queries/" + std::string(kCommandId) + "/result", 200,
        ok_envelope(query_accepted()) + std::string(kMaxDiagnosticPackageReplyBytes, ' '));
  auto big_reply = CloudDiagnostics(endpoint_).submit_diagnostic_query_result("tok", kCommandId, page_of(0, 1));
  EXPECT_TRUE(big_reply) << code_of(big_reply);
}

TEST_F(DiagnosticsEndpoints, FailureReportAndReplyJudging) {
  const std::string path = "/machine-agent/diagnostic-packages/" + std::string(kCommandId) + "/failure";
  // A reply that says APPLIED is returned as read: refusing it is the caller's.
  reply(path, 200, ok_envelope(R"({"commandId":"X","status":"APPLIED","errorCode":"anything"})"));
  // The failure report carries a session id and one of the fixed failure codes, and the code is
  // sent as its name.
  const DiagnosticPackageFailureReport report{"S1", DiagnosticPackageFailureCode::DIAGNOSTIC_PACKAGE_TOO_LARGE};
  auto accepted = CloudDiagnostics(endpoint_).report_diagnostic_package_failure("tok", kCommandId, report);
  ASSERT_TRUE(accepted) << code_of(accepted);
  EXPECT_EQ(accepted->status, DeviceCommandStatus::APPLIED);
  // The body holds just these two members, in this order.
  EXPECT_EQ(only_request().body, R"({"bridgeSessionId":"S1","errorCode":"DIAGNOSTIC_PACKAGE_TOO_LARGE"})");
  // Resets the fake so the refusals below start from an empty log.
  ASSERT_TRUE(cloud().reset());

  // An empty session id and a 37-byte one are refused as in the query result, and a token ending
  // in a tab counts as missing configuration.
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).report_diagnostic_package_failure("tok", kCommandId,
                                                                                  {"", report.error_code})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).report_diagnostic_package_failure(
                "tok", kCommandId, {std::string(37, 's'), report.error_code})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).report_diagnostic_package_failure("tok\t", kCommandId, report)),
            "CONFIGURATION_MISSING");
  expect_nothing_sent();

  struct Case {
    int status;
    std::string body;
    const char* code;
  };
  // Status codes map without reading the body: 409, 500 and 403. On a 200 the data must hold only
  // known members and an upper-case status, so "more" and "rejected" are refused. A failing
  // envelope carries its own code (401 here). Unknown keys beside the envelope's members are
  // accepted, and a REJECTED status still comes back as a success for the caller to judge.
  const Case cases[] = {
      {409, "", "COMMAND_CONFLICT"},
      {500, "", "BACKEND_UNAVAILABLE"},
      {403, "", "AUTHORIZATION_REJECTED"},
      {200, ok_envelope(R"({"commandId":"X","status":"REJECTED","errorCode":"E","more":1})"), "INVALID_SERVER_RESPONSE"},
      {200, ok_envelope(R"({"commandId":"X","status":"rejected","errorCode":"E"})"), "INVALID_SERVER_RESPONSE"},
      {200, R"({"success":false,"code":401,"message":""})", "AUTHORIZATION_REJECTED"},
      {200, R"({"extra":[1],"success":true,"code":0,"message":"","data":{"commandId":"X","status":"REJECTED","errorCode":"E"}})",
       "(success)"},
  };
  for (const auto& c : cases) {
    // reply replaces the single scripted answer each round; a failure prints the status and the
    // body.
    reply(path, c.status, c.body);
    EXPECT_EQ(code_of(CloudDiagnostics(endpoint_).report_diagnostic_package_failure("tok", kCommandId, report)), c.code)
        << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace brenvia::cloud
