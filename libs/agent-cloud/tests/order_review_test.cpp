// Order-review records (queued facts and catalogues, the mapping cache, the replies) and the client against
// the fake cloud.

#include "agent-cloud/order_review_cloud.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "peers/cloud_test_support.hpp"
#include "endpoint_paths.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// Token passed to every client call in the fixture tests below.
constexpr const char* kToken = "review-token";

// The fields follow the record's declared order. The station value holds an escaped quote so that
// escaping is checked. updated_at is left unset by default, so writing this fact gives exactly
// kFactText.
EnterpriseOrderReviewFactV1 sample_fact(std::optional<std::string> updated_at = std::nullopt) {
  return {"ev-1", "淘宝", "TAOBAO", "01HZMAPPING000000000000001", 7, "SO-1", "审单台\"1\"", "2026-12-14T06:00:00Z",
          std::move(updated_at)};
}

// These are the exact bytes expected when writing sample_fact(). Members follow field order and
// there is no whitespace. The Chinese text stays raw UTF-8, the quote becomes \", and
// sourceUpdatedAt is left out rather than written as null when unset.
constexpr std::string_view kFactText =
    R"({"eventId":"ev-1","sourcePlatformValue":"淘宝","sourcePlatformCode":"TAOBAO","sourcePlatformMappingId":"01HZMAPPING000000000000001",)"
    R"("sourcePlatformMappingVersion":7,"sourceOrderRef":"SO-1","sourceReviewStationValue":"审单台\"1\"","reviewedAt":"2026-12-14T06:00:00Z"})";

TEST(OrderReviewRecords, FactGoldenBytesAndReadBack) {
  auto text = write_order_review_fact(sample_fact());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFactText);
  EXPECT_EQ(read_order_review_fact(*text).value(), sample_fact());

  // A set sourceUpdatedAt is written as the last member. The expected text is kFactText with its
  // closing brace cut off, then ,"sourceUpdatedAt":"…"} appended.
  auto with_update = write_order_review_fact(sample_fact("2026-12-13T00:00:00Z"));
  ASSERT_TRUE(with_update);
  EXPECT_EQ(*with_update, std::string(kFactText.substr(0, kFactText.size() - 1)) +
                              R"(,"sourceUpdatedAt":"2026-12-13T00:00:00Z"})");
  EXPECT_EQ(read_order_review_fact(*with_update).value(), sample_fact("2026-12-13T00:00:00Z"));

  // 18446744073709551615 is the largest unsigned 64-bit value. It must come out as exact decimal
  // digits followed by the next comma.
  EnterpriseOrderReviewFactV1 max = sample_fact();
  max.source_platform_mapping_version = 18446744073709551615ULL;
  EXPECT_NE(write_order_review_fact(max).value().find(R"("sourcePlatformMappingVersion":18446744073709551615,)"),
            std::string::npos);
}

TEST(OrderReviewRecords, FactReading) {
  // Replaces the first occurrence of from in kFactText. Each from used below must occur there, or
  // replace throws std::out_of_range.
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string text(kFactText);
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // An explicit null for the optional member reads, and unknown members with nested values are
  // skipped. Dropping reviewedAt names that member in the error. For the unsigned version, -1 is
  // "invalid" while 1.5 and "3" are "invalid type". The array form needs all nine positions: eight
  // are refused and a ninth null reads. Trailing whitespace is allowed but a trailing comma is
  // not.
  const std::vector<Case> cases = {
      {replaced(R"("reviewedAt")", R"("sourceUpdatedAt":null,"reviewedAt")"), ""},
      {replaced(R"("eventId")", R"("x":{"nested":[{}]},"eventId")"), ""},
      {replaced(R"(,"reviewedAt":"2026-12-14T06:00:00Z")", ""), "reviewedAt"},
      {replaced(":7,", ":-1,"), "invalid"},
      {replaced(":7,", ":1.5,"), "invalid type"},
      {replaced(":7,", R"(:"3",)"), "invalid type"},
      {R"(["e","v","c","m",1,"o","s","r"])", "struct EnterpriseOrderReviewFactV1 with 9 elements"},
      {R"(["e","v","c","m",1,"o","s","r",null])", ""},
      {std::string(kFactText) + "\n ", ""},
      {std::string(kFactText) + ",", "trailing"},
      {R"("fact")", "struct EnterpriseOrderReviewFactV1"},
  };
  for (const auto& c : cases) {
    auto read = read_order_review_fact(c.text);
    // An empty error means the text must read; otherwise it must fail with that substring in its
    // message.
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << reading_error(read);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.text << ": " << read.error().message();
    }
  }
}

TEST(OrderReviewRecords, StationCatalogAndReplies) {
  // An empty catalog still writes the sourceValues member, as an empty array.
  EXPECT_EQ(write_order_review_station_catalog({}).value(), R"({"sourceValues":[]})");
  EXPECT_TRUE(read_order_review_station_catalog(R"({"sourceValues":[]})"));
  // The list itself is not nullable, so null is refused even though an empty array reads.
  EXPECT_FALSE(read_order_review_station_catalog(R"({"sourceValues":null})"));
  // In the array form the outer array holds the struct's one element, here the list ["A"].
  auto one = read_order_review_station_catalog(R"([["A"]])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->source_values, std::vector<std::string>{"A"});
  auto empty_array = read_order_review_station_catalog("[]");
  ASSERT_FALSE(empty_array);
  EXPECT_EQ(empty_array.error().expected, "struct OrderReviewStationCatalogUploadV1 with 1 element");

  // sourceValueCount is bounded at 4294967295 (2^32−1). One more is refused, and so is a reply
  // without syncedAt.
  EXPECT_TRUE(json::from_json<OrderReviewStationCatalogUploadResponseV1>(R"({"sourceValueCount":4294967295,"syncedAt":"t"})"));
  EXPECT_FALSE(json::from_json<OrderReviewStationCatalogUploadResponseV1>(R"({"sourceValueCount":4294967296,"syncedAt":"t"})"));
  EXPECT_FALSE(json::from_json<OrderReviewStationCatalogUploadResponseV1>(R"({"sourceValueCount":1})"));

  using S = OrderReviewFactUploadStatus;
  struct Case {
    std::string text;
    std::optional<OrderReviewFactUploadItemResultV1> expected;
  };
  // Status reads either as a bare name or as a one-member object whose value is null. The array
  // form reads with three elements, and the last two then take false and no message. Two elements,
  // a lower-case or unknown name, and a repeated eventId are refused.
  const std::vector<Case> results = {
      {R"({"eventId":"e","sourceOrderRef":"o","status":"UPDATED"})", OrderReviewFactUploadItemResultV1{"e", "o", S::UPDATED, false, std::nullopt}},
      {R"({"eventId":"e","sourceOrderRef":"o","status":{"FAILED":null},"errorMessage":null})", OrderReviewFactUploadItemResultV1{"e", "o", S::FAILED, false, std::nullopt}},
      {R"(["e","o","SUCCESS"])", OrderReviewFactUploadItemResultV1{"e", "o", S::SUCCESS, false, std::nullopt}},
      {R"(["e","o","FAILED",true,"m"])", OrderReviewFactUploadItemResultV1{"e", "o", S::FAILED, true, "m"}},
      {R"(["e","o"])", std::nullopt},
      {R"({"eventId":"e","sourceOrderRef":"o","status":"failed"})", std::nullopt},
      {R"({"eventId":"e","sourceOrderRef":"o","status":"CREATED"})", std::nullopt},
      {R"({"eventId":"e","eventId":"e","sourceOrderRef":"o","status":"SUCCESS"})", std::nullopt},
  };
  for (const auto& c : results) {
    auto read = json::from_json<OrderReviewFactUploadItemResultV1>(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << reading_error(read);
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // A failed status reading lists the accepted names in this order.
  auto unknown = json::from_json<OrderReviewFactUploadItemResultV1>(R"(["e","o","CREATED"])");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().names, (std::vector<std::string>{"SUCCESS", "UPDATED", "DUPLICATE", "FAILED"}));
  // Refused. Unlike the reply in ThreeOperations it lacks failedCount, and its results are empty
  // although itemCount is 1.
  EXPECT_FALSE(json::from_json<OrderReviewFactsBatchUploadResponseV1>(
      R"({"itemCount":1,"successCount":1,"duplicateCount":0,"results":[]})"));
}

TEST(OrderReviewRecords, MappingCatalogCacheRoundTrip) {
  // Holds a client id, a version, two mappings and two platform options. One option has no
  // unavailableReason and one has a reason, so both the null and the string form round-trip.
  const OrderReviewPlatformMappingCatalogV1 catalog{
      "CLIENT-1",
      42,
      {{"01HZMAPPING000000000000001", "淘宝", "taobao", "TAOBAO", 3, true, "c", "u"},
       {"01HZMAPPING000000000000002", "JD", "jd", "JD", 0, false, "c", "u"}},
      {{"TAOBAO", "淘宝", true, std::nullopt}, {"PDD", "拼多多", false, "not contracted"}}};
  auto text = write_order_review_mapping_catalog(catalog);
  ASSERT_TRUE(text);
  // Unlike the fact's sourceUpdatedAt, an unset unavailableReason is written as an explicit null.
  EXPECT_NE(text->find(R"({"value":"TAOBAO","label":"淘宝","automaticShippingSupported":true,"unavailableReason":null})"),
            std::string::npos);
  EXPECT_EQ(read_order_review_mapping_catalog(*text).value(), catalog);

  // A missing platformOptions reads as an empty list, but null is refused. A missing mappings
  // member is refused outright.
  auto no_options = read_order_review_mapping_catalog(R"({"externalDatabaseClientUniqueId":"C","version":1,"mappings":[]})");
  ASSERT_TRUE(no_options);
  EXPECT_TRUE(no_options->platform_options.empty());
  EXPECT_FALSE(read_order_review_mapping_catalog(R"({"externalDatabaseClientUniqueId":"C","version":1,"mappings":[],"platformOptions":null})"));
  EXPECT_FALSE(read_order_review_mapping_catalog(R"({"externalDatabaseClientUniqueId":"C","version":1})"));
  // The mapping in array form has null in its sixth position, where the catalog built above has a
  // boolean, and that refuses the whole catalog.
  EXPECT_FALSE(read_order_review_mapping_catalog(
      R"({"externalDatabaseClientUniqueId":"C","version":1,"mappings":[["u","v","n","c",1,null,"c","u"]]})"));
}

class OrderReviewClient : public FakeCloudTest {
 protected:
  // Prefix test: rfind with position 0 only matches a header line that starts with
  // "Content-Type:", and the match is case-sensitive.
  static bool has_content_type(const test_peers::RecordedRequest& request) {
    return std::any_of(request.header_lines.begin(), request.header_lines.end(),
                       [](const std::string& line) { return line.rfind("Content-Type:", 0) == 0; });
  }
};

TEST_F(OrderReviewClient, ThreeOperations) {
  // The replies are keyed by method and path, and each data payload is wrapped by ok_envelope.
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("GET", "/api/v1/external-database/order-review-platform-mappings", 200,
                      ok_envelope(R"({"externalDatabaseClientUniqueId":"C","version":9,"mappings":[]})")),
      FakeReply::json("PUT", "/api/v1/external-database/order-review-stations/catalog", 200,
                      ok_envelope(R"({"sourceValueCount":2,"syncedAt":"t"})")),
      FakeReply::json("POST", "/api/v1/external-database/order-review-facts/batch", 200,
                      ok_envelope(R"({"itemCount":1,"successCount":0,"failedCount":0,"duplicateCount":0,)"
                                  R"("results":[{"eventId":"ev-1","sourceOrderRef":"SO-1","status":"UPDATED"}]})")),
  }));
  CloudOrderReview client(endpoint_);
  auto mappings = client.fetch_order_review_platform_mappings(kToken);
  ASSERT_TRUE(mappings) << code_of(mappings);
  EXPECT_EQ(mappings->version, 9u);
  auto stations = client.upload_order_review_station_catalog(kToken, {{"A", "B"}});
  ASSERT_TRUE(stations) << code_of(stations);
  auto facts = client.upload_order_review_facts(kToken, {{sample_fact()}});
  ASSERT_TRUE(facts) << code_of(facts);
  EXPECT_EQ(facts->results.at(0).status, OrderReviewFactUploadStatus::UPDATED);

  // Requests are recorded in the order sent. The GET carries neither a body nor a Content-Type
  // header. The POST body wraps the same bytes that write_order_review_fact produces in an items
  // array.
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_FALSE(has_content_type(log[0]));
  EXPECT_EQ(log[1].body, R"({"sourceValues":["A","B"]})");
  EXPECT_EQ(log[2].body, R"({"items":[)" + std::string(kFactText) + "]}");
}

TEST_F(OrderReviewClient, Refusals) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // HTTP 409 maps to ERP_SYNC_REJECTED. Null data, or one result with an unknown status such as
  // SKIPPED, makes the whole reply INVALID_SERVER_RESPONSE. An envelope with success false is
  // judged by its code even under HTTP 200: 401 is AUTHORIZATION_REJECTED and 429 is
  // BACKEND_UNAVAILABLE.
  const std::vector<Case> cases = {
      {409, "{}", "ERP_SYNC_REJECTED"},
      {200, ok_envelope("null"), "INVALID_SERVER_RESPONSE"},
      {200, ok_envelope(R"({"itemCount":1,"successCount":0,"failedCount":0,"duplicateCount":0,)"
                        R"("results":[{"eventId":"e","sourceOrderRef":"o","status":"SKIPPED"}]})"),
       "INVALID_SERVER_RESPONSE"},
      {200, R"({"success":false,"code":401,"message":""})", "AUTHORIZATION_REJECTED"},
      {200, R"({"success":false,"code":429,"message":""})", "BACKEND_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // The replies are reset and a new client is built for each case, so the cases do not share
    // state.
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("", "/api/v1/external-database/order-review-facts/batch", c.status, c.body)}));
    EXPECT_EQ(code_of(CloudOrderReview(endpoint_).upload_order_review_facts(kToken, {})), c.code)
        << c.status << " " << c.body;
  }
  // The station catalog upload maps 409 the same way as the facts upload.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("PUT", "/api/v1/external-database/order-review-stations/catalog", 409, "{}")}));
  EXPECT_EQ(code_of(CloudOrderReview(endpoint_).upload_order_review_station_catalog(kToken, {{"A"}})),
            "ERP_SYNC_REJECTED");
}

}  // namespace
}  // namespace brenvia::cloud
