// The order-review endpoints of "/external-database", offered as the OrderReviewCloud port. The token is
// sent as given (the engine's own check applies); judging is the ERP sync family's, as for the uploads.
#pragma once

#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/order_review_records.hpp"

namespace brenvia::cloud {

class OrderReviewCloud {
 public:
  virtual ~OrderReviewCloud() = default;
  // GET, no body and no Content-Type.
  virtual CloudResult<OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view token) const = 0;
  // PUT {"sourceValues":[...]}.
  virtual CloudResult<OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) const = 0;
  // POST {"items":[fact, ...]}.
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
