/*
 * Serves the cloud's claims for customer document images. Each claim is turned into an ERP query
 * keyed by the claimed customer ids. The rows become pending documents, whose images are
 * downloaded, recognised and uploaded, and the claim ends with one result per claimed customer.
 * read_customer_documents loops over claims and reloads authorization and configuration for each
 * one; serve_claim runs one claim from query to report; deliver and fetch_images handle one
 * document and record per-customer issues in ClaimWork instead of failing. A failed claim, query
 * or report, or an upload rejected for authorization, ends the pass with that error; otherwise the
 * summary grows across claims.
 */
#include "agent-sync/customer_documents.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/source_query.hpp"
#include "customer_documents_rows.hpp"

namespace brenvia::sync {
namespace {

using cloud::ErpDocumentIssueCode;
using cloud::ErpDocumentIssueV1;
using windows::ErpImageDownloadFailure;

// Clamps at the uint32 maximum by comparing against kMax - counter, so neither the sum nor the
// size_t narrowing can wrap; e.g. counter 4294967290 plus 10 gives 4294967295.
void add_count(std::uint32_t& counter, std::size_t amount) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  counter = amount >= kMax - counter ? kMax : counter + static_cast<std::uint32_t>(amount);
}

// Maps each download failure kind onto its issue code one to one; the trailing return covers a
// value outside the listed enumerators.
ErpDocumentIssueCode image_issue_reason(ErpImageDownloadFailure failure) {
  switch (failure) {
    case ErpImageDownloadFailure::InvalidUrl: return ErpDocumentIssueCode::IMAGE_URL_INVALID;
    case ErpImageDownloadFailure::ServerUnreachable: return ErpDocumentIssueCode::IMAGE_SERVER_UNREACHABLE;
    case ErpImageDownloadFailure::NotFound: return ErpDocumentIssueCode::IMAGE_NOT_FOUND;
    case ErpImageDownloadFailure::DownloadFailed: return ErpDocumentIssueCode::IMAGE_DOWNLOAD_FAILED;
    case ErpImageDownloadFailure::TooLarge: return ErpDocumentIssueCode::IMAGE_TOO_LARGE;
  }
  return ErpDocumentIssueCode::IMAGE_DOWNLOAD_FAILED;
}

// One claim's working set: the trimmed token, the claim and the issues recorded per customer.
struct ClaimWork {
  // token is a view and claim and ports are references, so a ClaimWork must not outlive the
  // serve_claim call that builds it.
  std::string_view token;
  const cloud::ErpDocumentClaimV1& claim;
  const CustomerDocumentPorts& ports;
  DocumentIssues issues;
  // Uploads acknowledged as CREATED for this claim; serve_claim adds them to the summary.
  std::uint32_t created = 0;
};

// Downloads and recognises the images of one document; none (and an issue) at the first that fails.
std::optional<std::vector<cloud::ErpDocumentFile>> fetch_images(ClaimWork& work, const PendingCustomerDocument& document) {
  std::vector<cloud::ErpDocumentFile> files;
  for (std::size_t index = 0; index < document.image_addresses.size(); ++index) {
    const std::string& address = document.image_addresses[index];
    // Numbered by the images kept, not by their columns: imageUrl2 and IMAGEURL5 become 1 and 2.
    const std::string number = std::to_string(index + 1);
    // image_host comes from document_image_host, so an address without "://" gives an issue with
    // no host.
    auto issue = [&](ErpDocumentIssueCode reason) {
      ErpDocumentIssueV1 entry;
      entry.document_type_code = document.document_type_code;
      entry.field = "imageUrl" + number;
      entry.reason = reason;
      entry.image_host = document_image_host(address);
      return entry;
    };
    auto bytes = work.ports.downloader.download_erp_image(address, windows::kErpImageSizeLimit);
    if (!bytes) {
      ErpDocumentIssueV1 entry = issue(image_issue_reason(bytes.error().kind));
      if (bytes.error().kind == ErpImageDownloadFailure::NotFound) entry.http_status = bytes.error().http_status;
      work.issues.add(document.source_customer_id, std::move(entry));
      // Returning none drops the whole document, including images already fetched, so a document
      // is uploaded with all its images or not at all.
      return std::nullopt;
    }
    const auto type = recognise_document_image(*bytes);
    if (!type) {
      work.issues.add(document.source_customer_id, issue(ErpDocumentIssueCode::IMAGE_TYPE_UNSUPPORTED));
      return std::nullopt;
    }
    // The name follows the kept-image number and the recognised type, e.g. a second image
    // recognised as PNG becomes "image-2.png".
    files.push_back(cloud::ErpDocumentFile{"image-" + number + "." + std::string(type->extension),
                                           std::move(*bytes), std::string(type->content_type)});
  }
  return files;
}

// Uploads one document; only an upload refused for the token ends the pass.
Result<void, AgentError> deliver(ClaimWork& work, const PendingCustomerDocument& document) {
  auto files = fetch_images(work, document);
  // The failed image's issue is already recorded, so the document counts as handled and the claim
  // goes on with the next one.
  if (!files) return {};
  cloud::ErpDocumentUploadMetadataV1 metadata;
  metadata.source_customer_id = document.source_customer_id;
  metadata.document_type_code = document.document_type_code;
  metadata.fields = json::CanonicalTree(document.fields);
  auto ack = work.ports.cloud.upload_customer_documents(work.token, *work.claim.claim_id, metadata, *files);
  if (!ack) {
    // Any other upload error becomes an UPLOAD_FAILED issue without a field for that customer, and
    // the claim continues.
    if (ack.error().code == AgentErrorCode::AUTHORIZATION_REJECTED) return fail(std::move(ack).error());
    ErpDocumentIssueV1 entry;
    entry.document_type_code = document.document_type_code;
    entry.reason = ErpDocumentIssueCode::UPLOAD_FAILED;
    work.issues.add(document.source_customer_id, std::move(entry));
    return {};
  }
  // Other acknowledged results are accepted without being counted.
  if (ack->result == cloud::ErpDocumentUploadResultV1::CREATED) add_count(work.created, 1);
  return {};
}

// The report of a claim, one result per claimed customer in claim order.
cloud::ErpDocumentResultsV1 claim_report(const cloud::ErpDocumentClaimV1& claim, const DocumentIssues* issues,
                                         const std::optional<AgentErrorCode>& failure, std::uint32_t& reported) {
  // With a failure every customer is marked unsuccessful and carries its code text, and issues is
  // null, so none are attached. Otherwise each customer gets at most kMaxDocumentIssuesPerCustomer
  // of its issues, and reported grows by the number attached, not the number recorded.
  cloud::ErpDocumentResultsV1 results;
  for (const auto& customer : claim.customers) {
    cloud::ErpDocumentCustomerResultV1 result;
    result.source_customer_id = customer.source_customer_id;
    result.succeeded = !failure.has_value();
    if (failure) result.error_code = std::string(agent_error_code_text(*failure));
    if (issues != nullptr) {
      result.issues = issues->first_of(customer.source_customer_id, kMaxDocumentIssuesPerCustomer);
      add_count(reported, result.issues.size());
    }
    results.customers.push_back(std::move(result));
  }
  return results;
}

// One claim from the query to the report. The summary's counters grow as the claim goes.
Result<void, AgentError> serve_claim(std::string_view token, const ErpSyncContext& context,
                                     const cloud::ErpDocumentClaimV1& claim, const CustomerDocumentPorts& ports,
                                     CustomerDocumentSummary& summary) {
  const ErpSyncConfiguration& configuration = context.configuration;
  // Dereferenced without a check: read_customer_documents only calls this after finding the source
  // set and enabled.
  const ErpSourceConfiguration& source = *configuration.customer_document_source;
  std::vector<std::string> keys;
  keys.reserve(claim.customers.size());
  for (const auto& customer : claim.customers) keys.push_back(customer.source_customer_id);

  // A validation failure and a query failure both end up as the error in rows and are handled
  // alike below.
  auto rows = [&]() -> RowsResult {
    if (auto valid = validate_source_query(source); !valid) return fail(std::move(valid).error());
    return run_source_query_for_keys(*configuration.connection, configuration.command_timeout_seconds, source, keys);
  }();
  if (!rows) {
    // Every claimed customer learns why nothing was served, then the pass ends with the query's error.
    std::uint32_t none = 0;
    auto reported = ports.cloud.report_customer_document_results(
        token, *claim.claim_id, claim_report(claim, nullptr, rows.error().code, none));
    // A failed report returns its own error in place of the query's.
    if (!reported) return fail(std::move(reported).error());
    return fail(std::move(rows).error());
  }

  ClaimWork work{token, claim, ports, {}, 0};
  std::vector<PendingCustomerDocument> pending = read_document_rows(*rows, claim, work.issues);
  // The raw rows are no longer needed once parsed and are cleared before any image is downloaded.
  rows->clear();
  for (const PendingCustomerDocument& document : pending) {
    if (auto delivered = deliver(work, document); !delivered) {
      // Documents already created still reach summary.created, but no results report is sent for
      // this claim.
      add_count(summary.created, work.created);
      return fail(std::move(delivered).error());
    }
  }
  add_count(summary.created, work.created);

  std::uint32_t reported = 0;
  auto sent = ports.cloud.report_customer_document_results(token, *claim.claim_id,
                                                           claim_report(claim, &work.issues, std::nullopt, reported));
  if (!sent) return fail(std::move(sent).error());
  // Counted only once the report is accepted, and only the issues that were actually attached.
  add_count(summary.issues, reported);
  return {};
}

}  // namespace

std::optional<std::string> document_image_host(std::string_view address) {
  const std::string_view trimmed = trim_white_space(address);
  const std::size_t scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = trimmed.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("#/?\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.size() > kMaxDocumentImageHostBytes) return std::nullopt;
  return ascii_lowercase(authority);
}

Result<CustomerDocumentSummary, AgentError> read_customer_documents(std::string_view token,
                                                                    const CustomerDocumentPorts& ports) {
  const std::string_view trimmed = trim_white_space(token);
  CustomerDocumentSummary summary;
  // At most kMaxDocumentClaimsPerPass claims per pass; the loop returns earlier when there is
  // nothing to serve.
  for (std::size_t claims = 0; claims < kMaxDocumentClaimsPerPass; ++claims) {
    // Authorization and configuration afresh for every claim: either may change while a pass runs.
    auto context = load_erp_sync_context(trimmed, ports.authorizer, ports.configuration_source);
    if (!context) return fail(std::move(context).error());
    const auto& source = context->configuration.customer_document_source;
    // A missing, disabled or blank-command source ends the pass normally with the summary so far,
    // while an enabled source without a connection is an error.
    if (!source || !source->enabled || is_blank(source->command_text)) return summary;
    if (!context->configuration.connection) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));

    auto claim = ports.cloud.claim_customer_document_requests(trimmed, kDocumentClaimLimit);
    if (!claim) return fail(std::move(claim).error());
    // No claim id or no customers means the cloud has nothing waiting, which ends the pass
    // normally.
    if (!claim->claim_id || claim->customers.empty()) return summary;
    // Customers are counted as claimed, before any of them is served.
    add_count(summary.customers, claim->customers.size());

    if (auto served = serve_claim(trimmed, *context, *claim, ports, summary); !served) {
      return fail(std::move(served).error());
    }
  }
  return summary;
}

}  // namespace brenvia::sync
