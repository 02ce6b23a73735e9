// The staging configuration as the cloud sends it, and its check that turns it into what the exchange
// connects with; the export claim's request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/staging_exchange.hpp"
#include "password_envelope.hpp"

namespace brenvia::cloud {

// Read only; unknown keys skipped, the array forms need every element.
struct StagingDatabaseTypeV1 {
  std::string code;
  std::string driver_key;
  std::string engine_version;
  json::CanonicalTree dialect_options;  // always an object: a repeated key keeps its last value, numbers their text

  friend bool operator==(const StagingDatabaseTypeV1&, const StagingDatabaseTypeV1&) = default;
};

struct StagingDatabaseV1 {
  std::string host;
  std::uint16_t port = 0;
  std::string database_name;
  std::optional<std::string> schema_name;
  std::optional<std::string> username;
  bool password_configured = false;
  std::optional<ErpPasswordEnvelopeV1> password_envelope;

  friend bool operator==(const StagingDatabaseV1&, const StagingDatabaseV1&) = default;
};

struct StagingConfigurationV1 {
  bool configured = false;
  std::uint64_t version = 0;
  std::string organization_unique_id;
  std::string envelope_scope_id;
  std::optional<std::string> test_id;
  std::string readiness_status;
  std::string contract_version;
  std::vector<std::string> expected_tables;
  std::optional<StagingDatabaseTypeV1> database_type;
  std::optional<StagingDatabaseV1> database;

  friend bool operator==(const StagingConfigurationV1&, const StagingConfigurationV1&) = default;
};

const json::Record<StagingDatabaseTypeV1>& json_codec(json::Tag<StagingDatabaseTypeV1>);
const json::Record<StagingDatabaseV1>& json_codec(json::Tag<StagingDatabaseV1>);
const json::Record<StagingConfigurationV1>& json_codec(json::Tag<StagingConfigurationV1>);

struct ErpExportClaimRequestV1 {
  std::uint32_t max_count = 0;
};

const json::Record<ErpExportClaimRequestV1>& json_codec(json::Tag<ErpExportClaimRequestV1>);

// Checks a read configuration and opens its password with `token` and the envelope scope. `expected_test_id`
// is the test the configuration must answer (none for the exchange's own configuration). Every refusal is
// INVALID_SERVER_RESPONSE; an unsupported engine or dialect ("sqlserver" and "mysql" exactly, the five
// dialect keys with accepted values) is not an error.
CloudResult<StagingExchangeConfiguration> convert_staging_configuration(
    const StagingConfigurationV1& configuration, std::string_view token,
    std::optional<std::string_view> expected_test_id);

}  // namespace brenvia::cloud
