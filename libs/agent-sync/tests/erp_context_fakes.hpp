// Stand-ins for the two cloud services an ERP context is loaded from: an accepted authorization with
// ERP_SYNC and a valid configuration, each changeable per test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent-sync/erp_sync_context.hpp"

namespace brenvia::sync::test {

using cloud::CloudResult;
using cloud::DeviceAuthorizationResponse;

// Builds the authorization record that a context is loaded from. Capabilities default to ERP_SYNC
// alone, so a test can pass a different list to withhold it. The organization and source ids match
// those in valid_configuration.
inline cloud::MiddlewareDeviceAuthorizationV1 authorization(std::vector<cloud::DeviceCapabilityV1> capabilities = {
                                                         cloud::DeviceCapabilityV1::ERP_SYNC}) {
  cloud::MiddlewareDeviceAuthorizationV1 record;
  record.organization_unique_id = "org-1";
  record.organization_name = "仁和";
  record.external_database_source_unique_id = "src-1";
  record.device_unique_id = "dev-1";
  record.client_id = "client-1";
  record.device_name = "前台";
  record.capabilities = std::move(capabilities);
  return record;
}

// Makes one enabled source from a kind. Key, label, object type and key field come from the kind;
// the query text is always the fixed "select 1", which tests replace when they need real rows.
inline ErpSourceConfiguration source_of(const ErpSourceKind& kind) {
  ErpSourceConfiguration source;
  source.key = kind.key;
  source.enabled = true;
  source.source_name = kind.label;
  source.object_type = kind.object_type;
  source.command_text = "select 1";
  source.target_field = kind.key_field;
  return source;
}

// A configured, version 7 configuration for org-1/src-1. It holds one source for each of the first
// kRegularSourceCount kinds, in kind order, plus a MySQL connection. Tests edit fields on the
// returned copy.
inline ErpSyncConfiguration valid_configuration() {
  ErpSyncConfiguration configuration;
  configuration.configured = true;
  configuration.version = 7;
  configuration.organization_unique_id = "org-1";
  configuration.source_unique_id = "src-1";
  configuration.command_timeout_seconds = 30;
  for (std::size_t i = 0; i < kRegularSourceCount; ++i) configuration.sources.push_back(source_of(kErpSourceKinds[i]));
  configuration.connection.emplace();
  configuration.connection->host = "erp.local";
  configuration.connection->database_name = "erp";
  configuration.connection->username = "reader";
  configuration.connection->port = 3306;
  configuration.connection->database_type = cloud::ErpDatabaseType::MySql;
  return configuration;
}

struct FakeAuthorizer final : cloud::DeviceAuthorizer {
  // Mutable so the const fetch can record each token it was asked with, letting tests check which
  // token reached the cloud.
  mutable std::vector<std::string> tokens;
  // Called on every fetch. By default it returns an accepted response carrying authorization(); a
  // test swaps it to return a refusal or an error.
  std::function<CloudResult<DeviceAuthorizationResponse>()> answer = [] {
    return CloudResult<DeviceAuthorizationResponse>(DeviceAuthorizationResponse{true, 0, "", authorization()});
  };
  CloudResult<DeviceAuthorizationResponse> fetch_device_authorization(std::string_view token) const override {
    tokens.emplace_back(token);
    return answer();
  }
};

struct FakeConfigurationSource final : cloud::ErpConfigurationSource {
  mutable std::vector<std::string> tokens;
  // Runs on a fresh valid_configuration for each fetch, so edits made by one call never carry over
  // into the next.
  std::function<void(ErpSyncConfiguration&)> change = [](ErpSyncConfiguration&) {};
  CloudResult<cloud::ErpConfiguration> fetch_erp_cloud_configuration(std::string_view token) const override {
    tokens.emplace_back(token);
    auto configuration = valid_configuration();
    change(configuration);
    return configuration;
  }
};

}  // namespace brenvia::sync::test
