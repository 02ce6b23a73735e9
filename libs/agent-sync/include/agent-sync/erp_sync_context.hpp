// The ERP sync context: the device's authorization and the organisation's ERP configuration, checked
// against each other and against the built-in table of ERP source kinds. Every piece of ERP work starts here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

namespace brenvia::sync {

// One row of the built-in source-kind table; the index is the kind's number everywhere.
struct ErpSourceKind {
  std::string_view key;
  std::string_view label;
  std::string_view object_type;
  std::string_view key_field;
};

inline constexpr std::size_t kRegularSourceCount = 10;
inline constexpr std::size_t kCustomerDocumentKind = 10;

inline constexpr std::array<ErpSourceKind, 11> kErpSourceKinds = {{
    {"productInfo", "电商-商品信息", "ProductInfo", "sourceGoodsCode"},
    {"productStock", "电商库存", "ProductStockSnapshot", "sourceGoodsCode"},
    {"productPrice", "电商价格", "ProductPrice", "sourceGoodsCode"},
    {"erpProductInfo", "进销存-商品信息", "ErpProductCatalogItem", "sourceCatalogItemId"},
    {"erpPurchase", "进销存-采购", "ErpPurchaseRecord", "sourceRecordId"},
    {"erpSales", "进销存-销售", "ErpSalesRecord", "sourceRecordId"},
    {"erpInventory", "进销存-库存", "ErpInventorySnapshot", "sourceRecordId"},
    {"orderReview", "订单复核", "EnterpriseOrderReviewFact", "sourceOrderRef"},
    {"orderReviewStation", "复核台目录", "EnterpriseOrderReviewStationCatalog", "sourceReviewStationValue"},
    {"erpCustomer", "客户档案", "ErpCustomer", "sourceCustomerId"},
    {"erpCustomerDocument", "客户证照", "ErpCustomerDocument", "sourceCustomerId"},
}};

// The index of the kind with this key; none for any other text.
std::optional<std::size_t> erp_source_kind_index(std::string_view key) noexcept;

// The configuration as the cloud client hands it over (password opened); one configured source of it.
using ErpSyncConfiguration = cloud::ErpConfiguration;
using ErpSourceConfiguration = cloud::ErpSourceConfigurationV1;

struct ErpSyncContext {
  ErpSyncConfiguration configuration;
  cloud::MiddlewareDeviceAuthorizationV1 authorization;
};

// Token trimmed and checked, authorization fetched with it and accepted (errors as they come), `capability`
// among the capabilities (else AUTHORIZATION_REJECTED). Gives the accepted authorization.
Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_device_capability(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer, cloud::DeviceCapabilityV1 capability);

// Token rule, authorization fetched and accepted, ERP_SYNC among the capabilities (else
// AUTHORIZATION_REJECTED), a non-blank externalDatabaseSourceUniqueId (else INVALID_SERVER_RESPONSE).
// Gives the accepted authorization.
Result<cloud::MiddlewareDeviceAuthorizationV1, AgentError> check_erp_sync_authorization(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer);

// The authorization check, then the configuration fetched with the trimmed token and validated.
Result<ErpSyncContext, AgentError> load_erp_sync_context(std::string_view token,
                                                         const cloud::DeviceAuthorizer& authorizer,
                                                         const cloud::ErpConfigurationSource& configuration_source);

// The configuration against the authorization's identities and the source-kind table; the first broken
// rule decides (ERP_CONFIGURATION_MISSING or INVALID_SERVER_RESPONSE). Sources' SQL, enabled flags,
// intervals and the password are not looked at here.
Result<void, AgentError> validate_erp_configuration(const ErpSyncConfiguration& configuration,
                                                    std::string_view organization_unique_id,
                                                    std::string_view external_database_source_unique_id);

}  // namespace brenvia::sync
