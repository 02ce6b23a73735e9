// The paths with query strings of the machine-shipping GET and poll requests. The values appended as query
// members are percent-encoded here, byte by byte: only A-Z a-z 0-9 - . _ ~ stay as they are, every other byte
// (a blank, a plus sign, each byte of a multi-byte character) becomes %XX with upper-case digits. Identifiers
// that go into the path part are inserted unchanged: the client admits only identifier characters there.
//
//   build_shipment_list_query({1, 20, {}, "X", "a b&c"})
//     == "/machine-shipping/shipments?page=1&pageSize=20&status=X&search=a%20b%26c"
//
// Pure functions; they check nothing (the client checks the values before it calls them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent-protocol/shipping_request_records.hpp"

namespace brenvia::cloud {

// Appends "?name=value" (or "&name=value" once `target` holds a '?') with the value percent-encoded;
// nothing when the value is none. A present empty value gives "name=" alone.
void append_query_member(std::string& target, std::string_view name, std::optional<std::string_view> value);

std::string build_shipment_list_query(const ShipmentListQueryV1& query);
// The account goes in unchanged; search (when present) stands between it and the page.
std::string build_test_order_list_query(const ShippingTestOrdersQueryV1& query);
std::string build_order_pool_query(const ShippingPlatformOrderPoolQueryV1& query);
// "/machine-shipping/automation/accounts/{account}/next?runId=..&bridgeSessionId=..".
std::string build_next_account_path(std::string_view account_unique_id, std::string_view run_id,
                                    std::string_view bridge_session_id);

}  // namespace brenvia::cloud
