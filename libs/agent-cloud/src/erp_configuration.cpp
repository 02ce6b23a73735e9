/*
 * Reads the ERP configuration that the cloud returns and turns it into an ErpConfiguration with
 * the database password opened. The json_codec functions describe the three wire records, skipping
 * unknown keys. convert_erp_configuration reads the reply envelope through them, judges it for the
 * ErpConfiguration family, checks the source list against kErpSourceKeys, and opens the password
 * with the token and the source's unique id. Two entry points share this path: the regular fetch
 * trims the token and judges the status by the family table, while the connection test fetches by
 * test id and turns any non-2xx status into ERP_SYNC_REJECTED.
 */
#include "agent-cloud/erp_configuration.hpp"

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/uuid.hpp"
#include "endpoint_paths.hpp"
#include "erp_configuration_records.hpp"

namespace brenvia::cloud {
namespace {

using json::Presence;

// The one error for a reply that does not parse or that breaks a rule checked in this file.
CloudError invalid_reply() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Both must match exactly; std::string comparison is case-sensitive, so a command type of "SQL"
// fails.
bool is_sql_source(const ErpSourceConfigurationV1& source, std::string_view key) {
  return source.key == key && source.command_type == "sql";
}

}  // namespace

// Interval and query months may be absent; every other field is required. The Record is built once
// on the first call, and the same reference is returned after that.
const json::Record<ErpSourceConfigurationV1>& json_codec(json::Tag<ErpSourceConfigurationV1>) {
  using R = ErpSourceConfigurationV1;
  static const json::Record<R> codec = json::Record<R>("ErpSourceConfigurationV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("key", &R::key)
                                          .field("enabled", &R::enabled)
                                          .field("intervalSeconds", &R::interval_seconds, Presence::optional)
                                          .field("queryMonths", &R::query_months, Presence::optional)
                                          .field("sourceName", &R::source_name)
                                          .field("objectType", &R::object_type)
                                          .field("commandType", &R::command_type)
                                          .field("commandText", &R::command_text)
                                          .field("targetField", &R::target_field);
  return codec;
}

// passwordEnvelope may be absent here. Whether its presence agrees with passwordConfigured is not
// checked here but in open_configured_password.
const json::Record<ErpDatabaseConfigurationV1>& json_codec(json::Tag<ErpDatabaseConfigurationV1>) {
  using R = ErpDatabaseConfigurationV1;
  static const json::Record<R> codec = json::Record<R>("ErpDatabaseConfigurationV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("databaseType", &R::database_type)
                                          .field("host", &R::host)
                                          .field("port", &R::port)
                                          .field("databaseName", &R::database_name)
                                          .field("username", &R::username)
                                          .field("passwordConfigured", &R::password_configured)
                                          .field("passwordEnvelope", &R::password_envelope, Presence::optional);
  return codec;
}

// database, customerDocumentSource and updatedAt may be absent. sources is required, but any count
// is read here; convert_erp_configuration checks the count.
const json::Record<ErpCloudConfigurationV1>& json_codec(json::Tag<ErpCloudConfigurationV1>) {
  using R = ErpCloudConfigurationV1;
  static const json::Record<R> codec =
      json::Record<R>("ErpCloudConfigurationV1", json::UnknownKeys::skip)
          .array_form()
          .field("configured", &R::configured)
          .field("version", &R::version)
          .field("organizationUniqueId", &R::organization_unique_id)
          .field("organizationName", &R::organization_name)
          .field("sourceUniqueId", &R::source_unique_id)
          .field("database", &R::database, Presence::optional)
          .field("commandTimeoutSeconds", &R::command_timeout_seconds)
          .field("sources", &R::sources)
          .field("customerDocumentSource", &R::customer_document_source, Presence::optional)
          .field("updatedAt", &R::updated_at, Presence::optional);
  return codec;
}

namespace {

// The database settings with the password opened (INVALID_SERVER_RESPONSE when the flag and the envelope
// disagree, or the envelope's own refusal).
CloudResult<ErpConnectionSettings> open_database_settings(const ErpDatabaseConfigurationV1& database,
                                                          std::string_view token, std::string_view scope) {
  // The scope is the configuration's source_unique_id, as passed by convert_erp_configuration. The
  // token is the same one the request used.
  auto password = open_configured_password(database.password_configured, database.password_envelope, token, scope);
  if (!password) return fail(std::move(password).error());
  ErpConnectionSettings settings;
  settings.password = std::move(*password);
  settings.host = database.host;
  settings.database_name = database.database_name;
  settings.username = database.username;
  settings.port = database.port;
  settings.database_type = database.database_type;
  return settings;
}

// A 2xx reply body of either configuration endpoint to the configuration.
CloudResult<ErpConfiguration> convert_erp_configuration(std::string_view body, std::string_view token) {
  // A body that is not a readable envelope of this record fails as INVALID_SERVER_RESPONSE,
  // whatever the reader's own error.
  auto envelope = read_api_response<ErpCloudConfigurationV1>(body);
  if (!envelope) return fail(invalid_reply());
  // The family's rules judge the envelope's success and code, and give back either the data or the
  // error they pick.
  auto data = judge_envelope(CloudFamily::ErpConfiguration, std::move(*envelope));
  if (!data) return fail(std::move(data).error());
  ErpCloudConfigurationV1& wire = *data;

  // Sources must match kErpSourceKeys in count and in order. For example, with keys A,B, a reply
  // listing B,A fails at index 0 even though both keys are present.
  if (wire.sources.size() != kErpSourceKeys.size()) return fail(invalid_reply());
  for (std::size_t i = 0; i < kErpSourceKeys.size(); ++i) {
    if (!is_sql_source(wire.sources[i], kErpSourceKeys[i])) return fail(invalid_reply());
  }
  // The customer document source is optional. When present, it must carry
  // kErpCustomerDocumentSourceKey and the command type sql.
  if (wire.customer_document_source && !is_sql_source(*wire.customer_document_source, kErpCustomerDocumentSourceKey)) {
    return fail(invalid_reply());
  }

  ErpConfiguration out;
  // Without a database block, out.connection is left as constructed. With one, a password failure
  // fails the whole configuration.
  if (wire.database) {
    auto connection = open_database_settings(*wire.database, token, wire.source_unique_id);
    if (!connection) return fail(std::move(connection).error());
    out.connection = std::move(*connection);
  }
  out.configured = wire.configured;
  out.version = wire.version;
  // wire refers to data owned by this function and is not read again, so its strings and vectors
  // are moved out.
  out.organization_unique_id = std::move(wire.organization_unique_id);
  out.source_unique_id = std::move(wire.source_unique_id);
  out.command_timeout_seconds = wire.command_timeout_seconds;
  out.sources = std::move(wire.sources);
  out.customer_document_source = std::move(wire.customer_document_source);
  return out;
}

}  // namespace

// The trimmed token from check_device_token is used both for the request and for opening the
// password.
CloudResult<ErpConfiguration> CloudErpConfigurationSource::fetch_erp_cloud_configuration(std::string_view token) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto response = json_request(endpoint_, *trimmed, "GET", kErpConfigurationPath, std::nullopt);
  if (!response) return fail(std::move(response).error());
  // A status that the family's table rejects ends the call here, before the body is read.
  if (auto error = judge_status(CloudFamily::ErpConfiguration, response->status)) return fail(std::move(*error));
  return convert_erp_configuration(response->body, *trimmed);
}

CloudResult<ErpConfiguration> ErpConnectionTestSource::fetch_erp_cloud_configuration(std::string_view token) const {
  // test_id_ must be UUID text before it is joined into the path. Otherwise the call fails as
  // INVALID_SERVER_RESPONSE and nothing is sent.
  if (!is_uuid_text(test_id_)) return fail(invalid_reply());
  std::string path(kErpConnectionTestPathPrefix);
  path += test_id_;
  // Unlike the regular fetch, this passes the token as given, without check_device_token.
  auto response = json_request(endpoint_, token, "GET", path, std::nullopt);
  if (!response) return fail(std::move(response).error());
  // A connection test that the cloud does not answer is a refusal of the test, whatever the status says.
  if (response->status < 200 || response->status > 299) return fail(cloud_error(AgentErrorCode::ERP_SYNC_REJECTED));
  return convert_erp_configuration(response->body, token);
}

}  // namespace brenvia::cloud
