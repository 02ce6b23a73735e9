/*
 * Builds request paths with query strings for the machine-shipping list and automation endpoints.
 * append_query_member adds one percent-encoded name=value member and skips absent values. It
 * chooses '?' or '&' by whether the path already holds a '?'. The page members carry no separator
 * of their own, so each builder places one before them.
 */
#include "agent-cloud/shipping_queries.hpp"

#include "agent-core/ascii.hpp"

namespace brenvia::cloud {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The RFC 3986 unreserved set: letters, digits and "-._~" pass through unencoded.
bool is_unreserved(char c) noexcept { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// An absent string becomes an absent view, which append_query_member skips. The view points into
// the query's own string.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// No '?' or '&' is written here; the caller must already have put one at the end of target.
void append_page(std::string& target, std::uint32_t page, std::uint16_t page_size) {
  target += "page=";
  target += std::to_string(page);
  target += "&pageSize=";
  target += std::to_string(page_size);
}

}  // namespace

void append_query_member(std::string& target, std::string_view name, std::optional<std::string_view> value) {
  if (!value) return;
  // The first member after a path with no '?' gets '?', and every later member gets '&'. The name
  // is written as given; only the value is encoded.
  target.push_back(target.find('?') == std::string::npos ? '?' : '&');
  target += name;
  target.push_back('=');
  for (char c : *value) {
    if (is_unreserved(c)) {
      target.push_back(c);
      continue;
    }
    // The cast keeps bytes of 0x80 and above positive for the table lookup. 'ä' (UTF-8 C3 A4)
    // becomes "%C3%A4", and a space becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    target.push_back('%');
    target.push_back(kUpperHex[byte >> 4]);
    target.push_back(kUpperHex[byte & 0x0F]);
  }
}

std::string build_shipment_list_query(const ShipmentListQueryV1& query) {
  std::string path = "/machine-shipping/shipments?";
  append_page(path, query.page, query.page_size);
  append_query_member(path, "platform", view_of(query.platform));
  append_query_member(path, "status", view_of(query.status));
  append_query_member(path, "search", view_of(query.search));
  return path;
}

std::string build_test_order_list_query(const ShippingTestOrdersQueryV1& query) {
  std::string path = "/machine-shipping/test-orders?accountUniqueId=";
  path += query.account_unique_id;
  append_query_member(path, "search", view_of(query.search));
  // append_page writes no separator, so '&' is added here. A search, when present, has already
  // been joined with '&' because the path holds '?'.
  path += '&';
  append_page(path, query.page, query.page_size);
  append_query_member(path, "scope", shipping_test_order_scope_text(query.scope));
  return path;
}

std::string build_order_pool_query(const ShippingPlatformOrderPoolQueryV1& query) {
  std::string path = "/machine-shipping/automation/order-pool?";
  append_page(path, query.page, query.page_size);
  append_query_member(path, "accountUniqueId", view_of(query.account_unique_id));
  append_query_member(path, "platform", view_of(query.platform));
  append_query_member(path, "category", view_of(query.category));
  append_query_member(path, "search", view_of(query.search));
  return path;
}

std::string build_next_account_path(std::string_view account_unique_id, std::string_view run_id,
                                    std::string_view bridge_session_id) {
  std::string path = "/machine-shipping/automation/accounts/";
  path += account_unique_id;
  path += "/next";
  // The path has no '?' yet, so runId opens the query and bridgeSessionId follows with '&'.
  append_query_member(path, "runId", run_id);
  append_query_member(path, "bridgeSessionId", bridge_session_id);
  return path;
}

}  // namespace brenvia::cloud
