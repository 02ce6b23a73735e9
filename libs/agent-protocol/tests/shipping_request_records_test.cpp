/*
 * Checks the JSON forms of the shipping request records: the exact bytes the writer produces and
 * which texts the reader accepts. Each read goes through read_both, which reads the text directly
 * and also from a parsed tree on the buffered path. It requires both roads to agree on success and
 * on the value before returning the direct result. Golden tests compare written text byte for byte
 * and then read it back, while reader tables pair each text with whether it must read.
 */
#include "agent-protocol/shipping_request_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

// Reads the text straight and as a held value (the body came before its kind); both must agree.
template <class T>
Result<T, json::Error> read_both(const std::string& text) {
  // The direct road reads the text in one pass into T.
  auto direct = json::from_json<T>(text);
  // If the text is not valid JSON there is no tree, so only the direct result is checked and
  // returned.
  auto tree = json::parse_tree_k(text);
  if (tree) {
    auto held = json::from_tree<T>(*tree, json::ReadPath::buffered);
    // Success must match on both roads; the text is printed so a failing row in a table can be
    // found.
    EXPECT_EQ(static_cast<bool>(direct), static_cast<bool>(held)) << text;
    if (direct && held) {
      // Values are compared only when both reads succeeded, since a failed result holds no value.
      EXPECT_TRUE(*direct == *held) << text;
    }
  }
  // Callers get the direct result, so a table's expected outcome is judged on that road.
  return direct;
}

template <class T>
std::string written(const T& value) {
  auto text = json::to_json(value);
  // A failed write is flagged here and yields an empty string, so the caller's byte comparison
  // fails instead of dereferencing an empty result.
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// One reader-table row: the input text and whether it must read.
struct ReadCase {
  std::string text;
  bool reads;
};

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  // Each row is run through both roads, and the row text is attached to any failure.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_both<T>(c.text)), c.reads) << c.text;
}

// Writers emit every key in declaration order, write null for an absent optional instead of
// leaving it out, and add no whitespace.
TEST(ShippingQueryRecords, WriteEveryKeyInOrderWithNullForAbsent) {
  // Fields in order are page, pageSize, platform, status and search; only status is set among the
  // optionals.
  ShipmentListQueryV1 list{1, 20, std::nullopt, std::string("X"), std::nullopt};
  EXPECT_EQ(written(list), R"({"page":1,"pageSize":20,"platform":null,"status":"X","search":null})");
  ShippingTestOrdersQueryV1 orders{"A1", std::nullopt, 2, 50, ShippingTestOrderScopeV1::ACTIVE};
  EXPECT_EQ(written(orders), R"({"accountUniqueId":"A1","search":null,"page":2,"pageSize":50,"scope":"ACTIVE"})");
  // The largest page and pageSize values, 4294967295 and 65535, are written as plain integers.
  ShippingPlatformOrderPoolQueryV1 pool{std::nullopt, std::nullopt, std::string("X"), std::nullopt, 4294967295u,
                                        65535};
  EXPECT_EQ(written(pool),
            R"({"accountUniqueId":null,"platform":null,"category":"X","search":null,"page":4294967295,"pageSize":65535})");
  // None of the written strings holds a space, so any space found would be writer padding.
  for (const auto& text : {written(list), written(orders), written(pool)}) EXPECT_EQ(text.find(' '), std::string::npos);
  // Each written form reads back equal to the record that produced it.
  EXPECT_EQ(read_both<ShipmentListQueryV1>(written(list)).value(), list);
  EXPECT_EQ(read_both<ShippingTestOrdersQueryV1>(written(orders)).value(), orders);
  EXPECT_EQ(read_both<ShippingPlatformOrderPoolQueryV1>(written(pool)).value(), pool);
}

TEST(ShippingQueryRecords, ReaderTable) {
  // Optional keys may be missing and keys may come in any order, and the array form needs exactly
  // five items. pageSize 65536 is one past the largest written value. page refuses negatives,
  // decimals, strings and 4294967296. Key names are case sensitive, and unknown or repeated keys
  // are refused.
  expect_reads<ShipmentListQueryV1>({
      {R"({"page":1,"pageSize":20})", true},
      {R"({"pageSize":20,"page":1,"status":null})", true},
      {R"([1,20,null,null,null])", true},
      {R"([1,20,null,null])", false},
      {R"([1,20,null,null,null,null])", false},
      {R"({"page":1,"pageSize":65536})", false},
      {R"({"page":-1,"pageSize":20})", false},
      {R"({"page":1.0,"pageSize":20})", false},
      {R"({"page":"1","pageSize":20})", false},
      {R"({"page":4294967296,"pageSize":20})", false},
      {R"({"Page":1,"pageSize":20})", false},
      {R"({"page":1,"pageSize":20,"extra":0})", false},
      {R"({"page":1,"page":1,"pageSize":20})", false},
      {R"({"pageSize":20})", false},
      {R"("page")", false},
  });
  // scope reads as its text or as a one-key map to null, but not in lower case; scope is required
  // and accountUniqueId may not be null.
  expect_reads<ShippingTestOrdersQueryV1>({
      {R"({"accountUniqueId":"A","page":1,"pageSize":1,"scope":"PLATFORM"})", true},
      {R"({"accountUniqueId":"A","page":1,"pageSize":1,"scope":{"ACTIVE":null}})", true},
      {R"({"accountUniqueId":"A","page":1,"pageSize":1,"scope":"active"})", false},
      {R"({"accountUniqueId":"A","page":1,"pageSize":1})", false},
      {R"({"accountUniqueId":null,"page":1,"pageSize":1,"scope":"ACTIVE"})", false},
      {R"(["A",null,1,1,"ACTIVE"])", true},
  });
  // An empty search is accepted and an unknown member is refused.
  expect_reads<ShippingPlatformOrderPoolQueryV1>({
      {R"({"page":1,"pageSize":20})", true},
      {R"({"page":1,"pageSize":20,"search":""})", true},
      {R"({"page":1,"pageSize":20,"size":1})", false},
  });
  // An empty search reads as a present empty string, not as none.
  EXPECT_EQ(read_both<ShippingPlatformOrderPoolQueryV1>(R"({"page":1,"pageSize":20,"search":""})").value().search,
            std::string());
}

TEST(ShippingTestBatchStepRequest, LeavesOutAnEmptyTargetListAndWritesNullsForNoError) {
  // A default step writes step PREPARE and null errorCode and failedStage.
  ShippingTestBatchStepRequestV1 step;
  step.bridge_session_id = "s";
  EXPECT_EQ(written(step), R"({"bridgeSessionId":"s","step":"PREPARE","errorCode":null,"failedStage":null})");
  // A non-empty target list is written first, each target as providerCode then templateCode.
  step.ready_printer_targets = {{"p", "t"}};
  step.step = ShippingTestBatchStepV1::BACKFILL;
  EXPECT_EQ(written(step), R"({"readyPrinterTargets":[{"providerCode":"p","templateCode":"t"}],"bridgeSessionId":"s",)"
                           R"("step":"BACKFILL","errorCode":null,"failedStage":null})");
  // Clearing the list drops the readyPrinterTargets key again rather than writing an empty array.
  step.ready_printer_targets.clear();
  step.step = ShippingTestBatchStepV1::REPORT_ERROR;
  step.error_code = "LABEL_TEXT_OVERFLOW";
  step.failed_stage = ShippingTestBatchStageV1::PRINT;
  EXPECT_EQ(written(step), R"({"bridgeSessionId":"s","step":"REPORT_ERROR","errorCode":"LABEL_TEXT_OVERFLOW",)"
                           R"("failedStage":"PRINT"})");
  // The error form with both error members set reads back equal.
  EXPECT_EQ(read_both<ShippingTestBatchStepRequestV1>(written(step)).value(), step);
}

TEST(ShippingTestBatchStepRequest, ReaderTable) {
  // The target list may be absent or empty but not null, and a target also reads as a two-item
  // array. failedStage takes stage texts only, so REPORT_ERROR is refused there, while PENDING is
  // refused as a step. The array form needs exactly five items.
  expect_reads<ShippingTestBatchStepRequestV1>({
      {R"({"bridgeSessionId":"s","step":"PREPARE"})", true},
      {R"({"readyPrinterTargets":[],"bridgeSessionId":"s","step":"PREPARE"})", true},
      {R"({"readyPrinterTargets":null,"bridgeSessionId":"s","step":"PREPARE"})", false},
      {R"({"readyPrinterTargets":[["p","t"]],"bridgeSessionId":"s","step":{"CANCEL_BACKFILL":null}})", true},
      {R"({"readyPrinterTargets":[{"providerCode":"p","templateCode":"t","queueName":"q"}],"bridgeSessionId":"s","step":"PREPARE"})",
       false},
      {R"({"bridgeSessionId":"s","step":"REPORT_ERROR","errorCode":"X","failedStage":"PRINT"})", true},
      {R"({"bridgeSessionId":"s","step":"PREPARE","failedStage":"REPORT_ERROR"})", false},
      {R"({"bridgeSessionId":"s","step":"PENDING"})", false},
      {R"({"bridgeSessionId":"s","step":"PREPARE","note":1})", false},
      {R"([[],"s","PREPARE",null,null])", true},
      {R"([])", false},
      {R"([[],"s","PREPARE"])", false},
  });
  auto read = read_both<ShippingTestBatchStepRequestV1>(R"({"bridgeSessionId":"s","step":"PREPARE"})").value();
  // Absent members read as an empty list and as none.
  EXPECT_TRUE(read.ready_printer_targets.empty());
  EXPECT_FALSE(read.error_code);
  EXPECT_FALSE(read.failed_stage);
}

TEST(ShippingPrintAttemptRequests, WrittenForms) {
  // printerName holds a quote, a backslash and multibyte UTF-8 bytes.
  ShippingPrintAttemptBeginRequestV1 begin{"a", "p", "h", "Q\"\\\xE6\x89\x93"};
  EXPECT_EQ(written(begin), "{\"attemptId\":\"a\",\"parcelUniqueId\":\"p\",\"labelSha256\":\"h\","
                            "\"printerName\":\"Q\\\"\\\\\xE6\x89\x93\"}");
  // With defer_only false the deferOnly key is left out.
  ShippingPrintAttemptCompleteRequestV1 complete{7, PrintCompletionModeV1::QUEUE_IDLE, false};
  EXPECT_EQ(written(complete), R"({"spoolerJobId":7,"completionMode":"QUEUE_IDLE"})");
  complete.defer_only = true;
  // Setting defer_only adds deferOnly as the last key.
  EXPECT_EQ(written(complete), R"({"spoolerJobId":7,"completionMode":"QUEUE_IDLE","deferOnly":true})");
  // An absent spooler job id is written as null.
  ShippingPrintAttemptUnknownRequestV1 unknown{std::nullopt, "PRINT_JOB_ID_UNKNOWN", "x"};
  EXPECT_EQ(written(unknown), R"({"spoolerJobId":null,"errorCode":"PRINT_JOB_ID_UNKNOWN","errorMessage":"x"})");
  // A job id of zero is present, so it is written as 0 and not as null.
  unknown.spooler_job_id = 0;
  EXPECT_EQ(written(unknown), R"({"spoolerJobId":0,"errorCode":"PRINT_JOB_ID_UNKNOWN","errorMessage":"x"})");
}

TEST(ShippingPrintAttemptRequests, ReaderTable) {
  // The begin request reads as a four-item array, refuses an extra key, and accepts empty strings.
  expect_reads<ShippingPrintAttemptBeginRequestV1>({
      {R"(["a","p","h","q"])", true},
      {R"(["a","p","h"])", false},
      {R"({"attemptId":"a","parcelUniqueId":"p","labelSha256":"h","printerName":"q","shipmentUniqueId":"s"})", false},
      {R"({"attemptId":"","parcelUniqueId":"","labelSha256":"","printerName":""})", true},
  });
  // spoolerJobId is required, may not be null, and takes 0 to 4294967295. deferOnly may not be
  // null, the array form takes two or three items, and completionMode is case sensitive.
  expect_reads<ShippingPrintAttemptCompleteRequestV1>({
      {R"({"spoolerJobId":7,"completionMode":"QUEUE_IDLE"})", true},
      {R"({"spoolerJobId":null,"completionMode":"STRICT_SPOOLER"})", false},
      {R"({"spoolerJobId":7,"completionMode":"STRICT_SPOOLER","deferOnly":null})", false},
      {R"({"spoolerJobId":4294967295,"completionMode":"STRICT_SPOOLER"})", true},
      {R"({"spoolerJobId":4294967296,"completionMode":"STRICT_SPOOLER"})", false},
      {R"({"spoolerJobId":-1,"completionMode":"STRICT_SPOOLER"})", false},
      {R"([5,"QUEUE_IDLE"])", true},
      {R"([5,"QUEUE_IDLE",true])", true},
      {R"([5,"QUEUE_IDLE",true,1])", false},
      {R"({"spoolerJobId":7,"completionMode":"queue_idle"})", false},
  });
  // A two-item array leaves defer_only false.
  EXPECT_FALSE(read_both<ShippingPrintAttemptCompleteRequestV1>(R"([5,"QUEUE_IDLE"])").value().defer_only);
  // spoolerJobId may be missing in the object form, but the array form needs all three items; a
  // decimal job id and a missing errorMessage are refused.
  expect_reads<ShippingPrintAttemptUnknownRequestV1>({
      {R"({"errorCode":"PRINT_JOB_ID_UNKNOWN","errorMessage":"x"})", true},
      {R"([null,"c","m"])", true},
      {R"(["c","m"])", false},
      {R"({"errorCode":"c","errorMessage":"m","spoolerJobId":1.5})", false},
      {R"({"errorCode":"c"})", false},
  });
}

TEST(ShippingProcessRequests, ReaderTableAndWrittenForms) {
  // The candidate request reads in either key order, and its array form is accountUniqueId then
  // sourceOrderRef with exactly two items; testRunId is refused as an unknown key.
  expect_reads<ShippingProcessCandidateRequestV1>({
      {R"({"sourceOrderRef":"o","accountUniqueId":"a"})", true},
      {R"(["a","o"])", true},
      {R"(["a","o","t"])", false},
      {R"(["a"])", false},
      {R"({"accountUniqueId":"a","sourceOrderRef":"o","testRunId":"t"})", false},
      {R"({"accountUniqueID":"a","sourceOrderRef":"o"})", false},
      {R"({"accountUniqueId":"a","sourceOrderRef":1})", false},
  });
  // The test-order request needs testRunId, so the candidate's two-member forms are refused.
  expect_reads<ShippingProcessTestOrderRequestV1>({
      {R"(["a","o","t"])", true},
      {R"({"accountUniqueId":"a","sourceOrderRef":"o"})", false},
      {R"(["a"])", false},
  });
  // Both records are written in accountUniqueId, sourceOrderRef, testRunId order.
  EXPECT_EQ(written(ShippingProcessCandidateRequestV1{"a", "o"}), R"({"accountUniqueId":"a","sourceOrderRef":"o"})");
  EXPECT_EQ(written(ShippingProcessTestOrderRequestV1{"a", "o", "t"}),
            R"({"accountUniqueId":"a","sourceOrderRef":"o","testRunId":"t"})");
}

}  // namespace
}  // namespace brenvia
