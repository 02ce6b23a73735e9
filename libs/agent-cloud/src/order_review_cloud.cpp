/*
 * CloudOrderReview makes three calls to the ErpSync family. One is a GET that reads the platform
 * mapping catalog, one a PUT of the station catalog and one a POST of a batch of review facts.
 * Each passes endpoint_, the token and a fixed path to the shared detail helpers, which decode the
 * reply as the named record.
 */
#include "agent-cloud/order_review_cloud.hpp"

#include "endpoint_paths.hpp"
#include "erp_request_support.hpp"

namespace brenvia::cloud {

// All three calls use this family; the station catalog goes as a PUT and the facts batch as a
// POST.
constexpr CloudFamily kFamily = CloudFamily::ErpSync;

CloudResult<OrderReviewPlatformMappingCatalogV1> CloudOrderReview::fetch_order_review_platform_mappings(
    std::string_view token) const {
  return detail::exchange_json<OrderReviewPlatformMappingCatalogV1>(endpoint_, kFamily, token, "GET",
                                                                    kOrderReviewMappingsPath, std::nullopt);
}

CloudResult<OrderReviewStationCatalogUploadResponseV1> CloudOrderReview::upload_order_review_station_catalog(
    std::string_view token, const OrderReviewStationCatalogUploadV1& catalog) const {
  return detail::post_record<OrderReviewStationCatalogUploadResponseV1>(endpoint_, kFamily, token, "PUT",
                                                                        kOrderReviewStationCatalogPath, catalog);
}

CloudResult<OrderReviewFactsBatchUploadResponseV1> CloudOrderReview::upload_order_review_facts(
    std::string_view token, const OrderReviewFactsBatchUploadV1& facts) const {
  return detail::post_record<OrderReviewFactsBatchUploadResponseV1>(endpoint_, kFamily, token, "POST",
                                                                    kOrderReviewFactsPath, facts);
}

}  // namespace brenvia::cloud
