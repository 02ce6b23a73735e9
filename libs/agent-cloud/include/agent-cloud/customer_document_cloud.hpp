// The customer-document client: claim customers whose documents the cloud wants, upload one customer's
// document of one type as a multipart body (metadata part and up to six files), report the results; offered
// as the CustomerDocumentCloud port. Judging is the ERP sync family's; every error carries only its code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/customer_document_records.hpp"

namespace brenvia::cloud {

inline constexpr std::string_view kCustomerDocumentsPathPrefix = "/external-database/erp-customer-documents";
inline constexpr std::size_t kMaxDocumentFiles = 6;
inline constexpr std::uint64_t kMaxDocumentFileBytes = 20'971'520;
inline constexpr std::uint64_t kMaxDocumentUploadBytes = 126'353'408;
inline constexpr std::int32_t kDocumentUploadTimeoutMs = 120000;
inline constexpr int kMaxBoundaryAttempts = 8;

// 26 ASCII letters (either case) or digits.
bool is_document_claim_id(std::string_view text) noexcept;

// The file name as written into its part header: only ASCII letters, digits, "-", "." and "_", at most 64.
std::string clean_document_file_name(std::string_view name);

// "BrenviaDocument-<micros hex>-<counter hex>".
std::string document_boundary(std::uint64_t micros, std::uint64_t counter);

// Up to 8 attempts, each with a new clock reading and the counter's next value (fetch-and-add, also for
// attempts that collide); the first boundary that occurs neither in the metadata nor in any file. None when
// all 8 collide.
std::optional<std::string> choose_document_boundary(std::string_view metadata_json,
                                                    std::span<const ErpDocumentFile> files,
                                                    const std::function<std::uint64_t()>& clock_micros,
                                                    std::atomic<std::uint64_t>& counter);

// The multipart body, byte for byte: metadata part first, then one "files" part per file, then the closing
// boundary line.
std::string build_document_upload_body(std::string_view boundary, std::string_view metadata_json,
                                       std::span<const ErpDocumentFile> files);

CloudResult<ErpDocumentClaimV1> claim_customer_document_requests(const CloudEndpoint& endpoint, std::string_view token,
                                                                 std::uint32_t limit);
// INVALID_SERVER_RESPONSE before anything is sent for a bad claim id, more than 6 files, an empty file or
// one over 20 MiB, or a body over 126,353,408 bytes; BACKEND_UNAVAILABLE when 8 boundaries collide.
CloudResult<ErpDocumentUploadAckV1> upload_customer_documents(const CloudEndpoint& endpoint, std::string_view token,
                                                              std::string_view claim_id,
                                                              const ErpDocumentUploadMetadataV1& metadata,
                                                              std::span<const ErpDocumentFile> files);
CloudResult<void> report_customer_document_results(const CloudEndpoint& endpoint, std::string_view token,
                                                   std::string_view claim_id, const ErpDocumentResultsV1& results);

class CustomerDocumentCloud {
 public:
  virtual ~CustomerDocumentCloud() = default;
  virtual CloudResult<ErpDocumentClaimV1> claim_customer_document_requests(std::string_view token,
                                                                           std::uint32_t limit) const = 0;
  virtual CloudResult<ErpDocumentUploadAckV1> upload_customer_documents(
      std::string_view token, std::string_view claim_id, const ErpDocumentUploadMetadataV1& metadata,
      std::span<const ErpDocumentFile> files) const = 0;
  virtual CloudResult<void> report_customer_document_results(std::string_view token, std::string_view claim_id,
                                                             const ErpDocumentResultsV1& results) const = 0;
};

class CloudCustomerDocuments final : public CustomerDocumentCloud {
 public:
  CloudCustomerDocuments() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudCustomerDocuments(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<ErpDocumentClaimV1> claim_customer_document_requests(std::string_view token,
                                                                   std::uint32_t limit) const override;
  CloudResult<ErpDocumentUploadAckV1> upload_customer_documents(std::string_view token, std::string_view claim_id,
                                                                const ErpDocumentUploadMetadataV1& metadata,
                                                                std::span<const ErpDocumentFile> files) const override;
  CloudResult<void> report_customer_document_results(std::string_view token, std::string_view claim_id,
                                                     const ErpDocumentResultsV1& results) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
