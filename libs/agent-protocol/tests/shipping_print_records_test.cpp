/*
 * Tests the print attempt record, the rule that decides whether an attempt sent back answers the
 * call that caused it, and the print check list and resolution records. Golden texts fix the
 * written form, and each record must read back equal to what was written. Reader tables change one
 * member of a good text and compare the outcome message. Attempt records skip unknown members,
 * while print checks, their list and resolutions refuse them. The acceptance table derives each
 * call kind from a single begin call, edits a fresh answer per case, and compares
 * print_attempt_answer_accepted with the expected verdict.
 */
#include "agent-protocol/shipping_print_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

using testing::edited;
using testing::on_held;
using testing::on_value;
using testing::outcome;
using testing::written;

// The printer name mixes non-ASCII text with escaped quotes. Both optional members are null rather
// than absent, which is how the writer puts them.
constexpr const char* kAttempt =
    R"({"attemptId":"A1","purpose":"INITIAL","shipmentUniqueId":"S1","parcelUniqueId":"P1","deviceUniqueId":"D1",)"
    R"("status":"PREPARED","printerName":"标签机 \"1\"","spoolerJobId":null,"completionMode":null})";

TEST(PrintAttemptRecord, WrittenFormIsGolden) {
  // Positional initialisation follows member order: attempt, purpose, shipment, parcel, device,
  // status, printer, spooler job, completion mode.
  ShippingPrintAttemptV1 attempt{"A1", "INITIAL", "S1", "P1", "D1", "PREPARED", "标签机 \"1\"", std::nullopt, std::nullopt};
  EXPECT_EQ(written(attempt), kAttempt);
  // Job 0 is a held value and must be written as 0, not null; the mode is written as its
  // upper-case name.
  attempt.spooler_job_id = 0;
  attempt.completion_mode = PrintCompletionModeV1::QUEUE_IDLE;
  EXPECT_EQ(written(attempt), R"({"attemptId":"A1","purpose":"INITIAL","shipmentUniqueId":"S1","parcelUniqueId":"P1",)"
                              R"("deviceUniqueId":"D1","status":"PREPARED","printerName":"标签机 \"1\"",)"
                              R"("spoolerJobId":0,"completionMode":"QUEUE_IDLE"})");
  auto back = on_value<ShippingPrintAttemptV1>(written(attempt));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, attempt);
}

TEST(PrintAttemptRecord, ReaderTable) {
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;
    std::string expected;
  };
  // Absent optional members read as none. The job id takes 0 to 4294967295 and refuses negatives,
  // fractions and exponent forms. Completion mode takes its exact name or a one-key map with a
  // null value. Status and purpose are free texts, so any string reads, but a null or a number
  // does not.
  const Case cases[] = {
      {{"spoolerJobId"}, std::nullopt, "ok"},
      {{"completionMode"}, std::nullopt, "ok"},
      {{"spoolerJobId"}, "0", "ok"},
      {{"spoolerJobId"}, "4294967295", "ok"},
      {{"spoolerJobId"}, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"spoolerJobId"}, "-1", "invalid value: integer `-1`, expected u32"},
      {{"spoolerJobId"}, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {{"spoolerJobId"}, "1e3", "invalid type: floating point `1e3`, expected u32"},
      {{"completionMode"}, R"("QUEUE_IDLE")", "ok"},
      {{"completionMode"}, R"({"STRICT_SPOOLER":null})", "ok"},
      {{"completionMode"}, R"("queue_idle")",
       "unknown variant `queue_idle`, expected one of `STRICT_SPOOLER` or `QUEUE_IDLE`"},
      {{"completionMode"}, "{}", "invalid value: map, expected map with a single key"},
      {{"completionMode"}, R"({"QUEUE_IDLE":null,"STRICT_SPOOLER":null})", "invalid value: map, expected map with a single key"},
      {{"completionMode"}, R"({"STRICT_SPOOLER":1})", "invalid type: integer `1`, expected unit"},
      // free texts: any text reads, even one the printing code will refuse
      {{"status"}, R"("prepared")", "ok"},
      {{"purpose"}, R"("")", "ok"},
      {{"status"}, "null", "invalid type: null, expected a string"},
      {{"printerName"}, "7", "invalid type: integer `7`, expected a string"},
      {{"deviceUniqueId"}, std::nullopt, "missing field `deviceUniqueId`"},
      {{"whatever"}, R"({"nested":[1,2,{"x":null}]})", "ok"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(kAttempt, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShippingPrintAttemptV1>(text)), c.expected) << text;
  }
  // The array form has nine slots; a tenth is refused with the too-long wording, and eight with
  // the too-short one.
  EXPECT_EQ(outcome(on_value<ShippingPrintAttemptV1>(R"(["A","I","S","P","D","C","N",null,null])")), "ok");
  EXPECT_EQ(outcome(on_value<ShippingPrintAttemptV1>(R"(["A","I","S","P","D","C","N",null])")),
            "invalid length 8, expected struct ShippingPrintAttemptV1 with 9 elements");
  EXPECT_EQ(outcome(on_value<ShippingPrintAttemptV1>(R"(["A","I","S","P","D","C","N",null,null,null])")),
            "invalid length 10, expected 9 elements in sequence");
}

// Builds an attempt that matches the begin call below in every id and in printer name. Status is
// left to the caller, and job and mode are empty.
ShippingPrintAttemptV1 answer(std::string_view status) {
  return {"A1", "INITIAL", "S1", "P1", "D1", std::string(status), "Printer", std::nullopt, std::nullopt};
}

TEST(PrintAttemptRecord, AnswerAcceptanceTable) {
  using Kind = PrintAttemptCallKind;
  // Every other call copies this one and changes only the fields its kind needs, so ids and
  // printer name are the same across all calls.
  const PrintAttemptCallV1 begin{Kind::begin, "A1", "S1", "P1", "Printer", false, std::nullopt, {}};
  PrintAttemptCallV1 reprint = begin;
  reprint.kind = Kind::begin_reprint;
  reprint.reprint = true;
  PrintAttemptCallV1 complete = begin;
  complete.kind = Kind::complete;
  complete.spooler_job_id = 42;
  complete.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  PrintAttemptCallV1 abort_call = begin;
  abort_call.kind = Kind::abort;
  PrintAttemptCallV1 unknown_with_job = begin;
  unknown_with_job.kind = Kind::mark_unknown;
  unknown_with_job.spooler_job_id = 42;
  PrintAttemptCallV1 unknown_without_job = unknown_with_job;
  // Differs from unknown_with_job only in sending no spooler job.
  unknown_without_job.spooler_job_id.reset();

  struct Case {
    const char* what;
    // Held by reference; the calls it refers to outlive the case array, since both live to the end
    // of the test.
    const PrintAttemptCallV1& call;
    std::function<void(ShippingPrintAttemptV1&)> change;
    bool accepted;
  };
  auto none = [](ShippingPrintAttemptV1&) {};
  // Returns a setter for one status; the captured pointer is a string literal, so it stays valid
  // when the case runs.
  auto status = [](const char* s) { return [s](ShippingPrintAttemptV1& a) { a.status = s; }; };
  // Begin needs status PREPARED in exact case, the call's attempt, shipment, parcel and printer, a
  // device id that is not blank (spaces, tab and ideographic space count as blank), no spooler job
  // yet, and purpose INITIAL. The completion mode is not checked. The reprint call differs only in
  // needing purpose REPRINT.
  const Case cases[] = {
      {"begin as sent", begin, status("PREPARED"), true},
      {"begin, completion mode is not looked at", begin,
       [](auto& a) { a.status = "PREPARED"; a.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; }, true},
      {"begin, lower-case status", begin, status("prepared"), false},
      {"begin, another attempt", begin, [](auto& a) { a.status = "PREPARED"; a.attempt_id = "A2"; }, false},
      {"begin, another shipment", begin, [](auto& a) { a.status = "PREPARED"; a.shipment_unique_id = "S2"; }, false},
      {"begin, another parcel", begin, [](auto& a) { a.status = "PREPARED"; a.parcel_unique_id = "P2"; }, false},
      {"begin, another printer", begin, [](auto& a) { a.status = "PREPARED"; a.printer_name = "printer"; }, false},
      {"begin, blank device", begin, [](auto& a) { a.status = "PREPARED"; a.device_unique_id = " \t\u3000"; }, false},
      {"begin, a spooler job already", begin, [](auto& a) { a.status = "PREPARED"; a.spooler_job_id = 1; }, false},
      {"begin, purpose of a reprint", begin, [](auto& a) { a.status = "PREPARED"; a.purpose = "REPRINT"; }, false},
      {"reprint, purpose REPRINT", reprint, [](auto& a) { a.status = "PREPARED"; a.purpose = "REPRINT"; }, true},
      {"reprint, purpose INITIAL", reprint, status("PREPARED"), false},
      {"complete as sent", complete,
       [](auto& a) { a.status = "COMPLETED"; a.spooler_job_id = 42; a.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER; },
       true},
      {"complete, printer differs (not looked at)", complete,
       [](auto& a) {
         // Complete needs COMPLETED with the same job and mode as the call; printer name is not
         // compared, so this case still passes.
         a.status = "COMPLETED"; a.spooler_job_id = 42; a.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
         a.printer_name = "x";
       },
       true},
      {"complete, other job", complete,
       [](auto& a) { a.status = "COMPLETED"; a.spooler_job_id = 43; a.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER; },
       false},
      {"complete, no mode", complete, [](auto& a) { a.status = "COMPLETED"; a.spooler_job_id = 42; }, false},
      {"complete, other mode", complete,
       [](auto& a) { a.status = "COMPLETED"; a.spooler_job_id = 42; a.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; },
       false},
      {"complete, status of a begin", complete,
       [](auto& a) { a.status = "PREPARED"; a.spooler_job_id = 42; a.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER; },
       false},
      {"abort as sent", abort_call, status("ABORTED"), true},
      {"abort, other purpose", abort_call, [](auto& a) { a.status = "ABORTED"; a.purpose = "REPRINT"; }, false},
      {"abort, status of a begin", abort_call, none, false},
      {"unknown with job, same job", unknown_with_job, [](auto& a) { a.status = "RESULT_UNKNOWN"; a.spooler_job_id = 42; }, true},
      {"unknown with job, none back", unknown_with_job, status("RESULT_UNKNOWN"), false},
      {"unknown with job, other job", unknown_with_job, [](auto& a) { a.status = "RESULT_UNKNOWN"; a.spooler_job_id = 7; }, false},
      {"unknown without job, none back", unknown_without_job, status("RESULT_UNKNOWN"), true},
      {"unknown without job, a job back", unknown_without_job, [](auto& a) { a.status = "RESULT_UNKNOWN"; a.spooler_job_id = 7; }, true},
      {"unknown without job, job 0 back", unknown_without_job, [](auto& a) { a.status = "RESULT_UNKNOWN"; a.spooler_job_id = 0; }, false},
      {"unknown, status ABORTED", unknown_without_job, status("ABORTED"), false},
  };
  // Each case edits a fresh answer whose status is blank, so a case must set every field its call
  // checks. Abort needs ABORTED and refuses purpose REPRINT. Mark unknown needs RESULT_UNKNOWN,
  // and a sent job must come back equal; with no job sent, either none or any nonzero job is
  // taken.
  for (const auto& c : cases) {
    ShippingPrintAttemptV1 a = answer("");
    c.change(a);
    EXPECT_EQ(print_attempt_answer_accepted(a, c.call), c.accepted) << c.what;
  }

  // Job 0 sent with mark unknown can never be confirmed.
  PrintAttemptCallV1 zero = unknown_with_job;
  zero.spooler_job_id = 0;
  ShippingPrintAttemptV1 a = answer("RESULT_UNKNOWN");
  // Status and job both match the call, yet the answer is refused, so job 0 is refused even when
  // both sides agree.
  a.spooler_job_id = 0;
  EXPECT_FALSE(print_attempt_answer_accepted(a, zero));
}

// Parcel 2 of 3 planned packages, with a non-ASCII pharmacy name.
constexpr const char* kCheck =
    R"({"attemptId":"A1","shipmentUniqueId":"S1","parcelUniqueId":"P1","parcelSequence":2,"plannedPackageCount":3,)"
    R"("waybillNo":"SF100","sourceOrderNo":"O-9","pharmacyName":"仁心药房"})";

TEST(PrintChecks, WrittenFormsAreGolden) {
  ShippingPrintCheckListV1 list;
  // An empty list still writes its items member as an empty array.
  EXPECT_EQ(written(list), R"({"items":[]})");
  // The second item carries zeros, a blank waybill number and an empty order number, all written
  // as they are. It has no pharmacy name, which is written as null.
  list.items = {{"A1", "S1", "P1", 2, 3, "SF100", "O-9", "仁心药房"}, {"A2", "S2", "P2", 0, 0, " ", "", std::nullopt}};
  EXPECT_EQ(written(list), std::string(R"({"items":[)") + kCheck +
                               R"(,{"attemptId":"A2","shipmentUniqueId":"S2","parcelUniqueId":"P2","parcelSequence":0,)"
                               R"("plannedPackageCount":0,"waybillNo":" ","sourceOrderNo":"","pharmacyName":null}]})");
  auto back = on_value<ShippingPrintCheckListV1>(written(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  EXPECT_EQ(written(ShippingPrintCheckResolutionV1{"A1", "S1", true, PrintCheckOutcomeV1::NOT_OUTPUT}),
            R"({"attemptId":"A1","shipmentUniqueId":"S1","applied":true,"outcome":"NOT_OUTPUT"})");
  // Without an outcome, the member is written as null rather than left out.
  EXPECT_EQ(written(ShippingPrintCheckResolutionV1{"A1", "S1", false, std::nullopt}),
            R"({"attemptId":"A1","shipmentUniqueId":"S1","applied":false,"outcome":null})");
}

TEST(PrintChecks, CheckReaderTable) {
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;
    std::string expected;
  };
  // Pharmacy name may be absent or null, and the parcel sequence takes 0 to 4294967295, only as an
  // integer. An unknown member is refused, and the message lists all eight allowed members in
  // order.
  const Case cases[] = {
      {{"pharmacyName"}, std::nullopt, "ok"},
      {{"pharmacyName"}, "null", "ok"},
      {{"parcelSequence"}, "4294967295", "ok"},
      {{"parcelSequence"}, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"parcelSequence"}, "-1", "invalid value: integer `-1`, expected u32"},
      {{"parcelSequence"}, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {{"parcelSequence"}, R"("1")", "invalid type: string, expected u32"},
      {{"waybillNo"}, R"("   ")", "ok"},  // the cloud client refuses it, not the reader
      {{"waybillNo"}, std::nullopt, "missing field `waybillNo`"},
      {{"total"}, "1",
       "unknown field `total`, expected one of `attemptId`, `shipmentUniqueId`, `parcelUniqueId`, `parcelSequence`, "
       "`plannedPackageCount`, `waybillNo`, `sourceOrderNo`, or `pharmacyName`"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(kCheck, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShippingPrintCheckV1>(text)), c.expected) << text;
  }
  // Seven elements read and leave pharmacy name as none, although the too-short message for six
  // still names eight elements; nine is refused as too long.
  auto seven = on_value<ShippingPrintCheckV1>(R"(["A","S","P",1,2,"W","O"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->pharmacy_name, std::nullopt);
  EXPECT_EQ(outcome(on_value<ShippingPrintCheckV1>(R"(["A","S","P",1,2,"W","O","Ph"])")), "ok");
  EXPECT_EQ(outcome(on_value<ShippingPrintCheckV1>(R"(["A","S","P",1,2,"W"])")),
            "invalid length 6, expected struct ShippingPrintCheckV1 with 8 elements");
  EXPECT_EQ(outcome(on_value<ShippingPrintCheckV1>(R"(["A","S","P",1,2,"W","O",null,null])")),
            "invalid length 9, expected 8 elements in sequence");

  // The later of two waybillNo members wins in cloud data.
  auto twice = on_value<ShippingPrintCheckV1>(
      R"({"attemptId":"A","shipmentUniqueId":"S","parcelUniqueId":"P","parcelSequence":1,"plannedPackageCount":1,)"
      R"("waybillNo":"W1","sourceOrderNo":"O","waybillNo":"W2"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->waybill_no, "W2");
}

TEST(PrintChecks, ListAndResolutionReaderTable) {
  struct Case {
    std::string text;
    std::function<std::string(std::string_view)> read;
    std::string expected;
  };
  // Wrapping each reader in a lambda lets one table mix two record types through one std::function
  // signature.
  auto list = [](std::string_view t) { return outcome(on_value<ShippingPrintCheckListV1>(t)); };
  auto resolution = [](std::string_view t) { return outcome(on_value<ShippingPrintCheckResolutionV1>(t)); };
  // An unknown member is refused at list level and also inside a later item. For resolutions the
  // outcome may be absent, a name, or a one-key map with null. An empty map, a number or a map
  // holding {} is refused by this reader.
  const Case cases[] = {
      {R"({"items":[]})", list, "ok"},
      {R"([[]])", list, "ok"},
      {R"({"items":[],"total":0})", list, "unknown field `total`, expected `items`"},
      {std::string(R"({"items":[)") + kCheck + "," + edited(kCheck, {"x"}, "1") + "]}", list, "unknown field `x`, "
       "expected one of `attemptId`, `shipmentUniqueId`, `parcelUniqueId`, `parcelSequence`, `plannedPackageCount`, "
       "`waybillNo`, `sourceOrderNo`, or `pharmacyName`"},
      {R"({"items":null})", list, "invalid type: null, expected a sequence"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":false})", resolution, "ok"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":{"NOT_OUTPUT":null}})", resolution, "ok"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":"output_confirmed"})", resolution,
       "unknown variant `output_confirmed`, expected one of `OUTPUT_CONFIRMED` or `NOT_OUTPUT`"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":{}})", resolution,
       "invalid value: map, expected map with a single key"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":1})", resolution,
       "invalid type: integer `1`, expected string or map"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":{"NOT_OUTPUT":{}}})", resolution,
       "invalid type: map, expected unit"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":null})", resolution, "invalid type: null, expected a boolean"},
      {R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"traceId":"t"})", resolution,
       "unknown field `traceId`, expected one of `attemptId`, `shipmentUniqueId`, `applied`, or `outcome`"},
      {R"(["A","S",true,null])", resolution, "ok"},
      {R"(["A","S",true])", resolution, "invalid length 3, expected struct ShippingPrintCheckResolutionV1 with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;

  // Held bodies take {"X":{}} as a code.
  auto held = on_held<ShippingPrintCheckResolutionV1>(R"({"attemptId":"A","shipmentUniqueId":"S","applied":true,"outcome":{"NOT_OUTPUT":{}}})");
  ASSERT_TRUE(held);
  // The same text the value reader refused reads here, and the {} payload is dropped, leaving
  // NOT_OUTPUT.
  EXPECT_EQ(held->outcome, PrintCheckOutcomeV1::NOT_OUTPUT);
}

}  // namespace
}  // namespace brenvia
