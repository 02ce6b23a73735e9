/*
 * Implements the staging exchange client. Each CloudStagingExchange method first checks and trims
 * the device token, then calls one staging-exchange endpoint. The two configuration reads pass the
 * fetched StagingConfigurationV1 through convert_staging_configuration. That function checks the
 * test binding and the required fields and classifies engine and dialect. It opens the password
 * envelope only for a supported driver. The export and heartbeat calls post a record and return
 * the decoded reply as it is.
 */
#include "agent-cloud/staging_exchange.hpp"

#include <array>
#include <charconv>

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "endpoint_paths.hpp"
#include "erp_request_support.hpp"
#include "staging_configuration.hpp"

namespace brenvia::cloud {
namespace {

using detail::exchange_json;
using detail::post_record;
constexpr CloudFamily kFamily = CloudFamily::StagingExchange;
// A configuration listing 21 or more expected tables is refused.
constexpr std::size_t kMaxExpectedTables = 20;

CloudError invalid_reply() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Returns false for a missing key or a non-string value; otherwise the text must equal one
// accepted value byte for byte.
bool text_in(const json::CanonicalTree* value, std::initializer_list<std::string_view> accepted) {
  if (value == nullptr || value->as_string() == nullptr) return false;
  for (std::string_view text : accepted) {
    if (*value->as_string() == text) return true;
  }
  return false;
}

// Callers check the id with is_staging_test_id first, so only digits and upper-case letters reach
// the path.
std::string staging_test_path(std::string_view test_id) {
  std::string path(kStagingConnectionTestPathPrefix);
  path += test_id;
  return path;
}

CloudResult<StagingConfigurationV1> fetch_staging_configuration(const CloudEndpoint& endpoint, std::string_view token,
                                                                std::string_view path) {
  return exchange_json<StagingConfigurationV1>(endpoint, kFamily, token, "GET", path, std::nullopt);
}

// "sqlserver" and "mysql", exactly; none for any other text.
std::optional<ErpDatabaseType> database_type_from_code(std::string_view code) noexcept {
  if (code == "sqlserver") return ErpDatabaseType::SqlServer;
  if (code == "mysql") return ErpDatabaseType::MySql;
  return std::nullopt;
}

// The accepted dialect's identifier limit, or none when the options are not exactly the five supported keys
// with accepted values.
std::optional<std::uint64_t> supported_dialect_identifier_length(const json::CanonicalTree& dialect_options) {
  const auto* members = dialect_options.as_object();
  // With exactly five members and all five keys found below, no other key can be present. A sixth
  // key makes the size 6 and is refused.
  if (members == nullptr || members->size() != 5) return std::nullopt;
  if (!text_in(dialect_options.find("paging"), {"OFFSET_FETCH", "LIMIT_OFFSET", "TOP_ROW_NUMBER"})) return std::nullopt;
  if (!text_in(dialect_options.find("insertIgnore"), {"INSERT_IGNORE", "WHERE_NOT_EXISTS"})) return std::nullopt;
  if (!text_in(dialect_options.find("unicodeString"), {"VARCHAR", "NVARCHAR"})) return std::nullopt;
  if (!text_in(dialect_options.find("dateTimeType"), {"DATETIME", "DATETIME2"})) return std::nullopt;
  const json::CanonicalTree* length = dialect_options.find("maxIdentifierLength");
  if (length == nullptr || length->as_number() == nullptr) return std::nullopt;
  const std::string& digits = length->as_number()->text;
  // Plain decimal digits only: no sign, fraction or exponent.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must be read whole and lie in 30..255. "255" passes; "256" and "29" fail. "12.5"
  // stops at '.' and fails the end check.
  if (error != std::errc{} || end != digits.data() + digits.size() || value < 30 || value > 255) return std::nullopt;
  return value;
}

// A staging test id: exactly 26 ASCII digits or upper-case letters.
bool is_staging_test_id(std::string_view text) noexcept {
  // Only length and alphabet are checked; the id is otherwise opaque.
  if (text.size() != 26) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !is_ascii_upper(c)) return false;
  }
  return true;
}

}  // namespace

CloudResult<StagingExchangeConfiguration> convert_staging_configuration(const StagingConfigurationV1& configuration,
                                                                        std::string_view token,
                                                                        std::optional<std::string_view> expected_test_id) {
  // A test configuration must name the requested test, and its envelope scope must equal that id
  // too. A configuration without a test id is valid only when no test was requested.
  if (configuration.test_id) {
    if (!expected_test_id || *configuration.test_id != *expected_test_id ||
        configuration.envelope_scope_id != *expected_test_id) {
      return fail(invalid_reply());
    }
  } else if (expected_test_id) {
    return fail(invalid_reply());
  }
  // These checks apply even to an unconfigured exchange.
  if (is_blank(configuration.organization_unique_id)) return fail(invalid_reply());
  if (configuration.expected_tables.size() > kMaxExpectedTables) return fail(invalid_reply());

  StagingExchangeConfiguration out;
  out.organization_unique_id = configuration.organization_unique_id;
  out.contract_version = configuration.contract_version;
  out.expected_tables = configuration.expected_tables;
  out.version = configuration.version;
  // An unconfigured exchange returns before any database field is looked at or any password is
  // opened.
  if (!configuration.configured) {
    out.connection = StagingNotConfigured{};
    return out;
  }
  // A configured exchange without a database type or database is refused.
  if (!configuration.database_type || !configuration.database) return fail(invalid_reply());

  const auto engine = database_type_from_code(configuration.database_type->code);
  const auto identifier_length = supported_dialect_identifier_length(configuration.database_type->dialect_options);
  if (!identifier_length || !engine) {
    // Not an error: the exchange and the connection test report an unsupported driver. The password stays shut.
    out.connection = StagingUnsupportedDriver{identifier_length.has_value() ? false : engine.has_value()};
    return out;
  }

  const StagingDatabaseV1& database = *configuration.database;
  // The envelope is opened with the envelope scope; for a connection test that scope equals the
  // test id, as checked above.
  auto password = open_configured_password(database.password_configured, database.password_envelope, token,
                                           configuration.envelope_scope_id);
  if (!password) return fail(std::move(password).error());
  StagingConnectionSettings settings;
  settings.password = std::move(*password);
  // From here a refusal drops `settings`, whose password buffer wipes itself.
  if (!database.username || is_blank(*database.username)) return fail(invalid_reply());
  // A port of 0 is refused, like a blank host or database name.
  if (is_blank(database.host) || is_blank(database.database_name) || database.port == 0) return fail(invalid_reply());

  settings.host = database.host;
  settings.database_name = database.database_name;
  settings.username = *database.username;
  // A blank schema name is treated as absent.
  if (database.schema_name && !is_blank(*database.schema_name)) settings.schema_name = *database.schema_name;
  // Comes from the dialect check above, so it lies in 30..255.
  settings.max_identifier_length = *identifier_length;
  settings.port = database.port;
  settings.engine = *engine;
  out.connection = std::move(settings);
  return out;
}

CloudResult<StagingExchangeConfiguration> CloudStagingExchange::get_staging_configuration(
    std::string_view token) const {
  // The trimmed token is used both for the request and for deriving the envelope keys.
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto configuration = fetch_staging_configuration(endpoint_, *trimmed, kStagingConfigurationPath);
  if (!configuration) return fail(std::move(configuration).error());
  return convert_staging_configuration(*configuration, *trimmed, std::nullopt);
}

CloudResult<StagingExchangeConfiguration> CloudStagingExchange::get_staging_connection_test(
    std::string_view token, std::string_view test_id) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // A malformed test id is refused before any request is sent.
  if (!is_staging_test_id(test_id)) return fail(invalid_reply());
  auto configuration = fetch_staging_configuration(endpoint_, *trimmed, staging_test_path(test_id));
  if (!configuration) return fail(std::move(configuration).error());
  // Passing the test id enforces the binding checks in convert_staging_configuration.
  return convert_staging_configuration(*configuration, *trimmed, test_id);
}

CloudResult<void> CloudStagingExchange::post_staging_connection_test_result(
    std::string_view token, std::string_view test_id, const StagingConnectionTestResultV1& result) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  if (!is_staging_test_id(test_id)) return fail(invalid_reply());
  // The reply's data is not used, but a reply without it is not a valid answer.
  auto data = post_record<json::CanonicalTree>(endpoint_, kFamily, *trimmed, "POST",
                                               staging_test_path(test_id) + "/result", result);
  // Only the error matters; the decoded data is discarded.
  if (!data) return fail(std::move(data).error());
  return {};
}

CloudResult<ErpExportClaimResponseV1> CloudStagingExchange::claim_erp_exports(std::string_view token,
                                                                              std::uint32_t max_count) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The request body carries only max_count; the reply is decoded as ErpExportClaimResponseV1 and
  // returned as it is.
  return post_record<ErpExportClaimResponseV1>(endpoint_, kFamily, *trimmed, "POST", kErpExportsClaimPath,
                                               ErpExportClaimRequestV1{max_count});
}

CloudResult<ErpExportAckV1> CloudStagingExchange::report_erp_exports_delivered(
    std::string_view token, const ErpExportDeliveryV1& delivery) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The delivery record is posted and the acknowledgement is returned without further checks.
  return post_record<ErpExportAckV1>(endpoint_, kFamily, *trimmed, "POST", kErpExportsDeliveredPath, delivery);
}

CloudResult<ErpExportAckV1> CloudStagingExchange::report_erp_export_results(std::string_view token,
                                                                            const ErpExportResultsV1& results) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The same as delivery reporting, posted to the results path.
  return post_record<ErpExportAckV1>(endpoint_, kFamily, *trimmed, "POST", kErpExportsResultsPath, results);
}

CloudResult<ErpExchangeHeartbeatResponseV1> CloudStagingExchange::send_erp_exchange_heartbeat(
    std::string_view token, const ErpExchangeHeartbeatV1& heartbeat) const {
  auto trimmed = check_trimmed_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The heartbeat is posted and its decoded response is returned unchanged.
  return post_record<ErpExchangeHeartbeatResponseV1>(endpoint_, kFamily, *trimmed, "POST", kErpExchangeHeartbeatPath,
                                                     heartbeat);
}

}  // namespace brenvia::cloud
