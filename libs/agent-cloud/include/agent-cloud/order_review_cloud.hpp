// The order-review endpoints of "/external-database", offered as the OrderReviewCloud port. The token is
// sent as given (the engine's own check applies); judging is the ERP sync family's, as for the uploads.
#pragma once

#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/order_review_records.hpp"

namespace brenvia::cloud {

inline constexpr std::string_view kOrderReviewMappingsPath = "/external-database/order-review-platform-mappings";
inline constexpr std::string_view kOrderReviewStationCatalogPath = "/external-database/order-review-stations/catalog";
inline constexpr std::string_view kOrderReviewFactsPath = "/external-database/order-review-facts/batch";

// GET, no body and no Content-Type.
CloudResult<OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(const CloudEndpoint& endpoint,
                                                                                      std::string_view token);
// PUT {"sourceValues":[...]}.
CloudResult<OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
    const CloudEndpoint& endpoint, std::string_view token, const OrderReviewStationCatalogUploadV1& catalog);
// POST {"items":[fact, ...]}.
CloudResult<OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
    const CloudEndpoint& endpoint, std::string_view token, const OrderReviewFactsBatchUploadV1& facts);

class OrderReviewCloud {
 public:
  virtual ~OrderReviewCloud() = default;
  virtual CloudResult<OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view token) const = 0;
  virtual CloudResult<OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) const = 0;
  virtual CloudResult<OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
      std::string_view token, const OrderReviewFactsBatchUploadV1& facts) const = 0;
};

class CloudOrderReview final : public OrderReviewCloud {
 public:
  CloudOrderReview() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudOrderReview(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view token) const override;
  CloudResult<OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) const override;
  CloudResult<OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
      std::string_view token, const OrderReviewFactsBatchUploadV1& facts) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
