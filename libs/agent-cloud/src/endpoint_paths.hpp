// The paths (below "/api/v1") and request limits of the endpoint families: shared by their sources and
// their tests, no concern of the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brenvia::cloud {

// Each path starts with "/" so that it can be appended directly to the "/api/v1" base.
inline constexpr std::string_view kDeviceAuthorizationPath = "/middleware-devices/authorization";

inline constexpr std::string_view kErpConfigurationPath = "/external-database/configuration";
// Ends with "/" because callers append the test's identifier directly.
inline constexpr std::string_view kErpConnectionTestPathPrefix = "/external-database/connection-tests/";

inline constexpr std::string_view kSyncRunsPath = "/external-database/sync-runs";
inline constexpr std::string_view kProductBundleEventsPath = "/external-database/events/batch";
inline constexpr std::string_view kReportingEventsPath = "/external-database/catalog-reporting/events/batch";
inline constexpr std::string_view kErpCustomerBatchesPath = "/external-database/erp-customers/batches";
inline constexpr std::string_view kErpHeartbeatPath = "/external-database/heartbeat";

inline constexpr std::string_view kOrderReviewMappingsPath = "/external-database/order-review-platform-mappings";
inline constexpr std::string_view kOrderReviewStationCatalogPath = "/external-database/order-review-stations/catalog";
inline constexpr std::string_view kOrderReviewFactsPath = "/external-database/order-review-facts/batch";

// No trailing slash; claim_path and the claim call add "/claims" themselves.
inline constexpr std::string_view kCustomerDocumentsPathPrefix = "/external-database/erp-customer-documents";
// Checked against files.size() before any body is built.
inline constexpr std::size_t kMaxDocumentFiles = 6;
// Per file; an upload with a file larger than this is rejected before any request is sent.
inline constexpr std::uint64_t kMaxDocumentFileBytes = 20'971'520;
// Equals kMaxDocumentFiles × kMaxDocumentFileBytes + 524'288, so even six full-size files leave
// 524'288 bytes for the metadata and the part headers. This value caps both the built body and the
// request options.
inline constexpr std::uint64_t kMaxDocumentUploadBytes = 126'353'408;
// 120000 ms, that is two minutes, for the whole upload request.
inline constexpr std::int32_t kDocumentUploadTimeoutMs = 120000;
// The number of boundary candidates choose_document_boundary tries before giving up with
// BACKEND_UNAVAILABLE.
inline constexpr int kMaxBoundaryAttempts = 8;

inline constexpr std::string_view kStagingConfigurationPath = "/machine-erp/staging-configuration";
inline constexpr std::string_view kStagingConnectionTestPathPrefix = "/machine-erp/staging-connection-tests/";
inline constexpr std::string_view kErpExportsClaimPath = "/machine-erp/exports/claim";
inline constexpr std::string_view kErpExportsDeliveredPath = "/machine-erp/exports/delivered";
inline constexpr std::string_view kErpExportsResultsPath = "/machine-erp/exports/results";
inline constexpr std::string_view kErpExchangeHeartbeatPath = "/machine-erp/heartbeat";

inline constexpr std::string_view kMachineHeartbeatPath = "/machine-agent/heartbeat";
inline constexpr std::string_view kMachineCommandClaimPath = "/machine-agent/commands/claim";
inline constexpr std::string_view kPrinterInventoryPath = "/machine-agent/printers";
inline constexpr std::string_view kPrintProfileRevisionPath = "/machine-agent/print-profile/revision";
// The size limit on the printer inventory body.
inline constexpr std::size_t kMaxPrinterInventoryBodyBytes = 524'288;

// The byte limit on the bridge session id.
inline constexpr std::size_t kMaxDiagnosticBridgeSessionIdBytes = 36;
inline constexpr std::size_t kMaxDiagnosticQueryResultBodyBytes = 262'144;
inline constexpr std::size_t kMaxDiagnosticFailureBodyBytes = 16'384;
inline constexpr std::uint64_t kMaxDiagnosticPackageReplyBytes = 16'384;

inline constexpr std::size_t kMaxPreviewIdentifierBodyBytes = 16'384;
inline constexpr std::size_t kMaxPreviewSourcePdfRequestBytes = 4'096;
inline constexpr std::size_t kMinPreviewPdfBytes = 8;
// The same limit as a single customer document file.
inline constexpr std::size_t kMaxPreviewPdfBytes = 20'971'520;
// Equals kMaxPreviewPdfBytes + 8'192, which leaves that much room for the multipart framing around
// one maximal PDF.
inline constexpr std::size_t kMaxPreviewUploadBodyBytes = 20'979'712;
inline constexpr std::uint64_t kMaxPreviewUploadReplyBytes = 16'384;
// The same number of attempts as kMaxBoundaryAttempts, but for preview uploads.
inline constexpr int kMaxPreviewBoundaryCandidates = 8;

}  // namespace brenvia::cloud
