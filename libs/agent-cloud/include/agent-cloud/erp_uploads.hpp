// The ERP sync's uploads and heartbeat on "/external-database": sync runs, product bundles, reporting events,
// customer batches, and the ERP heartbeat; offered as the ports SyncRunsUploader, ReportingUploader and
// CustomerUploader of the sync round.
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

inline constexpr std::string_view kSyncRunsPath = "/external-database/sync-runs";
inline constexpr std::string_view kProductBundleEventsPath = "/external-database/events/batch";
inline constexpr std::string_view kReportingEventsPath = "/external-database/catalog-reporting/events/batch";
inline constexpr std::string_view kErpCustomerBatchesPath = "/external-database/erp-customers/batches";
inline constexpr std::string_view kErpHeartbeatPath = "/external-database/heartbeat";

// The upload operations send the token as given: only the engine's own check applies (a bad token is its
// INVALID_SERVER_RESPONSE).
CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(const CloudEndpoint& endpoint, std::string_view token);
CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(const CloudEndpoint& endpoint,
                                                                        std::string_view token,
                                                                        const ProductBundleUploadV1& bundle);
CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(const CloudEndpoint& endpoint,
                                                                           std::string_view token,
                                                                           const ErpReportingBatchUploadV1& batch);
CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(const CloudEndpoint& endpoint, std::string_view token,
                                                                 const ErpCustomerSyncBatchV1& batch);
// Checks the token first (CONFIGURATION_MISSING, nothing sent) and sends the trimmed token. Success whether
// or not the reply carries data.
CloudResult<void> send_erp_heartbeat(const CloudEndpoint& endpoint, std::string_view token,
                                     const ErpHeartbeatV1& heartbeat);

class SyncRunsUploader {
 public:
  virtual ~SyncRunsUploader() = default;
  virtual CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(std::string_view token) const = 0;
  virtual CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view token, const ProductBundleUploadV1& bundle) const = 0;
};

class ReportingUploader {
 public:
  virtual ~ReportingUploader() = default;
  // The same request as create_sync_run.
  virtual CloudResult<ExternalDatabaseSyncRunV1> start_reporting_sync_run(std::string_view token) const = 0;
  virtual CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view token, const ErpReportingBatchUploadV1& batch) const = 0;
};

class CustomerUploader {
 public:
  virtual ~CustomerUploader() = default;
  virtual CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(std::string_view token,
                                                                           const ErpCustomerSyncBatchV1& batch) const = 0;
};

// The cloud's implementation of the three ports; holds only its endpoint.
class CloudErpUploader final : public SyncRunsUploader, public ReportingUploader, public CustomerUploader {
 public:
  CloudErpUploader() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudErpUploader(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<ExternalDatabaseSyncRunV1> create_sync_run(std::string_view token) const override;
  CloudResult<ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view token, const ProductBundleUploadV1& bundle) const override;
  CloudResult<ExternalDatabaseSyncRunV1> start_reporting_sync_run(std::string_view token) const override;
  CloudResult<ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view token, const ErpReportingBatchUploadV1& batch) const override;
  CloudResult<ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(std::string_view token,
                                                                   const ErpCustomerSyncBatchV1& batch) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
