// The customer rules on rows as the database layer hands them over (JSON objects), and the cut into batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "erp_customers_rows.hpp"

namespace brenvia::sync {
namespace {

using Reason = ErpInvalidRowReasonV1;

// Parses JSON text into a row. A parse failure is reported as a test failure, and an empty ErpRow
// is returned so the remaining checks still run.
ErpRow row(const std::string& json) {
  auto tree = json::parse_tree_l(json);
  EXPECT_TRUE(tree) << json;
  return tree ? *tree : ErpRow();
}

// Writes a tree back to text for comparison. The "<unwritable>" placeholder makes a write error
// show up as a mismatch instead of a crash.
std::string text_of(const json::CanonicalTree& tree) {
  auto text = json::write_tree(tree);
  return text ? *text : std::string("<unwritable>");
}

// The name cases repeat a three-byte UTF-8 character, so 200 of them is 600 bytes. Character
// limits and byte limits therefore give different results here.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// One customer row with the given members after a valid key and name.
std::string customer(const std::string& members) {
  return R"({"sourceCustomerId":"C1","customerName":"仁和大药房")" + (members.empty() ? "" : "," + members) + "}";
}

struct RowCase {
  std::string name;
  std::string row;
  std::string record;                   // the record sent, or empty when the customer is invalid
  ErpInvalidRowV1 invalid{};            // the sample when invalid
};

// Each case is converted as a one-row input. Expected records list members in sorted key order,
// which is how written trees come out. Key failures are labelled with the row-number sample "第 1
// 行"; failures found after a usable key are labelled with the key C1.
TEST(CustomerRows, MembersFollowTheCustomerRules) {
  const std::string name200 = repeat("药", 200);
  const std::vector<RowCase> cases = {
      {"number key", R"({"sourceCustomerId":12345,"customerName":"甲"})",
       R"({"customerName":"甲","sourceCustomerId":"12345"})", {}},
      {"key trimmed", R"({"sourceCustomerId":"  A-1\t ","customerName":"甲"})",
       R"({"customerName":"甲","sourceCustomerId":"A-1"})", {}},
      {"64-byte key", R"({"sourceCustomerId":")" + repeat("k", 64) + R"(","customerName":"甲"})",
       R"({"customerName":"甲","sourceCustomerId":")" + repeat("k", 64) + R"("})", {}},
      {"fraction key", R"({"sourceCustomerId":12.5,"customerName":"甲"})", "",
       {"第 1 行", Reason::INVALID_VALUE, "sourceCustomerId"}},
      {"boolean key", R"({"sourceCustomerId":true,"customerName":"甲"})", "",
       {"第 1 行", Reason::INVALID_VALUE, "sourceCustomerId"}},
      {"blank key", R"({"sourceCustomerId":"   ","customerName":"甲"})", "",
       {"第 1 行", Reason::REQUIRED_EMPTY, "sourceCustomerId"}},
      {"65-byte key", R"({"sourceCustomerId":")" + repeat("k", 65) + R"(","customerName":"甲"})", "",
       {"第 1 行", Reason::INVALID_VALUE, "sourceCustomerId"}},
      {"tab inside key", R"({"sourceCustomerId":"A\tB","customerName":"甲"})", "",
       {"第 1 行", Reason::INVALID_VALUE, "sourceCustomerId"}},
      {"200 characters", R"({"sourceCustomerId":"C1","customerName":")" + name200 + R"("})",
       R"({"customerName":")" + name200 + R"(","sourceCustomerId":"C1"})", {}},
      {"201 characters", R"({"sourceCustomerId":"C1","customerName":")" + name200 + R"(药"})", "",
       {"C1", Reason::INVALID_VALUE, "customerName"}},
      {"name missing", R"({"sourceCustomerId":"C1"})", "", {"C1", Reason::REQUIRED_EMPTY, "customerName"}},
      {"name blank", R"({"sourceCustomerId":"C1","customerName":" \u0007 "})", "",
       {"C1", Reason::REQUIRED_EMPTY, "customerName"}},
      {"name boolean", R"({"sourceCustomerId":"C1","customerName":false})", "",
       {"C1", Reason::INVALID_VALUE, "customerName"}},
      {"line feed and bell", R"({"sourceCustomerId":"C1","customerName":" 仁和\n大药\u0007房 "})",
       R"({"customerName":"仁和 大药房","sourceCustomerId":"C1"})", {}},
      {"number name as written", R"({"sourceCustomerId":"C1","customerName":1.50})",
       R"({"customerName":"1.50","sourceCustomerId":"C1"})", {}},
      {"optional texts", customer(R"("address":" 北京市 ","phone":"010-1","creditCode":"91110000")"),
       R"({"address":"北京市","creditCode":"91110000","customerName":"仁和大药房","phone":"010-1","sourceCustomerId":"C1"})",
       {}},
      {"blank address left out", customer(R"("address":"  ","phone":null)"),
       R"({"customerName":"仁和大药房","sourceCustomerId":"C1"})", {}},
      {"credit code too long", customer(R"("creditCode":")" + repeat("9", 33) + R"(")"), "",
       {"C1", Reason::INVALID_VALUE, "creditCode"}},
      {"first failing text decides", customer(R"("address":[],"phone":")" + repeat("1", 65) + R"(")"), "",
       {"C1", Reason::INVALID_VALUE, "address"}},
      {"timestamp with blank", customer(R"("sourceUpdatedAt":"2024-03-05 08:30:00")"),
       R"({"customerName":"仁和大药房","sourceCustomerId":"C1","sourceUpdatedAt":"2024-03-05T08:30:00Z"})", {}},
      {"timestamp with fraction", customer(R"("sourceUpdatedAt":"2024-03-05T08:30:00.000000")"),
       R"({"customerName":"仁和大药房","sourceCustomerId":"C1","sourceUpdatedAt":"2024-03-05T08:30:00.000000Z"})",
       {}},
      {"timestamp with offset", customer(R"("sourceUpdatedAt":"2024-03-05 08:30:00+08:00")"),
       R"({"customerName":"仁和大药房","sourceCustomerId":"C1","sourceUpdatedAt":"2024-03-05T08:30:00+08:00"})", {}},
      {"timestamp blank left out", customer(R"("sourceUpdatedAt":" ")"),
       R"({"customerName":"仁和大药房","sourceCustomerId":"C1"})", {}},
      {"bare date refused", customer(R"("sourceUpdatedAt":"2024-03-05")"), "",
       {"C1", Reason::INVALID_VALUE, "sourceUpdatedAt"}},
      {"hour 24 refused", customer(R"("sourceUpdatedAt":"2024-03-05T24:00:00")"), "",
       {"C1", Reason::INVALID_VALUE, "sourceUpdatedAt"}},
      {"timestamp number refused", customer(R"("sourceUpdatedAt":20240305)"), "",
       {"C1", Reason::INVALID_VALUE, "sourceUpdatedAt"}},
      {"extra copied unchanged", customer(R"("level":2.50,"vip":true,"note":" a ","gone":null,"extra":"x")"),
       R"({"customerName":"仁和大药房","extra":{"extra":"x","level":2.50,"note":" a ","vip":true},)"
       R"("sourceCustomerId":"C1"})",
       {}},
      {"extra object", customer(R"("tags":{"a":1})"), "", {"C1", Reason::INVALID_VALUE, "extra"}},
      {"name fails before extra", R"({"sourceCustomerId":"C1","tags":[1]})", "",
       {"C1", Reason::REQUIRED_EMPTY, "customerName"}},
  };
  for (const RowCase& each : cases) {
    SCOPED_TRACE(each.name);
    // A single row per call, so rows_read is 1 and any row-number label refers to the first row.
    const CustomerRows result = convert_customer_rows({row(each.row)});
    EXPECT_EQ(result.summary.rows_read, 1u);
    // An empty expected record selects the invalid path. A valid row must produce no invalid key
    // and a zero count.
    if (!each.record.empty()) {
      ASSERT_EQ(result.records.size(), 1u);
      EXPECT_EQ(text_of(result.records[0]), each.record);
      EXPECT_TRUE(result.invalid_keys.empty());
      EXPECT_EQ(result.summary.invalid_row_count, 0u);
    } else {
      EXPECT_TRUE(result.records.empty());
      EXPECT_EQ(result.summary.invalid_row_count, 1u);
      EXPECT_EQ(result.summary.invalid_rows, std::vector<ErpInvalidRowV1>{each.invalid});
      // A row without a usable key is not sent at all; a customer with a bad member is sent as its key.
      const bool keyed = each.invalid.sourceGoodsCode == "C1";
      // The sample's label is read from its sourceGoodsCode field. Only a label equal to the key
      // C1 means the row had a usable key and is listed among invalid_keys.
      EXPECT_EQ(result.invalid_keys, keyed ? std::vector<std::string>{"C1"} : std::vector<std::string>{});
    }
  }
}

// `count` members named x0, x1, ...: values of 1,000 bytes, the last of `last_value_bytes`.
std::string extra_members(std::size_t count, std::size_t last_value_bytes) {
  // Joins the members with a leading comma and then drops the first character. Count must be at
  // least 1: with no members, substr(1) on the empty string throws std::out_of_range.
  std::string members;
  for (std::size_t i = 0; i < count; ++i) {
    // Only the last member gets last_value_bytes; every other member gets 1000 bytes.
    const std::size_t bytes = i + 1 == count ? last_value_bytes : 1000;
    members += R"(,"x)" + std::to_string(i) + R"(":")" + repeat("v", bytes) + R"(")";
  }
  return members.substr(1);
}

TEST(CustomerRows, ExtraIsMeasuredAsWrittenWithBlanks) {
  // {"x0":"…","x1":"…",…}: two braces, 7 + value bytes per member, a comma after each member but the last.
  auto compact = [](std::size_t count, std::size_t last) { return 2 + (count - 1) * 1008 + 7 + last; };
  // 4 members, compact 4090: 4090 + 4 + 3 = 4097, one over.
  const std::size_t last4 = 4090 - compact(4, 0);
  ASSERT_EQ(compact(4, last4), 4090u);
  CustomerRows four = convert_customer_rows({row(customer(extra_members(4, last4)))});
  EXPECT_TRUE(four.records.empty());
  EXPECT_EQ(four.summary.invalid_rows, (std::vector<ErpInvalidRowV1>{{"C1", Reason::INVALID_VALUE, "extra"}}));
  // 3 members, compact 4090: 4090 + 3 + 2 = 4095, accepted.
  const std::size_t last3 = 4090 - compact(3, 0);
  ASSERT_EQ(compact(3, last3), 4090u);
  CustomerRows three = convert_customer_rows({row(customer(extra_members(3, last3)))});
  ASSERT_EQ(three.records.size(), 1u);
  ASSERT_NE(three.records[0].find("extra"), nullptr);
  // The stored extra is written compact: 4090 bytes, even though it was measured as 4095 with
  // blanks.
  EXPECT_EQ(text_of(*three.records[0].find("extra")).size(), 4090u);
  // 4 members at exactly 4096 pass; one byte more fails.
  const std::size_t fit = 4096 - 7 - compact(4, 0);
  EXPECT_EQ(convert_customer_rows({row(customer(extra_members(4, fit)))}).records.size(), 1u);
  EXPECT_EQ(convert_customer_rows({row(customer(extra_members(4, fit + 1)))}).records.size(), 0u);
}

TEST(CustomerRows, KeysKeepTheirFirstPlaceAndDuplicatesSpoilTheCustomer) {
  // A appears three times, once as " A ", which trims to the same key. The third row has no key, C
  // has no name, and B and D are clean.
  const ErpRows rows = {
      row(R"({"sourceCustomerId":"A","customerName":"甲"})"),
      row(R"({"sourceCustomerId":"B","customerName":"乙"})"),
      row(R"({"customerName":"无编号"})"),
      row(R"({"sourceCustomerId":" A ","customerName":"甲二"})"),
      row(R"({"sourceCustomerId":"C"})"),
      row(R"({"sourceCustomerId":"A","customerName":"甲三"})"),
      row(R"({"sourceCustomerId":"D","customerName":"丁"})"),
  };
  const CustomerRows result = convert_customer_rows(rows);
  EXPECT_EQ(result.summary.rows_read, 7u);
  std::vector<std::string> sent;
  for (const auto& record : result.records) sent.push_back(*record.find("sourceCustomerId")->as_string());
  // A's first row was valid, yet no A record is sent: a duplicate spoils the whole key, not just
  // the later rows.
  EXPECT_EQ(sent, (std::vector<std::string>{"B", "D"}));
  // Each spoiled key is listed once, whether it was spoiled by duplicates or by a bad member.
  EXPECT_EQ(result.invalid_keys, (std::vector<std::string>{"A", "C"}));
  // The row-number sample comes as the row is met; customer samples follow in key order.
  EXPECT_EQ(result.summary.invalid_rows,
            (std::vector<ErpInvalidRowV1>{{"第 3 行", Reason::REQUIRED_EMPTY, "sourceCustomerId"},
                                          {"A", Reason::DUPLICATE_KEY, "sourceCustomerId"},
                                          {"C", Reason::REQUIRED_EMPTY, "customerName"}}));
  // Three rows hold A, yet the count is 3 in all: the keyless row, A and C. Duplicates count once
  // per customer, not once per row.
  EXPECT_EQ(result.summary.invalid_row_count, 3u);
}

TEST(CustomerRows, TwentySamplesAreKeptAndEveryRowCounted) {
  ErpRows rows;
  // 25 keyed rows with no name: each one is invalid and keyed, so each also appears among
  // invalid_keys.
  for (int i = 0; i < 25; ++i) rows.push_back(row(R"({"sourceCustomerId":"K)" + std::to_string(i) + R"("})"));
  const CustomerRows result = convert_customer_rows(rows);
  EXPECT_EQ(result.summary.invalid_row_count, 25u);
  // Samples stop at 20 while the count keeps going, so the summary stays bounded in size no matter
  // how many rows fail.
  EXPECT_EQ(result.summary.invalid_rows.size(), 20u);
  EXPECT_EQ(result.invalid_keys.size(), 25u);
}

TEST(CustomerTimestamps, TheTimestampRule) {
  // From these cases: a single blank or a T separates date and time. A missing offset gains Z,
  // while z and explicit ±HH:MM offsets are kept. Fractions run from 1 to 9 digits. Calendar dates
  // are checked, so 2024 allows Feb 29 and 2023 does not. Hours stay below 24 and minutes below
  // 60, both in the time and in the offset. An empty expectation means nullopt.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05T08:30:00", "2024-03-05T08:30:00Z"},
      {"2024-03-05 08:30:00.123456789", "2024-03-05T08:30:00.123456789Z"},
      {"2024-03-05T08:30:00.123+08:00", "2024-03-05T08:30:00.123+08:00"},
      {"2024-03-05T08:30:00z", "2024-03-05T08:30:00z"},
      {"2024-02-29T23:59:59-23:59", "2024-02-29T23:59:59-23:59"},
      {"2024-03-05", ""},
      {"2023-02-29T00:00:00", ""},
      {"2024-03-05T08:60:00", ""},
      {"2024-03-05T08:30:00.", ""},
      {"2024-03-05T08:30:00.1234567890", ""},
      {"2024-03-05T08:30:00+24:00", ""},
      {"2024-03-05T08:30:00+0800", ""},
      {"2024/03/05 08:30:00", ""},
      {"2024-03-05  08:30:00", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_timestamp(input).value_or(""), expected);
  }
}

// Identical minimal records are enough here, because only the batch counts are compared.
std::vector<json::CanonicalTree> records(std::size_t count) {
  return std::vector<json::CanonicalTree>(count, row(R"({"sourceCustomerId":"C"})"));
}

// Checks that only the last batch is marked complete and that every batch carries the sync id. It
// then reduces each batch to its pair of record count and invalid-key count.
std::vector<std::pair<std::size_t, std::size_t>> shape(const std::vector<cloud::ErpCustomerSyncBatchV1>& batches) {
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].complete, i + 1 == batches.size()) << "batch " << i;
    EXPECT_EQ(batches[i].sync_id, "customer-7");
    sizes.emplace_back(batches[i].records.size(), batches[i].invalid.size());
  }
  return sizes;
}

// Records and invalid keys fill batches independently, up to 200 of each per batch. With 10
// records and 250 keys the first batch takes 10 and 200, and the second takes the remaining 50
// keys. No input at all still yields one complete, empty batch; 200 of each fits exactly one
// batch.
TEST(CustomerBatches, TwoHundredOfEachListPerBatch) {
  using Shape = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(shape(customer_batches("customer-7", {}, {})), (Shape{{0, 0}}));
  EXPECT_EQ(shape(customer_batches("customer-7", records(450), {})), (Shape{{200, 0}, {200, 0}, {50, 0}}));
  EXPECT_EQ(shape(customer_batches("customer-7", records(10), std::vector<std::string>(250, "K"))),
            (Shape{{10, 200}, {0, 50}}));
  EXPECT_EQ(shape(customer_batches("customer-7", records(200), std::vector<std::string>(200, "K"))),
            (Shape{{200, 200}}));
}

}  // namespace
}  // namespace brenvia::sync
