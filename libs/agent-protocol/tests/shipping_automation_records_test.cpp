/*
 * Checks how the shipping automation records read and write their JSON forms. interval_on wraps
 * one number as nextOrderIntervalSeconds in an accounts object and reads it on the value, held or
 * text road, so one table can compare the roads' milliseconds and error messages. The interval
 * rule turns seconds into whole milliseconds, rounding halves away from zero. It accepts only
 * seconds from 0.1 to 60, judged on the unrounded value. The writer gives the milliseconds back as
 * seconds with a fraction part, and a sweep checks that every allowed value survives the round
 * trip. The other tables pin golden texts and the reader's messages for the three record types.
 */
#include "agent-protocol/shipping_automation_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

using testing::on_held;
using testing::on_text;
using testing::on_value;
using testing::outcome;
using testing::written;

// Any road other than "value" or "held" falls through to on_text. On success the result is the
// milliseconds as decimal text, otherwise the error message, so one string column in the table
// holds both kinds of outcome.
std::string interval_on(std::string_view number, std::string_view road) {
  const std::string text = std::string(R"({"accounts":[],"nextOrderIntervalSeconds":)") + std::string(number) +
                           R"(,"idleOrderPollIntervalSeconds":3})";
  Result<ShippingAutomationAccountsV1, json::Error> r = road == "value" ? on_value<ShippingAutomationAccountsV1>(text)
                                                        : road == "held" ? on_held<ShippingAutomationAccountsV1>(text)
                                                                         : on_text<ShippingAutomationAccountsV1>(text);
  return r ? std::to_string(r->next_order_interval_ms) : r.error().message();
}

TEST(NextOrderInterval, ReadTable) {
  struct Case {
    const char* number;
    const char* road;
    const char* expected;
  };
  // Each millisecond count is seconds times 1000, rounded half away from zero: 2.0625 gives 2062.5
  // and so 2063, and 59.9995 gives 59999.5 and so 60000. The range is judged before rounding, so
  // 0.0999 (99.9 ms) and 60.0001 (60000.1 ms) fail even though they would round into range. Only
  // JSON numbers are taken. 1e400 is reported as out of range, and on the text road the same
  // message gains a position.
  const Case cases[] = {
      {"0.1", "value", "100"},
      {"60", "value", "60000"},
      {"60.0", "value", "60000"},
      {"6e1", "value", "60000"},
      {"5", "value", "5000"},
      {"1.5", "value", "1500"},
      {"0.1005", "value", "101"},  // halves away from zero
      {"0.1004", "value", "100"},
      {"1.0005", "value", "1001"},
      {"59.9995", "value", "60000"},
      {"2.0625", "value", "2063"},
      {"0.0999", "value", "interval out of range"},
      {"60.0001", "value", "interval out of range"},
      {"0", "value", "interval out of range"},
      {"-1", "value", "interval out of range"},
      {"-0", "value", "interval out of range"},
      {"1e400", "value", "interval out of range"},
      {R"("1")", "value", "invalid type: string, expected f64"},
      {"null", "value", "invalid type: null, expected f64"},
      {"true", "value", "invalid type: boolean `true`, expected f64"},
      {"[]", "value", "invalid type: sequence, expected f64"},
      // The pipe's text road: the same rule.
      {"0.1005", "text", "101"},
      {"1e400", "text", "interval out of range at line 1 column 43"},
      // A held body takes the same numbers as the text it came from.
      {"5", "held", "5000"},
      {"61", "held", "interval out of range"},
      {"1.5", "held", "1500"},
      {"0.1005", "held", "101"},
      {"0.0999", "held", "interval out of range"},
      {R"("1")", "held", "invalid type: string, expected f64"},
  };
  // Many rows share an expected string, so each failure names its number and road.
  for (const auto& c : cases) EXPECT_EQ(interval_on(c.number, c.road), c.expected) << c.number << " on " << c.road;

  // The rule alone, on one parsed value.
  EXPECT_EQ(*seconds_to_interval_checked(*json::parse_tree_l("0.25")), 250u);
  EXPECT_EQ(seconds_to_interval_checked(*json::parse_tree_l("0.05")).error().message(), "interval out of range");
}

TEST(NextOrderInterval, EveryMillisecondSurvivesWritingAndReadingBack) {
  ShippingAutomationAccountsV1 record;
  record.idle_order_poll_interval_seconds = 1;
  // Each value is written and read back. A millisecond whose written seconds text reads back as a
  // neighbouring value stops the loop, and the message shows that text.
  for (std::uint32_t ms = kNextOrderIntervalMinMs; ms <= kNextOrderIntervalMaxMs; ++ms) {
    record.next_order_interval_ms = ms;
    const std::string text = written(record);
    auto back = on_value<ShippingAutomationAccountsV1>(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->next_order_interval_ms, ms) << text;
  }
}

TEST(NextOrderInterval, WrittenWithAFractionPart) {
  struct Case {
    std::uint32_t ms;
    const char* text;
  };
  // The seconds are the milliseconds divided by 1000, written with at least one digit after the
  // point: 2000 becomes 2.0 rather than 2, and 1001 keeps all three digits as 1.001.
  for (const Case& c : {Case{1500, "1.5"}, Case{2000, "2.0"}, Case{60000, "60.0"}, Case{100, "0.1"}, Case{1001, "1.001"}}) {
    // Aggregate order is accounts, interval in milliseconds, then idle seconds.
    ShippingAutomationAccountsV1 record{{}, c.ms, 0};
    EXPECT_EQ(written(record), std::string(R"({"accounts":[],"nextOrderIntervalSeconds":)") + c.text +
                                   R"(,"idleOrderPollIntervalSeconds":0})");
  }
}

TEST(AutomationRecords, WrittenFormsAreGolden) {
  // The largest u64 and u32 values, non-ASCII names, quotes inside a label and an all-empty
  // account test the writer's edges; 1500 ms must come out as 1.5.
  ShippingAutomationRunAccountsV1 run{"R1", 18446744073709551615ull, {{"AC-1", "PDD", "拼多多", "店铺 \"A\""}, {"", "", "", ""}},
                                      1500, 4294967295u};
  // Non-ASCII text stays as raw characters, and only the quotes are escaped.
  EXPECT_EQ(written(run), R"({"runId":"R1","accountSelectionVersion":18446744073709551615,"accounts":[)"
                          R"({"uniqueId":"AC-1","platformCode":"PDD","platformName":"拼多多","accountLabel":"店铺 \"A\""},)"
                          R"({"uniqueId":"","platformCode":"","platformName":"","accountLabel":""}],)"
                          R"("nextOrderIntervalSeconds":1.5,"idleOrderPollIntervalSeconds":4294967295})");
  // Reading the golden text back must give an equal record, so writer and reader agree on every
  // field.
  auto back = on_value<ShippingAutomationRunAccountsV1>(written(run));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run);

  // An absent shipment is written as an explicit null rather than left out.
  EXPECT_EQ(written(ShippingAutomationPollResultV1{ShippingAutomationPollStatusV1::IDLE, "AC-1", std::nullopt}),
            R"({"status":"IDLE","accountUniqueId":"AC-1","shipment":null})");
}

TEST(AutomationRecords, ReaderTable) {
  struct Case {
    std::string text;
    std::string (*read)(std::string_view);
    std::string expected;
  };
  auto accounts = [](std::string_view t) { return outcome(on_value<ShippingAutomationAccountsV1>(t)); };
  auto run = [](std::string_view t) { return outcome(on_value<ShippingAutomationRunAccountsV1>(t)); };
  auto poll = [](std::string_view t) { return outcome(on_value<ShippingAutomationPollResultV1>(t)); };
  // Undeclared members such as x and y are skipped at any depth. An array in place of an object
  // must give every member by position: four for an account, five for run accounts, three for a
  // poll result. So the shipment may be left out of the object form but not out of the array form.
  const Case cases[] = {
      // idle pause: a plain u32 without any range of its own
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":0})", accounts, "ok"},
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":4294967295})", accounts, "ok"},
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":5.0})", accounts,
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1e1})", accounts,
       "invalid type: floating point `1e1`, expected u32"},
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":-1})", accounts,
       "invalid value: integer `-1`, expected u32"},
      {R"({"accounts":[],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":4294967296})", accounts,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"accounts":null,"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})", accounts,
       "invalid type: null, expected a sequence"},
      {R"({"accounts":[{"uniqueId":"","platformCode":" ","platformName":"n","accountLabel":"l","x":1}],)"
       R"("nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1,"y":[]})",
       accounts, "ok"},
      {R"({"accounts":[["a","b","c"]],"nextOrderIntervalSeconds":1,"idleOrderPollIntervalSeconds":1})", accounts,
       "invalid length 3, expected struct ShippingAccountV1 with 4 elements"},
      // run accounts in the array form
      {R"(["R",7,[],1.5,3])", run, "ok"},
      {R"(["R",7,[],1.5,3,null])", run, "invalid length 6, expected 5 elements in sequence"},
      {R"(["R",7,[],1.5])", run, "invalid length 4, expected struct ShippingAutomationRunAccountsV1 with 5 elements"},
      {R"(["R",-7,[],1.5,3])", run, "invalid value: integer `-7`, expected u64"},
      // the poll result
      {R"({"status":"IDLE","accountUniqueId":"A"})", poll, "ok"},
      {R"({"status":"IDLE","accountUniqueId":"A","shipment":null})", poll, "ok"},
      {R"({"status":{"READY":null},"accountUniqueId":"A"})", poll, "ok"},
      {R"({"status":"ready","accountUniqueId":"A"})", poll, "unknown variant `ready`, expected one of `IDLE` or `READY`"},
      {R"({"status":"SKIPPED","accountUniqueId":"A"})", poll, "unknown variant `SKIPPED`, expected one of `IDLE` or `READY`"},
      {R"({"status":{"READY":1},"accountUniqueId":"A"})", poll, "invalid type: integer `1`, expected unit"},
      {R"({"status":{},"accountUniqueId":"A"})", poll, "invalid value: map, expected map with a single key"},
      {R"({"status":1,"accountUniqueId":"A"})", poll, "invalid type: integer `1`, expected string or map"},
      {R"({"status":"READY","accountUniqueId":"A","shipment":{}})", poll, "missing field `uniqueId`"},
      {R"(["READY","A"])", poll, "invalid length 2, expected struct ShippingAutomationPollResultV1 with 3 elements"},
      {R"(["READY","A",null])", poll, "ok"},
  };
  // Each failure prints the input text.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;

  // The array form turns 1.5 seconds into 1500 ms, just as the object form does.
  auto array = on_value<ShippingAutomationRunAccountsV1>(R"(["R",7,[],1.5,3])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (ShippingAutomationRunAccountsV1{"R", 7, {}, 1500, 3}));
  // READY in the single-key map form, with a null payload, reads as the plain enum value.
  auto ready = on_value<ShippingAutomationPollResultV1>(R"({"status":{"READY":null},"accountUniqueId":"A"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, ShippingAutomationPollStatusV1::READY);
}

}  // namespace
}  // namespace brenvia
