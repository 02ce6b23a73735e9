// The customer-document client: claim customers whose documents the cloud wants, upload one customer's
// document of one type as a multipart body (metadata part and up to six files), report the results. Judging
// is the ERP sync family's; every error carries only its code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-cloud/customer_document_records.hpp"

namespace brenvia::cloud {

class CustomerDocumentCloud {
 public:
  virtual ~CustomerDocumentCloud() = default;
  virtual CloudResult<ErpDocumentClaimV1> claim_customer_document_requests(std::string_view token,
                                                                           std::uint32_t limit) const = 0;
  // INVALID_SERVER_RESPONSE before anything is sent for a bad claim id (26 ASCII letters or digits), more
  // than 6 files, an empty file or one over 20 MiB, or a body over 126,353,408 bytes; BACKEND_UNAVAILABLE
  // when 8 boundaries collide.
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
