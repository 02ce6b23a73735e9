// The ERP sync's uploads and heartbeat on "/external-database": sync runs, product bundles, reporting events,
// customer batches, and the ERP heartbeat.
//
// Judging (ERP sync family): status 401/403 AUTHORIZATION_REJECTED; 408, 425, 429, 500 and above
// BACKEND_UNAVAILABLE; any other non-2xx ERP_SYNC_REJECTED. A 2xx body that does not read, or that reports
// success without data, is INVALID_SERVER_RESPONSE; success false is judged by its code the same way
// (500 to 599 only as unavailable). No error carries a message, backend code or trace id.
#pragma once

#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/erp_upload_records.hpp"

namespace brenvia::cloud {

// The uploads send the token as given: only the engine's own check applies (a bad token is its
// INVALID_SERVER_RESPONSE). The heartbeat checks the token first (CONFIGURATION_MISSING, nothing sent),
// sends it trimmed, and succeeds whether or not the reply carries data.
class ErpUploadCloud {
 public:
  virtual ~ErpUploadCloud() = default;
  // POST with an empty JSON body.
  virtual CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(std::string_view token) const = 0;
  virtual CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view token, const ProductBundleUploadV1& bundle) const = 0;
  virtual CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view token, const ErpReportingBatchUploadV1& batch) const = 0;
  virtual CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(
      std::string_view token, const ErpCustomerSyncBatchV1& batch) const = 0;
  virtual CloudResult<void> send_erp_heartbeat(std::string_view token, const ErpHeartbeatV1& heartbeat) const = 0;
};

// The cloud's implementation; holds only its endpoint.
class CloudErpUploader final : public ErpUploadCloud {
 public:
  CloudErpUploader() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudErpUploader(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(std::string_view token) const override;
  CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view token, const ProductBundleUploadV1& bundle) const override;
  CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view token, const ErpReportingBatchUploadV1& batch) const override;
  CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(std::string_view token,
                                                                   const ErpCustomerSyncBatchV1& batch) const override;
  CloudResult<void> send_erp_heartbeat(std::string_view token, const ErpHeartbeatV1& heartbeat) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
