/*
 * Runs a staging connection test that the cloud has prepared and posts the outcome back to the
 * cloud. test_staging_connection authorizes the token, fetches the test's configuration and checks
 * that it belongs to the same organisation. result_for_target then either returns a fixed refusal
 * (nothing configured, unsupported driver) or probes the database, and
 * staging_test_result_from_probe maps the probe's outcome. A failed probe is still posted as a
 * result; only authorization, fetch, organisation or post failures fail the call.
 */
#include "staging_connection_check.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "agent-core/unicode.hpp"
#include "agent-sync/erp_exchange.hpp"

namespace brenvia::sync {
namespace {

// The outcome for a target that is never probed: not connected, driver_supported false, the given
// code and message, and the supported driver list; probe and tables stay at their defaults.
cloud::StagingConnectionTestResultV1 unsupported_result(std::string_view code, std::string_view message) {
  cloud::StagingConnectionTestResultV1 result;
  result.connected = false;
  result.driver_supported = false;
  result.error_code = std::string(code);
  result.error_message = std::string(message);
  result.supported_drivers = supported_staging_drivers();
  return result;
}

cloud::StagingConnectionTestResultV1 result_for_target(const cloud::StagingExchangeConfiguration& configuration,
                                                       std::uint32_t probe_timeout_seconds) {
  return std::visit(
      [&](const auto& target) -> cloud::StagingConnectionTestResultV1 {
        using Target = std::decay_t<decltype(target)>;
        // Each branch is chosen at compile time per alternative of configuration.connection; every
        // alternative other than the two refusal kinds is probed, with the configuration's
        // expected tables and the caller's timeout.
        if constexpr (std::is_same_v<Target, cloud::StagingNotConfigured>) {
          return unsupported_result("STAGING_NOT_CONFIGURED", "中间库连接信息未填写。");
        } else if constexpr (std::is_same_v<Target, cloud::StagingUnsupportedDriver>) {
          // An engine that is known but not spoken by this build gets DIALECT_UNSUPPORTED; an
          // unknown engine gets DRIVER_UNSUPPORTED.
          if (target.engine_known) {
            return unsupported_result("DIALECT_UNSUPPORTED", "该数据库版本需要更新版本的中间件，请升级中间件。");
          }
          return unsupported_result("DRIVER_UNSUPPORTED", "本机中间件不支持该数据库类型，请升级中间件。");
        } else {
          return staging_test_result_from_probe(
              probe_staging_database(target, configuration.expected_tables, probe_timeout_seconds));
        }
      },
      configuration.connection);
}

}  // namespace

cloud::StagingConnectionTestResultV1 staging_test_result_from_probe(
    const Result<StagingProbeResult, AgentError>& probe) {
  cloud::StagingConnectionTestResultV1 result;
  // A probe was attempted, so a driver existed: driver_supported is true on both the success and
  // the failure path.
  result.driver_supported = true;
  result.supported_drivers = supported_staging_drivers();
  if (probe) {
    result.connected = true;
    result.probe = probe->server;
    result.tables = probe->tables;
    return result;
  }
  const AgentErrorCode code = probe.error().code;
  result.connected = false;
  result.error_code = std::string(agent_error_code_text(code));
  result.error_message = std::string(staging_failure_message(code));
  return result;
}

Result<void, AgentError> test_staging_connection(std::string_view token, std::string_view test_id,
                                                 const cloud::DeviceAuthorizer& authorizer,
                                                 const cloud::StagingExchangeCloud& cloud,
                                                 std::uint32_t probe_timeout_seconds) {
  // Authorization comes first, so nothing is fetched or probed for a refused token; its
  // organisation id is used in the check below.
  auto authorization = check_erp_exchange_authorization(token, authorizer);
  if (!authorization) return fail(std::move(authorization).error());

  const std::string_view trimmed_token = trim_white_space(token);
  auto configuration = cloud.get_staging_connection_test(trimmed_token, test_id);
  if (!configuration) return fail(std::move(configuration).error());

  // A test prepared for another organisation must not learn anything about this site's network.
  if (configuration->organization_unique_id != authorization->organization_unique_id) {
    return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }

  // The result is posted whether or not the probe connected; the call succeeds once the post does.
  const auto result = result_for_target(*configuration, probe_timeout_seconds);
  auto posted = cloud.post_staging_connection_test_result(trimmed_token, test_id, result);
  if (!posted) return fail(std::move(posted).error());
  return {};
}

}  // namespace brenvia::sync
