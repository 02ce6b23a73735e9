#include "agent-cloud/order_review_cloud.hpp"

#include "erp_request_support.hpp"

namespace brenvia::cloud {

constexpr CloudFamily kFamily = CloudFamily::ErpSync;

CloudResult<OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(const CloudEndpoint& endpoint,
                                                                                      std::string_view token) {
  return detail::exchange_json<OrderReviewPlatformMappingCatalogV1>(endpoint, kFamily, token, "GET",
                                                                    kOrderReviewMappingsPath, std::nullopt);
}

CloudResult<OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
    const CloudEndpoint& endpoint, std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) {
  return detail::post_record<OrderReviewStationCatalogUploadResponseV1>(endpoint, kFamily, token, "PUT",
                                                                        kOrderReviewStationCatalogPath, catalog);
}

CloudResult<OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
    const CloudEndpoint& endpoint, std::string_view token, const OrderReviewFactsBatchUploadV1& facts) {
  return detail::post_record<OrderReviewFactsBatchUploadResponseV1>(endpoint, kFamily, token, "POST",
                                                                    kOrderReviewFactsPath, facts);
}

CloudResult<OrderReviewPlatformMappingCatalogV1> CloudOrderReview::fetch_order_review_platform_mappings(
    std::string_view token) const {
  return cloud::fetch_order_review_platform_mappings(endpoint_, token);
}
CloudResult<OrderReviewStationCatalogUploadResponseV1> CloudOrderReview::upload_order_review_station_catalog(
    std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) const {
  return cloud::upload_order_review_station_catalog(endpoint_, token, catalog);
}
CloudResult<OrderReviewFactsBatchUploadResponseV1> CloudOrderReview::upload_order_review_facts(
    std::string_view token, const OrderReviewFactsBatchUploadV1& facts) const {
  return cloud::upload_order_review_facts(endpoint_, token, facts);
}

}  // namespace brenvia::cloud
