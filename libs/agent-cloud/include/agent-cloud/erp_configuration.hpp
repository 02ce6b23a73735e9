// The ERP configuration that the organisation keeps in the cloud, in the form handed to the callers (with
// the database password opened), and the ErpConfigurationSource port with its two cloud implementations
// (the current configuration and one connection test's).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

namespace brenvia::cloud {

enum class ErpDatabaseType : std::uint8_t { SqlServer = 0, MySql = 1 };
inline std::span<const std::string_view> json_enum_texts(json::Tag<ErpDatabaseType>) {
  static constexpr std::array<std::string_view, 2> texts = {"SqlServer", "MySql"};
  return texts;
}

// One source query as the cloud sends it (unknown keys skipped; the array form needs every element). In a
// configuration handed out, the command type is always "sql".
struct ErpSourceConfigurationV1 {
  std::string key;
  bool enabled = false;
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::uint32_t> query_months;
  std::string source_name;
  std::string object_type;
  std::string command_type;
  std::string command_text;
  std::string target_field;

  friend bool operator==(const ErpSourceConfigurationV1&, const ErpSourceConfigurationV1&) = default;
};

const json::Record<ErpSourceConfigurationV1>& json_codec(json::Tag<ErpSourceConfigurationV1>);

// The ten required source keys, in the order the cloud must list them.
inline constexpr std::array<std::string_view, 10> kErpSourceKeys = {
    "productInfo", "productStock", "productPrice", "erpProductInfo",     "erpPurchase",
    "erpSales",    "erpInventory", "orderReview",  "orderReviewStation", "erpCustomer"};
inline constexpr std::string_view kErpCustomerDocumentSourceKey = "erpCustomerDocument";

// The connection to the ERP database. The password wipes itself when its holder drops it.
struct ErpConnectionSettings {
  std::string host;
  std::string database_name;
  std::string username;
  std::optional<SecretBuffer> password;  // none when the login has no password
  std::uint16_t port = 0;
  ErpDatabaseType database_type = ErpDatabaseType::SqlServer;
};

struct ErpConfiguration {
  bool configured = false;
  std::uint64_t version = 0;
  std::string organization_unique_id;
  std::string source_unique_id;  // also the scope of the password envelope
  std::uint32_t command_timeout_seconds = 0;
  std::vector<ErpSourceConfigurationV1> sources;  // exactly ten, in kErpSourceKeys order
  std::optional<ErpSourceConfigurationV1> customer_document_source;
  std::optional<ErpConnectionSettings> connection;  // none when the configuration has no database
};

// How the ERP sync, the database layer and the machine control obtain the configuration. A 2xx reply's
// envelope is judged with the configuration family's code table, the source list checked and the password
// opened with the token and the source id as scope; every refusal of shape is INVALID_SERVER_RESPONSE.
class ErpConfigurationSource {
 public:
  virtual ~ErpConfigurationSource() = default;
  virtual CloudResult<ErpConfiguration> fetch_erp_cloud_configuration(std::string_view device_token) const = 0;
};

// The organisation's current configuration: GET "/external-database/configuration" with the checked, trimmed
// token. CONFIGURATION_MISSING for a bad token (nothing sent); status 401/403 AUTHORIZATION_REJECTED, 404/409
// ERP_CONFIGURATION_MISSING, other non-2xx BACKEND_UNAVAILABLE.
class CloudErpConfigurationSource final : public ErpConfigurationSource {
 public:
  CloudErpConfigurationSource() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudErpConfigurationSource(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  CloudResult<ErpConfiguration> fetch_erp_cloud_configuration(std::string_view device_token) const override;

 private:
  CloudEndpoint endpoint_;
};

// The configuration of one connection test: GET "/external-database/connection-tests/{testId}" with the
// token as given. The test id must be a canonical UUID text (either case), else INVALID_SERVER_RESPONSE and
// nothing is sent; any non-2xx status is ERP_SYNC_REJECTED. The test id is borrowed and must outlive every
// call.
class ErpConnectionTestSource final : public ErpConfigurationSource {
 public:
  explicit ErpConnectionTestSource(std::string_view test_id)
      : endpoint_(default_cloud_endpoint()), test_id_(test_id) {}
  ErpConnectionTestSource(CloudEndpoint endpoint, std::string_view test_id)
      : endpoint_(std::move(endpoint)), test_id_(test_id) {}
  CloudResult<ErpConfiguration> fetch_erp_cloud_configuration(std::string_view device_token) const override;

 private:
  CloudEndpoint endpoint_;
  std::string_view test_id_;
};

}  // namespace brenvia::cloud
