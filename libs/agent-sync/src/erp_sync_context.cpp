/*
 * Authorizes a device token and loads its ERP configuration. load_erp_sync_context runs three
 * steps in order and stops at the first failure. First comes the ERP_SYNC capability check, then
 * the fetch of the configuration with the trimmed token. Last, validate_erp_configuration checks
 * it against the organization and external source ids taken from the authorization.
 */
#include "agent-sync/erp_sync_context.hpp"

#include <algorithm>

#include "agent-cloud/cloud_request.hpp"
#include "agent-core/unicode.hpp"
#include "agent-windows/device_configuration_authorization.hpp"

namespace brenvia::sync {
namespace {

AgentError invalid_response() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// All four fields must be equal; source_name is compared with label and target_field with
// key_field.
bool matches_kind(const ErpSourceConfiguration& source, const ErpSourceKind& kind) {
  return source.key == kind.key && source.source_name == kind.label && source.object_type == kind.object_type &&
         source.target_field == kind.key_field;
}

}  // namespace

// A linear search that returns the index of the first kind with this key, or nothing.
std::optional<std::size_t> erp_source_kind_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kErpSourceKinds.size(); ++i) {
    if (kErpSourceKinds[i].key == key) return i;
  }
  return std::nullopt;
}

// The token is authorized first, and the capability must then appear in the accepted record, or
// AUTHORIZATION_REJECTED follows. On success the record is returned.
Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_device_capability(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer, cloud::DeviceCapabilityV1 capability) {
  auto accepted = windows::authorize_with_token(token, authorizer);
  if (!accepted) return fail(std::move(accepted).error());
  const auto& capabilities = accepted->record.capabilities;
  if (std::find(capabilities.begin(), capabilities.end(), capability) == capabilities.end()) {
    return fail(AgentError::of(AgentErrorCode::AUTHORIZATION_REJECTED));
  }
  return std::move(accepted->record);
}

Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_erp_sync_authorization(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer) {
  // Acceptance itself refuses an ERP_SYNC device without a non-blank externalDatabaseSourceUniqueId.
  return check_device_capability(token, authorizer, cloud::DeviceCapabilityV1::ERP_SYNC);
}

Result<ErpSyncContext, AgentError> load_erp_sync_context(std::string_view token,
                                                         const cloud::DeviceAuthorizer& authorizer,
                                                         const cloud::ErpConfigurationSource& configuration_source) {
  auto authorization = check_erp_sync_authorization(token, authorizer);
  if (!authorization) return fail(std::move(authorization).error());
  auto configuration = configuration_source.fetch_erp_cloud_configuration(*cloud::check_trimmed_device_token(token));
  if (!configuration) return fail(std::move(configuration).error());
  auto valid = validate_erp_configuration(*configuration, authorization->organization_unique_id,
                                          *authorization->external_database_source_unique_id);
  if (!valid) return fail(std::move(valid).error());
  return ErpSyncContext{std::move(*configuration), std::move(*authorization)};
}

// An unconfigured setup, version 0 or no connection gives ERP_CONFIGURATION_MISSING, and every
// other mismatch gives invalid_response. The password is not checked.
Result<void, AgentError> validate_erp_configuration(const ErpSyncConfiguration& configuration,
                                                    std::string_view organization_unique_id,
                                                    std::string_view external_database_source_unique_id) {
  if (!configuration.configured || configuration.version == 0) {
    return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  }
  // Both ids must equal the authorization's exactly.
  if (configuration.organization_unique_id != organization_unique_id) return fail(invalid_response());
  if (configuration.source_unique_id != external_database_source_unique_id) return fail(invalid_response());
  // The timeout must lie between 1 and 3600 seconds, inclusive.
  if (configuration.command_timeout_seconds < 1 || configuration.command_timeout_seconds > 3600) {
    return fail(invalid_response());
  }
  // The match is by position, sources[i] against kErpSourceKinds[i], so a complete but reordered
  // list fails.
  if (configuration.sources.size() != kRegularSourceCount) return fail(invalid_response());
  for (std::size_t i = 0; i < kRegularSourceCount; ++i) {
    if (!matches_kind(configuration.sources[i], kErpSourceKinds[i])) return fail(invalid_response());
  }
  // The customer document source is optional, but when present it must match the kind at
  // kCustomerDocumentKind.
  if (configuration.customer_document_source &&
      !matches_kind(*configuration.customer_document_source, kErpSourceKinds[kCustomerDocumentKind])) {
    return fail(invalid_response());
  }
  if (!configuration.connection) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  const auto& database = *configuration.connection;
  // A port of 0 counts as not set.
  if (is_blank(database.host) || is_blank(database.database_name) || is_blank(database.username) ||
      database.port == 0) {
    return fail(invalid_response());
  }
  return {};
}

}  // namespace brenvia::sync
