// The cloud side of the staging exchange ("/machine-erp"): the staging configuration (with its database
// password opened), a connection test's configuration and result, export claims and reports, and the
// exchange heartbeat.
//
// Every operation checks the trimmed token first (CONFIGURATION_MISSING, nothing sent) and judges by the
// staging family: status 401/403 AUTHORIZATION_REJECTED; 408, 425, 429, 500-599 BACKEND_UNAVAILABLE; any
// other non-2xx BACKEND_REQUEST_REJECTED; the same by code for success false (a negative code counts as 0);
// an unreadable body or success without data INVALID_SERVER_RESPONSE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/staging_records.hpp"
#include "agent-core/secret.hpp"

namespace brenvia::cloud {

// Where and as whom to connect to the staging database. The password wipes itself when dropped.
struct StagingConnectionSettings {
  std::string host;
  std::string database_name;
  std::string username;                    // non-blank
  std::optional<std::string> schema_name;  // kept only when non-blank
  std::optional<SecretBuffer> password;    // none when the login has no password
  std::uint64_t max_identifier_length = 0;  // 30 to 255
  std::uint16_t port = 0;                   // not 0
  ErpDatabaseType engine = ErpDatabaseType::SqlServer;
};

struct StagingNotConfigured {};
// The engine code or the dialect is not one this client supports. engine_known: the code named a known engine
// and its dialect was refused.
struct StagingUnsupportedDriver {
  bool engine_known = false;
};
using StagingConnection = std::variant<StagingNotConfigured, StagingUnsupportedDriver, StagingConnectionSettings>;

struct StagingExchangeConfiguration {
  std::string organization_unique_id;
  std::string contract_version;
  std::vector<std::string> expected_tables;  // at most 20
  std::uint64_t version = 0;
  StagingConnection connection;
};

class StagingExchangeCloud {
 public:
  virtual ~StagingExchangeCloud() = default;
  // The exchange's own configuration, checked, with its password opened with the token and the envelope
  // scope; every refusal of shape is INVALID_SERVER_RESPONSE; an unsupported engine or dialect is a result.
  virtual CloudResult<StagingExchangeConfiguration> get_staging_configuration(std::string_view token) const = 0;
  // The same for one connection test, whose id (26 ASCII digits or upper-case letters) the configuration
  // must name; a bad id is INVALID_SERVER_RESPONSE, nothing sent.
  virtual CloudResult<StagingExchangeConfiguration> get_staging_connection_test(std::string_view token,
                                                                                std::string_view test_id) const = 0;
  virtual CloudResult<void> post_staging_connection_test_result(std::string_view token, std::string_view test_id,
                                                                const StagingConnectionTestResultV1& result) const = 0;
  virtual CloudResult<ErpExportClaimResponseV1> claim_erp_exports(std::string_view token,
                                                                  std::uint32_t max_count) const = 0;
  virtual CloudResult<ErpExportAckV1> report_erp_exports_delivered(std::string_view token,
                                                                   const ErpExportDeliveryV1& delivery) const = 0;
  virtual CloudResult<ErpExportAckV1> report_erp_export_results(std::string_view token,
                                                                const ErpExportResultsV1& results) const = 0;
  virtual CloudResult<ErpExchangeHeartbeatResponseV1> send_erp_exchange_heartbeat(
      std::string_view token, const ErpExchangeHeartbeatV1& heartbeat) const = 0;
};

class CloudStagingExchange final : public StagingExchangeCloud {
 public:
  CloudStagingExchange() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudStagingExchange(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<StagingExchangeConfiguration> get_staging_configuration(std::string_view token) const override;
  CloudResult<StagingExchangeConfiguration> get_staging_connection_test(std::string_view token,
                                                                        std::string_view test_id) const override;
  CloudResult<void> post_staging_connection_test_result(std::string_view token, std::string_view test_id,
                                                        const StagingConnectionTestResultV1& result) const override;
  CloudResult<ErpExportClaimResponseV1> claim_erp_exports(std::string_view token, std::uint32_t max_count) const override;
  CloudResult<ErpExportAckV1> report_erp_exports_delivered(std::string_view token,
                                                           const ErpExportDeliveryV1& delivery) const override;
  CloudResult<ErpExportAckV1> report_erp_export_results(std::string_view token,
                                                        const ErpExportResultsV1& results) const override;
  CloudResult<ErpExchangeHeartbeatResponseV1> send_erp_exchange_heartbeat(
      std::string_view token, const ErpExchangeHeartbeatV1& heartbeat) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
