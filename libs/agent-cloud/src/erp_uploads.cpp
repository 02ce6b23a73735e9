#include "agent-cloud/erp_uploads.hpp"

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "erp_request_support.hpp"

namespace brenvia::cloud {

using detail::exchange_json;
using detail::post_record;
constexpr CloudFamily kFamily = CloudFamily::ErpSync;

CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(const CloudEndpoint& endpoint, std::string_view token) {
  // An empty JSON body: zero bytes, with its content type.
  return exchange_json<ExternalDatabaseSyncRunV1>(endpoint, kFamily, token, "POST", kSyncRunsPath, std::string());
}

CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(const CloudEndpoint& endpoint,
                                                                        std::string_view token,
                                                                        const ProductBundleUploadV1& bundle) {
  return post_record<ProductBundleUploadResponseV1>(endpoint, kFamily, token, "POST", kProductBundleEventsPath, bundle);
}

CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(const CloudEndpoint& endpoint,
                                                                           std::string_view token,
                                                                           const ErpReportingBatchUploadV1& batch) {
  return post_record<ErpReportingBatchUploadResponseV1>(endpoint, kFamily, token, "POST", kReportingEventsPath, batch);
}

CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(const CloudEndpoint& endpoint, std::string_view token,
                                                                 const ErpCustomerSyncBatchV1& batch) {
  return post_record<ErpCustomerSyncBatchAckV1>(endpoint, kFamily, token, "POST", kErpCustomerBatchesPath, batch);
}

CloudResult<void> send_erp_heartbeat(const CloudEndpoint& endpoint, std::string_view token,
                                     const ErpHeartbeatV1& heartbeat) {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto body = detail::write_body(heartbeat);
  if (!body) return fail(std::move(body).error());
  auto response = json_request(endpoint, *trimmed, "POST", kErpHeartbeatPath, body_bytes(*body));
  if (!response) return fail(std::move(response).error());
  if (auto error = judge_status(kFamily, response->status)) return fail(std::move(*error));
  auto envelope = read_api_response<json::CanonicalTree>(response->body);
  if (!envelope) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  if (!envelope->success) return fail(judge_failed_envelope(kFamily, envelope->code));
  return {};
}

CloudResult<ExternalDatabaseSyncRunV1> CloudErpUploader::create_sync_run(std::string_view token) const {
  return cloud::create_sync_run(endpoint_, token);
}
CloudResult<ProductBundleUploadResponseV1> CloudErpUploader::upload_product_bundle_events(
    std::string_view token, const ProductBundleUploadV1& bundle) const {
  return cloud::upload_product_bundle_events(endpoint_, token, bundle);
}
CloudResult<ExternalDatabaseSyncRunV1> CloudErpUploader::start_reporting_sync_run(std::string_view token) const {
  return cloud::create_sync_run(endpoint_, token);
}
CloudResult<ErpReportingBatchUploadResponseV1> CloudErpUploader::upload_erp_reporting_events(
    std::string_view token, const ErpReportingBatchUploadV1& batch) const {
  return cloud::upload_erp_reporting_events(endpoint_, token, batch);
}
CloudResult<ErpCustomerSyncBatchAckV1> CloudErpUploader::upload_erp_customer_batch(
    std::string_view token, const ErpCustomerSyncBatchV1& batch) const {
  return cloud::upload_erp_customer_batch(endpoint_, token, batch);
}

}  // namespace brenvia::cloud
