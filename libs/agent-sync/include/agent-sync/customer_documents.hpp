// One customer-document pass: the cloud queues requests for document images of the site's ERP customers;
// the pass claims them in batches, reads the claimed customers' document rows from the ERP with the source
// configured for customer documents, downloads each document's images from the addresses in those rows,
// uploads every complete document with its images, and reports customer by customer what was served and
// which problems (issues) were met.
//
// A bad row or image spoils only its own customer's document, never the pass; the pass ends early only when
// the cloud or the ERP cannot be used at all. The claimed customer ids reach the ERP only as bound values of
// the key lookup. The caller owns the token (and wipes it); the pass never copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent-cloud/customer_document_cloud.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-windows/erp_image_download.hpp"

namespace brenvia::sync {

inline constexpr std::uint32_t kDocumentClaimLimit = 10;
inline constexpr std::size_t kMaxDocumentClaimsPerPass = 5;
inline constexpr std::size_t kMaxDocumentIssuesPerCustomer = 20;
inline constexpr std::size_t kMaxDocumentImageHostBytes = 255;

struct CustomerDocumentSummary {
  std::uint32_t customers = 0;  // customers claimed
  std::uint32_t created = 0;    // documents the cloud answered with CREATED
  std::uint32_t issues = 0;     // issues reported
  friend bool operator==(const CustomerDocumentSummary&, const CustomerDocumentSummary&) = default;
};

// The services one pass uses; the authorizer and configuration source are the uncached cloud forms, so each
// claim starts from a fresh authorization and configuration.
struct CustomerDocumentPorts {
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& configuration_source;
  const cloud::CustomerDocumentCloud& cloud;
  const windows::ErpImageDownloader& downloader;
};

// At most five claims of ten customers. Ends successfully (with the counters) when no customer-document
// source is enabled or the cloud has nothing to claim. Errors: loading the ERP context, no connection
// settings (ERP_CONFIGURATION_MISSING), the claim, the source query (after every claimed customer was
// reported failed with its code), an upload refused with AUTHORIZATION_REJECTED (the claim is then left
// unreported), and the report.
Result<CustomerDocumentSummary, AgentError> read_customer_documents(std::string_view token,
                                                                    const CustomerDocumentPorts& ports);

// The host of an image address for an issue: after the first "://" up to the first "#", "/", "?" or
// backslash, after the last "@", ASCII lower-cased, the port kept; none without "://", when empty or over
// 255 bytes.
std::optional<std::string> document_image_host(std::string_view address);

}  // namespace brenvia::sync
