/*
 * Tests for load_erp_sync_context and validate_erp_configuration using the fake authorizer and
 * configuration source. The token is checked and trimmed before any cloud call, authorization must
 * grant ERP sync before the configuration is fetched, cloud errors pass through unchanged, and a
 * table of single changes to a valid configuration pins down which error code each rule yields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent-sync/erp_sync_context.hpp"
#include "erp_context_fakes.hpp"

namespace brenvia::sync {
namespace {

using cloud::CloudResult;
using cloud::DeviceAuthorizationResponse;
using Code = AgentErrorCode;
using namespace test;

// Surrounding whitespace, including the trailing newline, is trimmed, and the trimmed token is
// what both fakes receive.
TEST(ErpSyncContext, LoadsWithTheTrimmedToken) {
  FakeAuthorizer authorizer;
  FakeConfigurationSource source;
  auto context = load_erp_sync_context("  token-1 \n", authorizer, source);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->configuration.version, 7u);
  EXPECT_EQ(context->authorization.client_id, "client-1");
  EXPECT_EQ(authorizer.tokens, std::vector<std::string>{"token-1"});
  EXPECT_EQ(source.tokens, std::vector<std::string>{"token-1"});
}

// A token over 8192 characters, one with a tab inside, or one that is only whitespace fails as
// missing configuration. Each is rejected before the authorizer is called, while exactly 8192
// characters is accepted.
TEST(ErpSyncContext, TokenRuleComesBeforeAnyCloudCall) {
  for (const std::string& token : {std::string(8193, 'a'), std::string("to\tken"), std::string(" \n ")}) {
    FakeAuthorizer authorizer;
    FakeConfigurationSource source;
    auto context = load_erp_sync_context(token, authorizer, source);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), AgentError::of(Code::CONFIGURATION_MISSING));
    EXPECT_TRUE(authorizer.tokens.empty());
  }
  FakeAuthorizer authorizer;
  FakeConfigurationSource source;
  EXPECT_TRUE(load_erp_sync_context(std::string(8192, 'a'), authorizer, source));
}

// An authorization granting only shipping print is rejected, and the configuration source is never
// asked.
TEST(ErpSyncContext, AuthorizationWithoutErpSyncIsRejectedBeforeTheConfiguration) {
  FakeAuthorizer authorizer;
  authorizer.answer = [] {
    return CloudResult<DeviceAuthorizationResponse>(
        DeviceAuthorizationResponse{true, 0, "", authorization({cloud::DeviceCapabilityV1::SHIPPING_PRINT})});
  };
  FakeConfigurationSource source;
  auto context = load_erp_sync_context("t", authorizer, source);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), AgentError::of(Code::AUTHORIZATION_REJECTED));
  EXPECT_TRUE(source.tokens.empty());
}

// A cloud failure comes back equal to the original error, status and trace included.
TEST(ErpSyncContext, CloudErrorsPassUnchanged) {
  FakeAuthorizer authorizer;
  authorizer.answer = [] {
    return CloudResult<DeviceAuthorizationResponse>(fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503, "trace")));
  };
  FakeConfigurationSource source;
  auto context = load_erp_sync_context("t", authorizer, source);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503, "trace"));
}

// Each case applies one change to a fresh valid configuration checked against organisation "org-1"
// and source "src-1", and expects either success or one error code.
TEST(ErpSyncContext, ConfigurationValidationTable) {
  using Change = std::function<void(ErpSyncConfiguration&)>;
  struct Case {
    const char* what;
    Change change;
    std::optional<Code> code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"not configured, other organisation",
       [](auto& c) {
         // Not being configured is reported as missing even though the organisation also
         // mismatches, so that check comes first.
         c.configured = false;
         c.organization_unique_id = "org-2";
       },
       Code::ERP_CONFIGURATION_MISSING},
      {"version 0", [](auto& c) { c.version = 0; }, Code::ERP_CONFIGURATION_MISSING},
      {"other organisation", [](auto& c) { c.organization_unique_id = "org-2"; }, Code::INVALID_SERVER_RESPONSE},
      {"other source", [](auto& c) { c.source_unique_id = "src-1 "; }, Code::INVALID_SERVER_RESPONSE},
      {"timeout 1", [](auto& c) { c.command_timeout_seconds = 1; }, std::nullopt},
      {"timeout 3600", [](auto& c) { c.command_timeout_seconds = 3600; }, std::nullopt},
      {"timeout 0", [](auto& c) { c.command_timeout_seconds = 0; }, Code::INVALID_SERVER_RESPONSE},
      {"timeout 3601", [](auto& c) { c.command_timeout_seconds = 3601; }, Code::INVALID_SERVER_RESPONSE},
      {"nine sources", [](auto& c) { c.sources.pop_back(); }, Code::INVALID_SERVER_RESPONSE},
      {"eleven sources", [](auto& c) { c.sources.push_back(c.sources.back()); }, Code::INVALID_SERVER_RESPONSE},
      {"two swapped", [](auto& c) { std::swap(c.sources[1], c.sources[2]); }, Code::INVALID_SERVER_RESPONSE},
      {"label off by one character", [](auto& c) { c.sources[3].source_name = "进销存–商品信息"; },
       Code::INVALID_SERVER_RESPONSE},
      {"customer documents right",
       [](auto& c) { c.customer_document_source = source_of(kErpSourceKinds[kCustomerDocumentKind]); }, std::nullopt},
      {"customer documents wrong label",
       [](auto& c) {
         c.customer_document_source = source_of(kErpSourceKinds[kCustomerDocumentKind]);
         c.customer_document_source->source_name = "客户档案";
       },
       Code::INVALID_SERVER_RESPONSE},
      {"no database", [](auto& c) { c.connection.reset(); }, Code::ERP_CONFIGURATION_MISSING},
      {"port 0", [](auto& c) { c.connection->port = 0; }, Code::INVALID_SERVER_RESPONSE},
      {"blank host", [](auto& c) { c.connection->host = " \u3000"; }, Code::INVALID_SERVER_RESPONSE},
      {"disabled source, bad SQL, no password",
       [](auto& c) {
         // Disabling a source means its SQL is not checked, so even a destructive statement
         // passes.
         c.sources[0].enabled = false;
         c.sources[0].command_text = "drop table x";
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto configuration = valid_configuration();
    c.change(configuration);
    // Identifiers are compared exactly: "src-1 " with a trailing space fails. Timeouts from 1 to
    // 3600 inclusive pass, and the ten sources must appear in order with their exact labels.
    auto result = validate_erp_configuration(configuration, "org-1", "src-1");
    if (c.code) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), AgentError::of(*c.code)) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what;
    }
  }
}

}  // namespace
}  // namespace brenvia::sync
