// Review facts out of ERP rows: the column rules, review times in and out of the machine's time zone, the
// mapping index and its refusals, stable event ids, unmapped platform values and duplicate rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_review_fixtures.hpp"
#include "review_fact.hpp"

namespace brenvia::sync {
namespace {

using test::Cell;
using test::erp_row;
using test::mapping;
using test::mapping_catalog;
using test::TimeZoneOverride;

// A mapped row: 淘宝 reviewed at the given time at 一号复核台, with further cells.
ErpRow fact_row(std::string order_ref, std::string reviewed_at, std::vector<Cell> more = {}) {
  // Adds the four columns every mapped row needs, then the extra cells in order; a cell without a
  // value becomes a SQL null column.
  ErpRowBuilder builder;
  builder.add_string("sourcePlatformValue", "淘宝");
  builder.add_string("sourceOrderRef", std::move(order_ref));
  builder.add_string("sourceReviewStationValue", "一号复核台");
  builder.add_string("reviewedAt", std::move(reviewed_at));
  for (auto& [column, value] : more) {
    if (value) builder.add_string(column, *value);
    else builder.add_null(column);
  }
  return std::move(builder).build();
}

// Builds the index for client "src-1"; if that fails, EXPECT_TRUE records the failure and an empty
// index is returned, so the test goes on and later checks show what follows.
PlatformMappingIndex index_of(const cloud::OrderReviewPlatformMappingCatalogV1& catalog = mapping_catalog()) {
  auto index = build_platform_mapping_index(catalog, "src-1");
  EXPECT_TRUE(index);
  return index ? std::move(*index) : PlatformMappingIndex{};
}

// "(success)" or the error code's name, used in assertion messages and to compare outcomes as
// plain strings.
std::string code_of(const Result<ReviewFactBatch, AgentError>& batch) {
  return batch ? "(success)" : std::string(agent_error_code_text(batch.error().code));
}

// Both upper-case columns match ignoring case, and "SOURCEORDERREF" wins because upper-case
// letters sort before lower-case ones; its value comes back trimmed, "  SO-UPPER " → "SO-UPPER".
TEST(ReviewColumns, NamesIgnoreAsciiCaseAndTheFirstInByteOrderWins) {
  const ErpRow row = erp_row({{"SOURCEORDERREF", "  SO-UPPER "}, {"sourceOrderRef", "SO-lower"}, {"Flag", std::nullopt}});
  EXPECT_EQ(required_review_text(row, "sourceOrderRef"), "SO-UPPER");
  EXPECT_EQ(required_review_text(row, "sourceorderref"), "SO-UPPER");
  EXPECT_EQ(find_review_column(row, "missing"), nullptr);
  ASSERT_NE(find_review_column(row, "flag"), nullptr);
  // A null cell is still found as a column, but it has no text.
  EXPECT_EQ(review_value_text(*find_review_column(row, "flag")), std::nullopt);

  // Typed cells: a number keeps its text "1.50", a bool reads "false", and an array has no text,
  // so required_review_text refuses it.
  ErpRowBuilder typed;
  typed.add_number("n", "1.50");
  typed.add_bool("b", false);
  typed.add("a", json::CanonicalTree(json::CanonicalTree::Array{}));
  const ErpRow values = std::move(typed).build();
  EXPECT_EQ(review_value_text(*find_review_column(values, "n")), "1.50");
  EXPECT_EQ(review_value_text(*find_review_column(values, "b")), "false");
  EXPECT_EQ(review_value_text(*find_review_column(values, "a")), std::nullopt);
  EXPECT_EQ(required_review_text(values, "n"), "1.50");
  EXPECT_EQ(required_review_text(values, "a"), std::nullopt);
}

TEST(ReviewColumns, RequiredTextLimits) {
  const std::string longest(128, 'x');
  // Trimming removes ASCII spaces, tabs and U+3000; 128 bytes is the longest accepted, checked
  // after trimming (the 130-byte padded case passes). Blank, control-bearing and null cells give
  // nothing. "a\x01" "b" is split so the hex escape cannot take in the b.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" \u3000复核\t", "复核"},
      {longest, longest},
      {" " + longest + " ", longest},
      {longest + "x", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [cell, expected] : cases) {
    EXPECT_EQ(required_review_text(erp_row({{"v", cell}}), "v"), expected) << cell.value_or("(null)");
  }
}

// NFKC turns full-width ＪＤ into JD and ① into 1; runs of white space, U+3000 included, become one
// space and the ends are trimmed, so a value of only spaces becomes "".
TEST(ReviewValues, NormalizationIsNfkcWithCollapsedWhiteSpace) {
  EXPECT_EQ(normalize_review_value("ＪＤ\u3000商城"), "JD 商城");
  EXPECT_EQ(normalize_review_value(" A  B \t"), "A B");
  EXPECT_EQ(normalize_review_value("A\u3000B"), "A B");
  EXPECT_EQ(normalize_review_value("\u3000 "), "");
  EXPECT_EQ(normalize_review_value("①号台"), "1号台");
}

// The expected UTC text when the machine zone is Asia/Shanghai and when it is UTC; nullopt means
// the text is refused.
struct TimeCase {
  std::string text;
  std::optional<std::string> shanghai;
  std::optional<std::string> utc;
};

TEST(ReviewTimes, LocalTextsFollowTheMachineZoneAndOffsetsDoNot) {
  // A text without an offset is read in the machine zone (Shanghai 08:30 → 00:30Z). A 'Z' or
  // offset gives the same result in both zones, and only the 'T' form takes one. Trailing fraction
  // zeros are dropped (.250 → .25), with at most nine digits. Results falling before year 0 or
  // after year 9999 are refused.
  const std::vector<TimeCase> cases = {
      {"2024-05-01 08:30:00", "2024-05-01T00:30:00Z", "2024-05-01T08:30:00Z"},
      {"2024-05-01T08:30:00", "2024-05-01T00:30:00Z", "2024-05-01T08:30:00Z"},
      {"2024-05-01 08:30:00.250", "2024-05-01T00:30:00.25Z", "2024-05-01T08:30:00.25Z"},
      {"2024-05-01T08:30:00.000000", "2024-05-01T00:30:00Z", "2024-05-01T08:30:00Z"},  // MySQL DATETIME(6)
      {"2024-05-01 08:30:00.123456789", "2024-05-01T00:30:00.123456789Z", "2024-05-01T08:30:00.123456789Z"},
      {"2024-05-01", "2024-04-30T16:00:00Z", "2024-05-01T00:00:00Z"},  // a bare date is its midnight
      {"2024-05-01T08:30:00.250+08:00", "2024-05-01T00:30:00.25Z", "2024-05-01T00:30:00.25Z"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z"},
      {"2024-05-01T08:30:00-02:30", "2024-05-01T11:00:00Z", "2024-05-01T11:00:00Z"},
      {"0000-01-01 00:00:00", std::nullopt, "0000-01-01T00:00:00Z"},  // before year 0 in UTC
      {"9999-12-31T23:59:59-01:00", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt, std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt, std::nullopt},
      {"2024-05-01 08:30", std::nullopt, std::nullopt},
      {"2024-05-01 08:30:00.", std::nullopt, std::nullopt},
      {"2024-05-01 08:30:00.1234567890", std::nullopt, std::nullopt},
      {"2024-05-01  08:30:00", std::nullopt, std::nullopt},
      {"2024-05-01 08:30:00+08:00", std::nullopt, std::nullopt},
      {"2024/05/01 08:30:00", std::nullopt, std::nullopt},
      {"20240501", std::nullopt, std::nullopt},
  };
  {
    // Each override lives in its own block, so the two zones never apply to the same cases.
    TimeZoneOverride zone("Asia/Shanghai");
    for (const auto& c : cases) EXPECT_EQ(parse_review_timestamp(c.text), c.shanghai) << c.text;
  }
  {
    TimeZoneOverride zone("UTC");
    for (const auto& c : cases) EXPECT_EQ(parse_review_timestamp(c.text), c.utc) << c.text;
  }
}

TEST(ReviewTimes, TheOffsetIsTheZoneOffsetAtTheTextReadAsUtc) {
  TimeZoneOverride zone("America/New_York");
  // 02:30 on the day summer time starts does not exist locally; read as UTC it lies before the change
  // (07:00Z), so winter time (-05:00) applies.
  EXPECT_EQ(parse_review_timestamp("2024-03-10 02:30:00"), "2024-03-10T07:30:00Z");
  // July falls in summer time (-04:00), so 12:00 local is 16:00Z.
  EXPECT_EQ(parse_review_timestamp("2024-07-01 12:00:00"), "2024-07-01T16:00:00Z");
}

TEST(MappingIndex, RefusesACatalogueThatBreaksARule) {
  // Copies the default catalogue and lets the lambda change one field, so each refused case breaks
  // exactly one rule.
  auto with = [](auto change) {
    auto catalog = mapping_catalog();
    change(catalog);
    return catalog;
  };
  using Catalog = cloud::OrderReviewPlatformMappingCatalogV1;
  const std::vector<std::pair<std::string, Catalog>> refused = {
      {"another client", mapping_catalog("src-2")},
      {"same trimmed value", with([](Catalog& c) { c.mappings[1].source_platform_value = " 淘宝 "; })},
      {"same normalized value", with([](Catalog& c) { c.mappings[1].normalized_source_platform_value = "淘宝"; })},
      {"uniqueId of 25 bytes", with([](Catalog& c) { c.mappings[0].unique_id.pop_back(); })},
      {"uniqueId twice", with([](Catalog& c) { c.mappings[1].unique_id = c.mappings[0].unique_id; })},
      {"blank value", with([](Catalog& c) { c.mappings[0].source_platform_value = " \u3000"; })},
      {"value of 129 bytes", with([](Catalog& c) { c.mappings[0].source_platform_value = std::string(129, 'v'); })},
      {"control in value", with([](Catalog& c) { c.mappings[0].source_platform_value = "淘\x7f宝"; })},
      {"blank normalized", with([](Catalog& c) { c.mappings[0].normalized_source_platform_value = " "; })},
      {"code of 65 bytes", with([](Catalog& c) { c.mappings[0].source_platform_code = std::string(65, 'C'); })},
      {"control in code", with([](Catalog& c) { c.mappings[0].source_platform_code = "TAO\nBAO"; })},
      {"version 0", with([](Catalog& c) { c.mappings[0].version = 0; })},
  };
  for (const auto& [name, catalog] : refused) {
    auto index = build_platform_mapping_index(catalog, "src-1");
    ASSERT_FALSE(index) << name;
    // Every broken rule gives the same INVALID_SERVER_RESPONSE.
    EXPECT_EQ(index.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)) << name;
  }

  auto catalog = mapping_catalog();
  // 126 bytes plus two spaces makes 128 as received, the most allowed, and a 64-byte code is the
  // most a code may have.
  catalog.mappings[0].source_platform_value = std::string(126, 'v') + "  ";  // limits apply as received
  catalog.mappings[0].source_platform_code = std::string(64, 'C');
  EXPECT_TRUE(build_platform_mapping_index(catalog, "src-1"));
  // An empty catalogue is accepted; every row is then unmapped, and even a row with reviewedAt
  // "bad" only adds to the unmapped count.
  catalog.mappings.clear();
  auto empty = build_platform_mapping_index(catalog, "src-1");
  ASSERT_TRUE(empty);
  auto batch = read_review_facts(std::vector<ErpRow>{fact_row("SO-1", "bad")}, *empty);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->unmapped_rows, 1u);
}

// The order ref is trimmed into source_primary_key, client_id stays empty, and the payload holds
// reviewedAt in UTC.
TEST(ReviewFacts, BuildsTheFactAndItsStableEventId) {
  TimeZoneOverride zone("Asia/Shanghai");
  const PlatformMappingIndex index = index_of();
  const std::vector<ErpRow> rows = {
      fact_row(" SO-1001 ", "2024-05-01 08:30:00"),
      fact_row("SO-1002", "2024-05-01 09:00:00",
               {{"sourceEventId", " EV-9 "}, {"SourceUpdatedAt", "2024-05-02T09:00:00+08:00"}}),
  };
  auto batch = read_review_facts(rows, index);
  ASSERT_TRUE(batch) << code_of(batch);
  ASSERT_EQ(batch->events.size(), 2u);

  // Event ids worked out independently (Python's hashlib) from the identity rules.
  const OrderReviewEvent& plain = batch->events[0];
  EXPECT_EQ(plain.event_id, "review:6cb38416a50a1c71d9effa024a73380638c8db6fd029f2ff7ac0d65c5f653d89");
  EXPECT_EQ(plain.client_id, "");
  EXPECT_EQ(plain.source_primary_key, "SO-1001");
  EXPECT_EQ(plain.event_type, storage::OrderReviewEventType::review_fact);
  EXPECT_EQ(plain.payload_json,
            R"({"eventId":"review:6cb38416a50a1c71d9effa024a73380638c8db6fd029f2ff7ac0d65c5f653d89",)"
            R"("sourcePlatformValue":"淘宝","sourcePlatformCode":"TAOBAO","sourcePlatformMappingId":)"
            R"("01JREVIEWMAPPING0000000001","sourcePlatformMappingVersion":3,"sourceOrderRef":"SO-1001",)"
            R"("sourceReviewStationValue":"一号复核台","reviewedAt":"2024-05-01T00:30:00Z"})");

  const OrderReviewEvent& sourced = batch->events[1];
  // The second row's "SourceUpdatedAt" is found ignoring case, and its +08:00 time becomes 01:00Z;
  // sourceEventId " EV-9 " is trimmed.
  EXPECT_EQ(sourced.event_id, "review:c19bf38cd7a95a9f13f404d64b6388268a60c74404c69a3fa6671dca6edaec9c");
  auto fact = cloud::read_order_review_fact(sourced.payload_json);
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->source_updated_at, "2024-05-02T01:00:00Z");
  EXPECT_EQ(fact->reviewed_at, "2024-05-01T01:00:00Z");

  // With a source event id and an update time, the content no longer moves the id.
  const ErpRow moved = fact_row("SO-1002", "2024-05-01 10:00:00",
                                {{"sourceEventId", "EV-9"}, {"sourceUpdatedAt", "2024-05-02 09:00:00"}});
  auto again = read_review_facts(std::vector<ErpRow>{moved}, index);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->events.at(0).event_id, sourced.event_id);
  EXPECT_NE(again->events.at(0).payload_json, sourced.payload_json);
}

// One row carries +08:00 and the other is local: in Shanghai both give 00:30Z and merge into one
// event, while in UTC they are eight hours apart and give two events.
TEST(ReviewFacts, OneFactUnderTwoTimeZones) {
  const PlatformMappingIndex index = index_of();
  const std::vector<ErpRow> rows = {fact_row("SO-1", "2024-05-01T08:30:00+08:00"),
                                    fact_row("SO-1", "2024-05-01 08:30:00")};
  auto read_in = [&](const char* zone) {
    TimeZoneOverride override(zone);
    auto batch = read_review_facts(rows, index);
    EXPECT_TRUE(batch) << zone;
    std::vector<std::string> ids;
    if (batch) {
      for (const auto& event : batch->events) ids.push_back(event.event_id);
    }
    return ids;
  };
  const auto shanghai = read_in("Asia/Shanghai");
  const auto utc = read_in("UTC");
  // In Shanghai both rows name the same instant: one event. In UTC the second row is eight hours later.
  ASSERT_EQ(shanghai.size(), 1u);
  ASSERT_EQ(utc.size(), 2u);
  // The row with the offset does not depend on the zone, so its event id is the same under both
  // zones.
  EXPECT_EQ(shanghai[0], utc[0]);
  EXPECT_NE(utc[1], utc[0]);
}

// The row's value, after NFKC and white-space collapsing, becomes "JD 商城", and the mapping is
// found by that value.
TEST(ReviewFacts, FindsTheMappingByTheNormalisedValue) {
  const PlatformMappingIndex index = index_of();
  ErpRow row = erp_row({{"sourcePlatformValue", " ＪＤ\u3000 商城 "}, {"sourceOrderRef", "SO-7"},
                        {"sourceReviewStationValue", "二号台"}, {"reviewedAt", "2024-05-01T00:00:00Z"}});
  auto batch = read_review_facts(std::vector<ErpRow>{row}, index);
  ASSERT_TRUE(batch) << code_of(batch);
  ASSERT_EQ(batch->events.size(), 1u);
  auto fact = cloud::read_order_review_fact(batch->events[0].payload_json);
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->source_platform_value, "ＪＤ\u3000 商城");  // the row's value, only trimmed
  EXPECT_EQ(fact->source_platform_code, "JD");
  EXPECT_EQ(fact->source_platform_mapping_id, test::kJdMappingId);
  EXPECT_EQ(fact->source_platform_mapping_version, 5u);
  EXPECT_EQ(batch->unmapped_rows, 0u);
}

// Unmapped rows are counted and skipped without checking their other columns. 602 = the two
// spellings of one value (trimmed to the same key) + 600 numbered values.
TEST(ReviewFacts, UnmappedRowsAreCountedAndSkipped) {
  const PlatformMappingIndex index = index_of();
  std::vector<ErpRow> rows;
  // An unmatched value does not stop the batch even with an unreadable review time.
  rows.push_back(erp_row({{"sourcePlatformValue", " 拼多多 "}, {"reviewedAt", "yesterday"}}));
  rows.push_back(erp_row({{"sourcePlatformValue", "拼多多"}}));
  for (int i = 0; i < 600; ++i) {
    // "平台" takes 6 bytes in UTF-8, plus 3 digits and the terminating NUL makes 10, which fits the
    // 16-byte buffer.
    char value[16];
    std::snprintf(value, sizeof value, "平台%03d", i);
    rows.push_back(erp_row({{"sourcePlatformValue", value}}));
  }
  rows.push_back(fact_row("SO-1", "2024-05-01T00:00:00Z"));
  auto batch = read_review_facts(rows, index);
  ASSERT_TRUE(batch) << code_of(batch);
  EXPECT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(batch->unmapped_rows, 602u);
  EXPECT_TRUE(batch->truncated);
  // At most 500 distinct values are kept: the first value met takes one slot and 平台000 to 平台498
  // take the other 499. truncated marks that later values were dropped, though they still count in
  // unmapped_rows.
  ASSERT_EQ(batch->unmapped_values.size(), 500u);
  EXPECT_EQ(batch->unmapped_values.at("拼多多"), 2u);
  EXPECT_EQ(batch->unmapped_values.begin()->first, "平台000");
  EXPECT_TRUE(batch->unmapped_values.contains("平台498"));
  EXPECT_FALSE(batch->unmapped_values.contains("平台499"));  // the 501st value met
}

// Identical rows collapse into one event, and events keep the order in which they were first met.
TEST(ReviewFacts, DuplicateRows) {
  const PlatformMappingIndex index = index_of();
  const ErpRow same = fact_row("SO-1", "2024-05-01T00:00:00Z");
  auto twice = read_review_facts(std::vector<ErpRow>{same, fact_row("SO-2", "2024-05-01T00:00:00Z"), same}, index);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->events.size(), 2u);
  EXPECT_EQ(twice->events[0].source_primary_key, "SO-1");
  EXPECT_EQ(twice->events[1].source_primary_key, "SO-2");

  // Two different rows sharing a sourceEventId and an update time get the same identity, and this
  // fails the batch.
  const std::vector<Cell> event = {{"sourceEventId", "EV-1"}, {"sourceUpdatedAt", "2024-05-02T00:00:00Z"}};
  auto conflicting = read_review_facts(
      std::vector<ErpRow>{fact_row("SO-1", "2024-05-01T00:00:00Z", event), fact_row("SO-2", "2024-05-01T00:00:00Z", event)},
      index);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error(), AgentError::of(AgentErrorCode::ERP_SQL_FAILED));
}

TEST(ReviewFacts, AnyBadMappedRowFailsTheBatch) {
  const PlatformMappingIndex index = index_of();
  const std::string ok_time = "2024-05-01T00:00:00Z";
  struct Case {
    std::string name;
    ErpRow row;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"sourceEventId of 512 bytes", fact_row("SO-1", ok_time, {{"sourceEventId", std::string(512, 'e')}}), true},
      {"sourceEventId of 513 bytes", fact_row("SO-1", ok_time, {{"sourceEventId", std::string(513, 'e')}}), false},
      {"sourceEventId with a control", fact_row("SO-1", ok_time, {{"sourceEventId", "E\x02"}}), false},
      {"blank sourceEventId", fact_row("SO-1", ok_time, {{"sourceEventId", "  "}}), true},
      {"sourceOrderRef of 128 bytes", fact_row(std::string(128, 'o'), ok_time), true},
      {"sourceOrderRef of 129 bytes", fact_row(std::string(129, 'o'), ok_time), false},
      {"blank sourceOrderRef", fact_row(" \u3000", ok_time), false},
      {"unreadable reviewedAt", fact_row("SO-1", "2024-13-01 00:00:00"), false},
      {"null reviewedAt", erp_row({{"sourcePlatformValue", "淘宝"}, {"sourceOrderRef", "SO-1"},
                                   {"sourceReviewStationValue", "台"}, {"reviewedAt", std::nullopt}}), false},
      {"no station", erp_row({{"sourcePlatformValue", "淘宝"}, {"sourceOrderRef", "SO-1"}, {"reviewedAt", ok_time}}),
       false},
      {"null sourceUpdatedAt", fact_row("SO-1", ok_time, {{"sourceUpdatedAt", std::nullopt}}), true},
      {"unreadable sourceUpdatedAt", fact_row("SO-1", ok_time, {{"sourceUpdatedAt", "soon"}}), false},
      {"blank platform value", erp_row({{"sourcePlatformValue", " "}}), false},
  };
  for (const auto& c : cases) {
    // Each case follows a good row, so one bad mapped row fails the whole batch, not just itself.
    // Limits: sourceEventId up to 512 bytes, order ref up to 128; a blank sourceEventId and a null
    // sourceUpdatedAt are accepted, and a blank platform value fails instead of counting as
    // unmapped.
    auto batch = read_review_facts(std::vector<ErpRow>{fact_row("SO-0", ok_time), c.row}, index);
    EXPECT_EQ(code_of(batch), c.accepted ? "(success)" : "ERP_SQL_FAILED") << c.name;
  }
}

}  // namespace
}  // namespace brenvia::sync
