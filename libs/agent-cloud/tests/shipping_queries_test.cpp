// The query strings of the machine-shipping requests: member order, what is left out, and the byte-by-byte
// percent-encoding of the values.

#include "agent-cloud/shipping_queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia::cloud {
namespace {

TEST(ShippingQueries, AppendQueryMemberEncodesEveryByteButTheUnreserved) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // A missing value adds nothing, while an empty one still writes v=. Letters, digits and ~ . - _
  // pass through. Every other byte, including NUL, 0xFF and each byte of a UTF-8 sequence, becomes
  // % with two upper-case hex digits; space is %20 and + is %2B.
  const std::vector<Case> cases = {
      {std::nullopt, "/p"},
      {"", "/p?v="},
      {"x~y.z-_", "/p?v=x~y.z-_"},
      {"a b&c", "/p?v=a%20b%26c"},
      {"100%", "/p?v=100%25"},
      {"a+b", "/p?v=a%2Bb"},
      {"\xC3\xA9", "/p?v=%C3%A9"},
      {"=?#/", "/p?v=%3D%3F%23%2F"},
      {std::string("\0\x7F\xFF", 3), "/p?v=%00%7F%FF"},
  };
  for (const auto& c : cases) {
    std::string path = "/p";
    append_query_member(path, "v", c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(path, c.expected);
  }
  // When the path already has a query, the next member is joined with &.
  std::string path = "/p?a=1";
  append_query_member(path, "b", "2");
  EXPECT_EQ(path, "/p?a=1&b=2");
}

TEST(ShippingQueries, ShipmentList) {
  // Arguments are page, pageSize, platform, status, search. page and pageSize are always written,
  // and the rest only when set. An empty platform still appears as platform=.
  EXPECT_EQ(build_shipment_list_query({1, 20, {}, {}, {}}), "/machine-shipping/shipments?page=1&pageSize=20");
  EXPECT_EQ(build_shipment_list_query({1, 20, {}, "X", "a b&c"}),
            "/machine-shipping/shipments?page=1&pageSize=20&status=X&search=a%20b%26c");
  EXPECT_EQ(build_shipment_list_query({0, 65535, "", "S", "q"}),
            "/machine-shipping/shipments?page=0&pageSize=65535&platform=&status=S&search=q");
  // 4294967295 is written as plain decimal digits.
  EXPECT_EQ(build_shipment_list_query({4294967295u, 1, {}, {}, {}}),
            "/machine-shipping/shipments?page=4294967295&pageSize=1");
}

TEST(ShippingQueries, TestOrderListPutsSearchBetweenAccountAndPage) {
  // scope is written as its enum name, and the search member goes between accountUniqueId and
  // page.
  EXPECT_EQ(build_test_order_list_query({"A1", {}, 2, 50, ShippingTestOrderScopeV1::ACTIVE}),
            "/machine-shipping/test-orders?accountUniqueId=A1&page=2&pageSize=50&scope=ACTIVE");
  EXPECT_EQ(build_test_order_list_query({"A1", "x", 2, 50, ShippingTestOrderScopeV1::PLATFORM}),
            "/machine-shipping/test-orders?accountUniqueId=A1&search=x&page=2&pageSize=50&scope=PLATFORM");
}

TEST(ShippingQueries, OrderPoolAndNextAccount) {
  // Arguments are account, platform, category, search, page, pageSize. The query instead writes
  // page and pageSize first, then the set filters in that order.
  EXPECT_EQ(build_order_pool_query({{}, {}, "X", {}, 1, 20}),
            "/machine-shipping/automation/order-pool?page=1&pageSize=20&category=X");
  EXPECT_EQ(build_order_pool_query({"A", "P", "C", "s s", 3, 7}),
            "/machine-shipping/automation/order-pool?page=3&pageSize=7&accountUniqueId=A&platform=P&category=C&search=s%20s");
  // The account id goes into the path, and runId and bridgeSessionId follow as query members.
  EXPECT_EQ(build_next_account_path("A1", "R1", "S1"),
            "/machine-shipping/automation/accounts/A1/next?runId=R1&bridgeSessionId=S1");
}

}  // namespace
}  // namespace brenvia::cloud
