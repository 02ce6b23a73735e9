// READ_DIAGNOSTICS against a real store and the fake cloud: the refusals that send nothing, the failure
// reports with their clamped page values, the converted page, and the judging of the cloud's reply.

#include "host/diagnostic_query.hpp"

#include "diagnostic_test_support.hpp"

#include "agent-json/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace testing;
using cloud::testing::has_header;
using cloud::testing::ok_envelope;
using cloud::testing::ReplyCase;

// Replies are registered on this path, so it has to be built from the same kCommandId that run()
// sends by default, or the upload would reach a path with no reply set.
const std::string kResultPath = "/machine-agent/diagnostic-queries/" + std::string(kCommandId) + "/result";

// Builds the data part of the cloud's acceptance; ReplyJudging shows that the echoed command id
// must match the one sent exactly, case included, while the status text is not checked.
std::string accepted_for(const std::string& command_id) {
  return R"({"commandId":")" + command_id + R"(","status":"APPLIED","expiresAt":"2026-12-15T08:00:00Z"})";
}

// The defaults, page 1 of 50, are also the values a failure report falls back to when the
// requested page values are refused.
ReadDiagnosticsPayload payload(std::uint32_t page = 1, std::uint32_t page_size = 50) {
  ReadDiagnosticsPayload p;
  p.page = page;
  p.page_size = page_size;
  return p;
}

class DiagnosticQuery : public DiagnosticCommandTest {
 public:
  // Defaults to the fixture's valid session and command id so each case varies only what it tests;
  // dependencies() is rebuilt on every call, so changes to flags_ or store_fails_ take effect on
  // the next run.
  MachineControlRpcResultV1 run(const ReadDiagnosticsPayload& p, std::string session = kSession,
                                std::string command_id = kCommandId) {
    return query_diagnostics(dependencies(), session, command_id, p);
  }
  // On a body that does not parse, it records a failed expectation and returns a default upload,
  // so the caller's field checks fail instead of dereferencing nothing.
  cloud::DiagnosticQueryResultUpload sent_upload() {
    auto upload = json::from_json<cloud::DiagnosticQueryResultUpload>(only_request().body);
    EXPECT_TRUE(upload) << "the body does not read back";
    return upload ? *upload : cloud::DiagnosticQueryResultUpload{};
  }
};

TEST_F(DiagnosticQuery, RefusalsSendNothingAndNeedNoToken) {
  struct Case {
    const char* what;
    std::function<void(DiagnosticQuery&)> arrange;
    std::string session;
    std::string command_id;
    const char* code;
  };
  // The command id is kCommandId plus one byte, so 26 bytes is the limit; 37 bytes is one past the
  // 36-byte session that EdgesThatPassReachTheCloud accepts; a session of only a space, a tab and
  // U+3000 counts as blank.
  const Case cases[] = {
      {"not ready", [](DiagnosticQuery& t) { t.flags_.ready = false; }, kSession, kCommandId, "AUTHORIZATION_REJECTED"},
      {"empty command id", {}, kSession, "", "AUTHORIZATION_REJECTED"},
      {"27-byte command id", {}, kSession, std::string(kCommandId) + "0", "AUTHORIZATION_REJECTED"},
      {"37-byte session id", {}, std::string(37, 's'), kCommandId, "AUTHORIZATION_REJECTED"},
      {"blank session id", {}, " \t\u3000", kCommandId, "AUTHORIZATION_REJECTED"},
      {"no capability", [](DiagnosticQuery& t) { t.flags_.shipping_print = false; }, kSession, kCommandId,
       "AUTHORIZATION_REJECTED"},
  };
  // Without a token, any case that got past its check would come back as CONFIGURATION_MISSING, as
  // the run after the loop shows, so the expected code proves the check comes first.
  remove_token();  // none of these may get as far as the token
  for (const auto& c : cases) {
    // Reset on every pass because an earlier case's arrange leaves a flag false.
    flags_.ready = true;
    flags_.shipping_print = true;
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(error_code_of(run(payload(), c.session, c.command_id)), c.code) << c.what;
  }
  flags_.ready = true;
  flags_.shipping_print = true;
  EXPECT_EQ(error_code_of(run(payload())), "CONFIGURATION_MISSING");
  // A stored token whose bytes are not valid text is refused as authorization, not reported as
  // missing.
  store_token("\xff\xfe token");
  EXPECT_EQ(error_code_of(run(payload())), "AUTHORIZATION_REJECTED");
  // 26 bytes that are not the cloud's alphabet pass here and are refused by the upload before sending.
  store_token("device-token-1");
  EXPECT_EQ(error_code_of(run(payload(), kSession, "01arz3ndektsv4rrffq69g5fav")), "INVALID_SERVER_RESPONSE");
  // The fake cloud is not reset inside this test, so this covers every run above, including the
  // one refused only by the upload.
  expect_nothing_sent();
}

TEST_F(DiagnosticQuery, EdgesThatPassReachTheCloud) {
  // With shipping_print off but erp_exchange on the query still runs, so either capability is
  // enough.
  flags_.shipping_print = false;
  flags_.erp_exchange = true;
  accept(kResultPath, accepted_for(kCommandId));
  // A success has no error body, so error_code_of returns the result kind's text here.
  EXPECT_EQ(error_code_of(run(payload(), std::string(36, 's'))), "DIAGNOSTICS_UPLOADED");
  const auto upload = sent_upload();
  EXPECT_EQ(upload.bridge_session_id, std::string(36, 's'));
  // A successful query uploads errorCode as null, which the exact body in
  // LaterPageWithFilterIsSentExactly shows.
  EXPECT_EQ(upload.error_code, std::nullopt);
  EXPECT_TRUE(has_header(only_request(), "Authorization: Bearer device-token-1"));
}

// Refusals of the query itself still upload a report and answer DIAGNOSTICS_UPLOADED; the failure
// is carried in the report's errorCode, with no items and a total of 0.
TEST_F(DiagnosticQuery, RefusedOrFailedQueriesUploadAFailureReport) {
  struct Case {
    const char* what;
    ReadDiagnosticsPayload payload;
    std::uint32_t page, page_size;
    std::optional<std::string> error;
    std::function<void(DiagnosticQuery&)> arrange;
  };
  auto with = [](std::function<void(DiagnosticQueryFilterV1&)> set) {
    auto p = payload();
    set(p.filter);
    return p;
  };
  const std::optional<std::string> invalid = "DIAGNOSTIC_QUERY_INVALID";
  const std::optional<std::string> unavailable = "DIAGNOSTIC_STORAGE_UNAVAILABLE";
  // The page values show the clamping: page 0 becomes 1, a size of 0 becomes 1, and 51 or 70
  // become 50. A range one second longer than 15 days is refused, while "exactly 15 days" only
  // ends on the boundary once its +08:00 offset is applied. " ab " passes the blank and length
  // checks but is refused by the store, which is still reported as invalid. A time before the
  // epoch is refused even in order.
  const Case cases[] = {
      {"page 0, size 70", payload(0, 70), 1, 50, invalid, {}},
      {"page 3, size 0", payload(3, 0), 3, 1, invalid, {}},
      {"page 2, size 51", payload(2, 51), 2, 50, invalid, {}},
      {"from unparsable", with([](auto& f) { f.from = "2026-12-14 08:00:00Z"; }), 1, 50, invalid, {}},
      {"to unparsable", with([](auto& f) { f.to = "yesterday"; }), 1, 50, invalid, {}},
      {"to before from", with([](auto& f) { f.from = "2026-12-14T08:00:00Z"; f.to = "2026-12-14T07:59:59Z"; }), 1, 50,
       invalid, {}},
      {"15 days and 1 s", with([](auto& f) { f.from = "2026-11-29T08:00:00Z"; f.to = "2026-12-14T08:00:01Z"; }), 1, 50,
       invalid, {}},
      {"correlation of spaces", with([](auto& f) { f.correlation_id = "   "; }), 1, 50, invalid, {}},
      {"correlation of 130 bytes", with([](auto& f) { f.correlation_id = std::string(130, 'c'); }), 1, 50, invalid, {}},
      {"correlation refused by the store", with([](auto& f) { f.correlation_id = " ab "; }), 1, 50, invalid, {}},
      {"negative from with to", with([](auto& f) { f.from = "1969-12-31T23:59:00Z"; f.to = "1970-01-01T00:00:00Z"; }),
       1, 50, invalid, {}},
      {"store not open", payload(4, 10), 4, 10, unavailable, [](DiagnosticQuery& t) { t.store_fails_ = true; }},
      // The edges that are accepted: an open range on either side, exactly 15 days, an offset honoured.
      {"from alone", with([](auto& f) { f.from = "2026-12-14T08:00:00Z"; }), 1, 50, std::nullopt, {}},
      {"to alone", with([](auto& f) { f.to = "2026-12-14T08:00:00+08:00"; }), 1, 50, std::nullopt, {}},
      {"exactly 15 days", with([](auto& f) { f.from = "2026-11-29T08:00:00Z"; f.to = "2026-12-14T16:00:00+08:00"; }), 1,
       50, std::nullopt, {}},
      {"correlation prefix, trimmed", with([](auto& f) { f.correlation_id = " abc* "; }), 1, 50, std::nullopt, {}},
      // Last: the table stays dropped.
      {"query fails", payload(), 1, 50, unavailable,
       [](DiagnosticQuery& t) { t.exec("DROP TABLE diagnostic_events"); }},
  };
  // The cloud is reset on every pass so sent_upload sees one request; store_fails_ is cleared
  // because the "store not open" case sets it.
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().reset());
    accept(kResultPath, accepted_for(kCommandId));
    store_fails_ = false;
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(error_code_of(run(c.payload)), "DIAGNOSTICS_UPLOADED") << c.what;
    const auto upload = sent_upload();
    EXPECT_EQ(upload.error_code, c.error) << c.what;
    EXPECT_EQ(upload.page, c.page) << c.what;
    EXPECT_EQ(upload.page_size, c.page_size) << c.what;
    EXPECT_EQ(upload.total, 0u) << c.what;
    EXPECT_TRUE(upload.items.empty()) << c.what;
    // The fixed clock's 250 ms is written as ".25", with the trailing zero dropped.
    EXPECT_EQ(upload.observed_at, "2026-12-14T08:00:00.25Z") << c.what;
  }
  // The exact body of a failure report.
  ASSERT_TRUE(cloud().reset());
  accept(kResultPath, accepted_for(kCommandId));
  // Pins the key order and shows that a report keeps an empty items array and a string errorCode.
  EXPECT_EQ(error_code_of(run(payload(0, 70))), "DIAGNOSTICS_UPLOADED");
  EXPECT_EQ(only_request().body,
            R"({"bridgeSessionId":"bridge-session-1","items":[],"total":0,"page":1,"pageSize":50,)"
            R"("observedAt":"2026-12-14T08:00:00.25Z","errorCode":"DIAGNOSTIC_QUERY_INVALID"})");
}

TEST_F(DiagnosticQuery, PageOfConvertedEvents) {
  // Rows as other writers and older files may leave them: every severity, mixed-case texts, odd times.
  exec("INSERT INTO diagnostic_events(id, occurred_at_unix, severity, module, stage, result, error_code, duration_ms, "
       "correlation_id, detail) VALUES "
       "(1, 1797230000, 1, 'sync_run', 'read-rows', 'APPLIED', 'erp.timeout', 12, 'corr-1', 'password=hunter2 rest'),"
       "(2, 1797230001, 0, 'SYNC', 'S', 'completed', NULL, NULL, NULL, NULL),"
       "(3, 1797230002, 2, 'SERVICE', 'S', 'REJECTED', '-', 0, NULL, NULL),"
       "(4, 1797230003, 3, 'SHIPPING', 'S', 'error', NULL, -5, NULL, NULL),"
       "(5, 1797230004, 4, '" + std::string(40, 'M') + "', '" + std::string(50, 's') + "', 'TIMEOUT', NULL, NULL, '" +
       std::string(129, 'c') + "', '" + std::string(200, 'x') + "中" + std::string(400, 'y') + "'),"
       "(6, 1797230005, 4, '-', '--', 'FAILED', NULL, NULL, NULL, NULL),"
       "(7, 253402300800, 4, 'SYNC', 'S', 'FAILED', NULL, NULL, NULL, NULL),"
       "(8, 0, 4, 'SYNC', 'S', 'FAILED', NULL, NULL, NULL, NULL)");
  // Rows are inserted by raw SQL, so they bypass whatever the writer checks and reach conversion
  // as stored.
  accept(kResultPath, accepted_for(kCommandId));
  ASSERT_EQ(error_code_of(run(payload())), "DIAGNOSTICS_UPLOADED");
  const auto upload = sent_upload();
  // The default filter has no time bound: row 8 at unix 0 and row 7 past year 9999 both count.
  EXPECT_EQ(upload.total, 8u);
  ASSERT_EQ(upload.items.size(), 8u);
  // Ordered by stored time ascending, so row 8 (0) comes first and row 7 (the largest value) comes
  // last.
  const auto& items = upload.items;  // oldest first: 8, 1, 2, ..., 6, 7

  EXPECT_EQ(items[0].event_id, "8");
  EXPECT_EQ(items[0].occurred_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(items[7].event_id, "7");
  // A time too large to write falls back to the epoch text, the same as row 8.
  EXPECT_EQ(items[7].occurred_at, "1970-01-01T00:00:00Z") << "year 10000 cannot be written";

  const auto& first = items[1];
  // 1797230000 is kNowUnix minus 5200 s, i.e. 1 h 26 min 40 s before the clock's whole second,
  // giving 06:33:20.
  EXPECT_EQ(first.occurred_at, "2026-12-14T06:33:20Z");
  EXPECT_EQ(first.level, DiagnosticLevelV1::DEBUG);
  // Letters are upper-cased and '_' kept, while '-' and '.' are dropped: "read-rows" becomes
  // READROWS and "erp.timeout" becomes ERPTIMEOUT; the stored result APPLIED maps to SUCCESS.
  EXPECT_EQ(first.module, "SYNC_RUN");
  EXPECT_EQ(first.stage, "READROWS");
  EXPECT_EQ(first.result, DiagnosticResultV1::SUCCESS);
  EXPECT_EQ(first.error_code, "ERPTIMEOUT");
  EXPECT_EQ(first.duration_ms, 12u);
  EXPECT_EQ(first.correlation_id, "corr-1");
  ASSERT_TRUE(first.detail);
  // The value after "password=" in the stored detail must not survive into the upload.
  EXPECT_EQ(first.detail->find("hunter2"), std::string::npos) << *first.detail;

  struct Expect {
    DiagnosticLevelV1 level;
    DiagnosticResultV1 result;
  };
  // These are rows 2 to 6: severities 0 and 1 both give DEBUG, 2 INFO, 3 WARNING and 4 ERROR;
  // "completed" in lower case is SUCCESS, REJECTED and "error" are FAILED, and TIMEOUT is UNKNOWN.
  const Expect classes[] = {{DiagnosticLevelV1::DEBUG, DiagnosticResultV1::SUCCESS},
                            {DiagnosticLevelV1::INFO, DiagnosticResultV1::FAILED},
                            {DiagnosticLevelV1::WARNING, DiagnosticResultV1::FAILED},
                            {DiagnosticLevelV1::ERROR, DiagnosticResultV1::UNKNOWN},
                            {DiagnosticLevelV1::ERROR, DiagnosticResultV1::FAILED}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i + 2].level, classes[i].level) << items[i + 2].event_id;
    EXPECT_EQ(items[i + 2].result, classes[i].result) << items[i + 2].event_id;
  }
  // Row 3's stored "-" has no letters left after normalizing, so it becomes UNKNOWN; its duration
  // of 0 is kept.
  EXPECT_EQ(items[3].error_code, "UNKNOWN");
  EXPECT_EQ(items[3].duration_ms, 0u);
  EXPECT_EQ(items[4].duration_ms, std::nullopt) << "a negative stored duration is not sent as a huge number";

  // Row 5 is cut: module 40→32 bytes, stage 50→48 (also upper-cased), correlation 129→128, and
  // detail to 512 bytes as 200 + 3 for 中 + 309.
  const auto& cut = items[5];
  EXPECT_EQ(cut.module, std::string(32, 'M'));
  EXPECT_EQ(cut.stage, std::string(48, 'S'));
  EXPECT_EQ(cut.correlation_id, std::string(128, 'c'));
  ASSERT_TRUE(cut.detail);
  EXPECT_EQ(*cut.detail, std::string(200, 'x') + "中" + std::string(309, 'y'));
  // Row 6's "-" and "--" normalize to nothing and become UNKNOWN.
  EXPECT_EQ(items[6].module, "UNKNOWN");
  EXPECT_EQ(items[6].stage, "UNKNOWN");
}

TEST_F(DiagnosticQuery, LaterPageWithFilterIsSentExactly) {
  exec("INSERT INTO diagnostic_events(id, occurred_at_unix, severity, module, stage, result, error_code, duration_ms, "
       "correlation_id, detail) VALUES (1, 1797230000, 4, 'SYNC', 'A', 'FAILED', NULL, NULL, 'run-1', NULL),"
       "(2, 1797230001, 4, 'SYNC', 'B', 'FAILED', 'E1', 7, 'run-1', 'd \"q\"'),"
       "(3, 1797230002, 4, 'SYNC', 'C', 'FAILED', NULL, NULL, 'run-1', NULL),"
       "(4, 1797230003, 4, 'SERVICE', 'D', 'FAILED', NULL, NULL, 'run-1', NULL),"
       "(5, 1797230004, 4, 'SYNC', 'E', 'FAILED', NULL, NULL, 'other', NULL)");
  // Module SYNC with correlation run-1 matches rows 1–3 (row 4 is SERVICE, row 5 is "other"), so
  // total is 3, and page 2 of size 1 is row 2.
  auto p = payload(2, 1);
  p.filter.module = DiagnosticModuleV1::SYNC;
  p.filter.correlation_id = "run-1";
  accept(kResultPath, accepted_for(kCommandId));
  ASSERT_EQ(error_code_of(run(p)), "DIAGNOSTICS_UPLOADED");
  // The quotes in the stored detail are escaped in the JSON, and durationMs is written as a
  // number.
  EXPECT_EQ(only_request().body,
            R"({"bridgeSessionId":"bridge-session-1","items":[{"eventId":"2","occurredAt":"2026-12-14T06:33:21Z",)"
            R"("level":"ERROR","module":"SYNC","stage":"B","result":"FAILED","errorCode":"E1","durationMs":7,)"
            R"("correlationId":"run-1","detail":"d \"q\""}],"total":3,"page":2,"pageSize":1,)"
            R"("observedAt":"2026-12-14T08:00:00.25Z","errorCode":null})");
}

TEST_F(DiagnosticQuery, ReplyJudging) {
  // A mismatched or lower-cased echoed command id is an invalid reply even with HTTP 200; an
  // envelope with success false and code 401 is read as a refusal despite the 200 status.
  const ReplyCase cases[] = {
      {"another command id", 200, ok_envelope(accepted_for("01ARZ3NDEKTSV4RRFFQ69G5FAW")), "INVALID_SERVER_RESPONSE"},
      {"command id in lower case", 200, ok_envelope(accepted_for("01arz3ndektsv4rrffq69g5fav")),
       "INVALID_SERVER_RESPONSE"},
      {"status is not judged", 200,
       ok_envelope(R"({"commandId":")" + std::string(kCommandId) + R"(","status":"EXPIRED"})"),
       "DIAGNOSTICS_UPLOADED"},
      {"server error", 503, "", "BACKEND_UNAVAILABLE"},
      {"envelope refusal", 200, R"({"success":false,"code":401,"message":"no"})", "AUTHORIZATION_REJECTED"},
  };
  for (const auto& c : cases) {
    reply(kResultPath, c.status, c.body);
    EXPECT_EQ(error_code_of(run(payload())), c.code) << c.name;
  }
}

// Only ASCII letters, digits and '_' survive, letters upper-cased; an empty result becomes
// UNKNOWN, and the result is cut to max: "ünï" keeps only N, "abcdef" at 3 gives ABC.
TEST(DiagnosticCodeTexts, NormalizeAndTruncate) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string normalized;
  };
  const Case cases[] = {
      {"sync_run", 32, "SYNC_RUN"},  {"-", 32, "UNKNOWN"},     {"", 8, "UNKNOWN"},
      {"a-b.c d9", 32, "ABCD9"},     {"abcdef", 3, "ABC"},     {"ünï", 32, "N"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code_text(c.text, c.max), c.normalized) << c.text;
  // "ab中" is 5 bytes; a limit of 4 would split 中, so the whole character is dropped rather than
  // cut.
  EXPECT_EQ(truncate_text_bytes("ab中", 4), "ab");
  EXPECT_EQ(truncate_text_bytes("ab中", 5), "ab中");
  EXPECT_EQ(truncate_text_bytes("abc", 0), "");
}

}  // namespace
}  // namespace brenvia::service
