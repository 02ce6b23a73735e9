// The ERP configuration records as the cloud sends them, read only (unknown keys skipped; the array form
// needs every element), before they are checked and turned into an ErpConfiguration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/erp_configuration.hpp"
#include "password_envelope.hpp"

namespace brenvia::cloud {

struct ErpDatabaseConfigurationV1 {
  ErpDatabaseType database_type = ErpDatabaseType::SqlServer;
  std::string host;
  std::uint16_t port = 0;
  std::string database_name;
  std::string username;
  bool password_configured = false;
  std::optional<ErpPasswordEnvelopeV1> password_envelope;

  friend bool operator==(const ErpDatabaseConfigurationV1&, const ErpDatabaseConfigurationV1&) = default;
};

struct ErpCloudConfigurationV1 {
  bool configured = false;
  std::uint64_t version = 0;
  std::string organization_unique_id;
  std::string organization_name;
  std::string source_unique_id;
  std::optional<ErpDatabaseConfigurationV1> database;
  std::uint32_t command_timeout_seconds = 0;
  std::vector<ErpSourceConfigurationV1> sources;
  std::optional<ErpSourceConfigurationV1> customer_document_source;
  std::optional<std::string> updated_at;  // as the cloud states it, never parsed

  friend bool operator==(const ErpCloudConfigurationV1&, const ErpCloudConfigurationV1&) = default;
};

const json::Record<ErpDatabaseConfigurationV1>& json_codec(json::Tag<ErpDatabaseConfigurationV1>);
const json::Record<ErpCloudConfigurationV1>& json_codec(json::Tag<ErpCloudConfigurationV1>);

}  // namespace brenvia::cloud
