/*
 * Sends the agent's ERP uploads to the cloud and judges each reply by the ErpSync family. Most
 * calls go through post_record, which writes the record as the body, sends it with the token as
 * given, and reads the reply envelope into the typed record. The heartbeat instead trims the
 * token, judges the status itself and reads the envelope as a bare tree, keeping only whether it
 * succeeded.
 */
#include "agent-cloud/erp_uploads.hpp"

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "endpoint_paths.hpp"
#include "erp_request_support.hpp"

namespace brenvia::cloud {

using detail::exchange_json;
using detail::post_record;
constexpr CloudFamily kFamily = CloudFamily::ErpSync;

// The body is std::string() rather than std::nullopt, so a body is sent where nullopt would send
// none.
CloudResult<ExternalDatabaseSyncRunV1> CloudErpUploader::create_sync_run(std::string_view token) const {
  // An empty JSON body: zero bytes, with its content type.
  return exchange_json<ExternalDatabaseSyncRunV1>(endpoint_, kFamily, token, "POST", kSyncRunsPath, std::string());
}

CloudResult<ProductBundleUploadResponseV1> CloudErpUploader::upload_product_bundle_events(
    std::string_view token, const ProductBundleUploadV1& bundle) const {
  return post_record<ProductBundleUploadResponseV1>(endpoint_, kFamily, token, "POST", kProductBundleEventsPath,
                                                    bundle);
}

CloudResult<ErpReportingBatchUploadResponseV1> CloudErpUploader::upload_erp_reporting_events(
    std::string_view token, const ErpReportingBatchUploadV1& batch) const {
  return post_record<ErpReportingBatchUploadResponseV1>(endpoint_, kFamily, token, "POST", kReportingEventsPath, batch);
}

CloudResult<ErpCustomerSyncBatchAckV1> CloudErpUploader::upload_erp_customer_batch(
    std::string_view token, const ErpCustomerSyncBatchV1& batch) const {
  return post_record<ErpCustomerSyncBatchAckV1>(endpoint_, kFamily, token, "POST", kErpCustomerBatchesPath, batch);
}

// Unlike the other calls here, this one checks and trims the token first, and discards the reply
// data.
CloudResult<void> CloudErpUploader::send_erp_heartbeat(std::string_view token, const ErpHeartbeatV1& heartbeat) const {
  auto trimmed = check_device_token(token);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto body = detail::write_body(heartbeat);
  if (!body) return fail(std::move(body).error());
  auto response = json_request(endpoint_, *trimmed, "POST", kErpHeartbeatPath, body_bytes(*body));
  if (!response) return fail(std::move(response).error());
  if (auto error = judge_status(kFamily, response->status)) return fail(std::move(*error));
  // Any readable envelope will do, since the data is ignored; an unreadable one fails as
  // INVALID_SERVER_RESPONSE.
  auto envelope = read_api_response<json::CanonicalTree>(response->body);
  if (!envelope) return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  // A well-formed envelope with success false maps its code through the family's table.
  if (!envelope->success) return fail(judge_failed_envelope(kFamily, envelope->code));
  return {};
}

}  // namespace brenvia::cloud
