/*
 * Checks the JSON written for diagnostic uploads and how the cloud's replies to them are read.
 * Writing emits every key in a fixed order, writes unset optionals as null and escapes control
 * characters. Reading skips unknown keys in the outer envelope but rejects them inside the data
 * record. Each reply record also reads from a positional array, whose length must match the field
 * count exactly.
 */
#include "agent-cloud/diagnostic_upload_records.hpp"

#include "agent-cloud/cloud_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia::cloud {
namespace {

TEST(DiagnosticQueryResultUpload, WritesEveryKeyWithNullsAndEscapes) {
  DiagnosticEventV1 event;
  event.event_id = "42";
  event.occurred_at = "2026-12-14T06:00:00Z";
  event.level = DiagnosticLevelV1::WARNING;
  event.module = "printer";
  event.stage = "spool\x1f";
  event.result = DiagnosticResultV1::FAILED;
  event.duration_ms = 18446744073709551615u;
  event.detail = "纸张\"用尽\"\x7f";
  // The positional values fill bridgeSessionId, items, total, page, pageSize, observedAt and
  // errorCode, matching the key order of the expected text.
  DiagnosticQueryResultUpload upload{"S1", {event}, 1, 1, 20, "2026-12-14T06:00:01Z", std::nullopt};
  EXPECT_EQ(json::to_json(upload).value(),
            "{\"bridgeSessionId\":\"S1\",\"items\":[{\"eventId\":\"42\",\"occurredAt\":\"2026-12-14T06:00:00Z\","
            "\"level\":\"WARNING\",\"module\":\"printer\",\"stage\":\"spool\\u001f\",\"result\":\"FAILED\","
            "\"errorCode\":null,\"durationMs\":18446744073709551615,\"correlationId\":null,"
            "\"detail\":\"纸张\\\"用尽\\\"\x7f\"}],\"total\":1,\"page\":1,\"pageSize\":20,"
            "\"observedAt\":\"2026-12-14T06:00:01Z\",\"errorCode\":null}");

  // The failed-query form has no items and an errorCode written as a string.
  DiagnosticQueryResultUpload failed{"S1", {}, 0, 1, 20, "T", "DIAGNOSTIC_QUERY_INVALID"};
  EXPECT_EQ(json::to_json(failed).value(),
            R"({"bridgeSessionId":"S1","items":[],"total":0,"page":1,"pageSize":20,"observedAt":"T",)"
            R"("errorCode":"DIAGNOSTIC_QUERY_INVALID"})");
}

// The failure code is written as its enum member name.
TEST(DiagnosticPackageFailureReport, Writes) {
  DiagnosticPackageFailureReport report{"S1", DiagnosticPackageFailureCode::DIAGNOSTIC_PACKAGE_TOO_LARGE};
  EXPECT_EQ(json::to_json(report).value(), R"({"bridgeSessionId":"S1","errorCode":"DIAGNOSTIC_PACKAGE_TOO_LARGE"})");
}

// The envelope skips the unknown message2 key, and a missing expiresAt reads as empty. The record
// inside is read strictly, though: an extra message key there gives INVALID_SERVER_RESPONSE.
TEST(DiagnosticReplies, ReadStrictlyInsideASkippingEnvelope) {
  auto query = judge_machine_agent_reply<DiagnosticQueryResultAcceptedV1>(
      R"({"success":true,"code":0,"message":"ok","message2":1,"data":{"commandId":"X","status":"APPLIED"}})");
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->expires_at.has_value());
  EXPECT_EQ(query->status, DeviceCommandStatus::APPLIED);

  auto with_extra = judge_machine_agent_reply<DiagnosticQueryResultAcceptedV1>(
      R"({"success":true,"code":0,"message":"ok","data":{"commandId":"X","status":"APPLIED","message":"m"}})");
  ASSERT_FALSE(with_extra);
  EXPECT_EQ(with_extra.error().code, AgentErrorCode::INVALID_SERVER_RESPONSE);

  struct Case {
    const char* text;
    bool reads;
  };
  // An upload acceptance needs sha256, sizeBytes and a non-null expiresAt. A sizeBytes of
  // 5000000000 fails, while 0 and 6000000 read. The array form needs all five elements.
  const Case upload_cases[] = {
      {R"({"commandId":"X","status":"APPLIED","sha256":"h","sizeBytes":6000000,"expiresAt":"E"})", true},
      {R"(["X","APPLIED","h",0,"E"])", true},
      {R"({"commandId":"X","status":"APPLIED"})", false},
      {R"({"commandId":"X","status":"APPLIED","sha256":"h","sizeBytes":5000000000,"expiresAt":"E"})", false},
      {R"({"commandId":"X","status":"APPLIED","sha256":"h","sizeBytes":1,"expiresAt":null})", false},
      {R"(["X","APPLIED","h",0])", false},
  };
  for (const auto& c : upload_cases) {
    EXPECT_EQ(json::from_json<DiagnosticPackageUploadAcceptedV1>(c.text).has_value(), c.reads) << c.text;
  }
  // Status is a name or a one-key object with a null value, and lower case fails. errorCode must
  // be a string: an empty string reads, but null fails.
  const Case failure_cases[] = {
      {R"({"commandId":"X","status":"REJECTED","errorCode":"OTHER"})", true},
      {R"({"commandId":"X","status":{"REJECTED":null},"errorCode":""})", true},
      {R"({"commandId":"X","status":"rejected","errorCode":"OTHER"})", false},
      {R"({"commandId":"X","status":"REJECTED","errorCode":null})", false},
  };
  for (const auto& c : failure_cases) {
    EXPECT_EQ(json::from_json<DiagnosticPackageFailureAcceptedV1>(c.text).has_value(), c.reads) << c.text;
  }
  // The query reply's array form needs its third slot even when that slot is null; with two
  // elements it fails.
  EXPECT_TRUE(json::from_json<DiagnosticQueryResultAcceptedV1>(R"(["X","CLAIMED",null])"));
  EXPECT_FALSE(json::from_json<DiagnosticQueryResultAcceptedV1>(R"(["X","CLAIMED"])"));
}

}  // namespace
}  // namespace brenvia::cloud
