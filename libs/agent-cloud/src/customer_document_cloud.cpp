/*
 * Implements the customer-document endpoints: claiming pending document requests, uploading one
 * claim's files as a multipart body, and reporting per-customer results. All three address the
 * ErpSync family. The upload does every check before any network call, in this order: claim id,
 * metadata serialization, file count, each file's size, boundary choice, total body size. Only
 * then does it send the body with a device token. The claim id from a claim reply is what the
 * upload and results calls put into their paths, so both calls validate it first.
 */
#include "agent-cloud/customer_document_cloud.hpp"

#include <algorithm>

#include "agent-cloud/cloud_reply.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/encoding.hpp"
#include "customer_document_body.hpp"
#include "endpoint_paths.hpp"
#include "erp_request_support.hpp"
#include "multipart_support.hpp"

namespace brenvia::cloud {
namespace {

using multipart::occurs_in;
using multipart::system_micros;

// Every call here, the claim, upload and results calls, passes this family, so all three replies
// are judged by the same status rules.
constexpr CloudFamily kFamily = CloudFamily::ErpSync;
// Counts kept characters, not input characters, so a long name full of dropped symbols can still
// yield a full 64-character result.
constexpr std::size_t kMaxCleanedNameChars = 64;
constexpr std::string_view kCrLf = "\r\n";

// Besides real reply faults, this same error is returned for every local check that fails in this
// file: a bad claim id, too many files, an empty or oversized file, or an oversized body.
CloudError invalid_reply() { return cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE); }

// Process-wide, for this upload only; the first value handed out is 1.
std::atomic<std::uint64_t> g_boundary_counter{1};

// For example, claim id X and leaf "documents" give the prefix followed by "/claims/X/documents".
// Both callers validate the id first, so only ASCII letters and digits reach the path.
std::string claim_path(std::string_view claim_id, std::string_view leaf) {
  std::string path(kCustomerDocumentsPathPrefix);
  path += "/claims/";
  path += claim_id;
  path += '/';
  path += leaf;
  return path;
}

}  // namespace

bool is_document_claim_id(std::string_view text) noexcept {
  // Length is checked first, so empty or long input returns false without scanning.
  if (text.size() != 26) return false;
  return std::all_of(text.begin(), text.end(), is_ascii_alnum);
}

std::string clean_document_file_name(std::string_view name) {
  std::string cleaned;
  // A quote, CR or LF is dropped here, so a name can never end the filename="…" value early or
  // start a new header line. For example, "my report (1).pdf" becomes "myreport1.pdf". A name with
  // no kept characters becomes "".
  for (char c : name) {
    if (cleaned.size() == kMaxCleanedNameChars) break;
    const bool kept = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    if (kept) cleaned.push_back(c);
  }
  return cleaned;
}

std::string document_boundary(std::uint64_t micros, std::uint64_t counter) {
  return multipart::boundary_text("BrenviaDocument", micros, counter);
}

std::optional<std::string> choose_document_boundary(std::string_view metadata_json,
                                                    std::span<const ErpDocumentFile> files,
                                                    const std::function<std::uint64_t()>& clock_micros,
                                                    std::atomic<std::uint64_t>& counter) {
  return multipart::choose_boundary(
      "BrenviaDocument", kMaxBoundaryAttempts, clock_micros, counter, [&](std::string_view boundary) {
        // Only the metadata and the raw file bytes are searched. A boundary that turns up in
        // either one is rejected, and the next attempt still draws a fresh counter value.
        return occurs_in(metadata_json, boundary) || std::any_of(files.begin(), files.end(), [&](const auto& file) {
                 return occurs_in(text_of(file.bytes), boundary);
               });
      });
}

std::string build_document_upload_body(std::string_view boundary, std::string_view metadata_json,
                                       std::span<const ErpDocumentFile> files) {
  // 512 bytes of headroom per part covers the part headers. For example, metadata of 100 bytes and
  // files of 1000 and 2000 bytes reserve 4136 bytes.
  std::size_t capacity = metadata_json.size() + 512;
  for (const auto& file : files) capacity += file.bytes.size() + 512;
  std::string body;
  body.reserve(capacity);
  body.append("--").append(boundary).append(kCrLf);
  body.append("Content-Disposition: form-data; name=\"metadata\"").append(kCrLf);
  body.append("Content-Type: application/json").append(kCrLf).append(kCrLf);
  body.append(metadata_json);
  for (const auto& file : files) {
    // The leading CRLF ends the previous part's data, so no part's content gains a trailing line
    // break of its own.
    body.append(kCrLf).append("--").append(boundary).append(kCrLf);
    body.append("Content-Disposition: form-data; name=\"files\"; filename=\"");
    body.append(clean_document_file_name(file.file_name)).append("\"").append(kCrLf);
    body.append("Content-Type: ").append(file.content_type).append(kCrLf).append(kCrLf);
    body.append(text_of(file.bytes));
  }
  // The closing delimiter takes the extra "--". Without it the server would not see the end of the
  // body.
  body.append(kCrLf).append("--").append(boundary).append("--").append(kCrLf);
  return body;
}

CloudResult<ErpDocumentClaimV1> CloudCustomerDocuments::claim_customer_document_requests(std::string_view token,
                                                                                         std::uint32_t limit) const {
  // The limit is sent as is; no range is enforced on this side.
  std::string path(kCustomerDocumentsPathPrefix);
  path += "/claims";
  return detail::post_record<ErpDocumentClaimV1>(endpoint_, kFamily, token, "POST", path,
                                                 ErpDocumentClaimRequestV1{limit});
}

CloudResult<ErpDocumentUploadAckV1> CloudCustomerDocuments::upload_customer_documents(
    std::string_view token, std::string_view claim_id, const ErpDocumentUploadMetadataV1& metadata,
    std::span<const ErpDocumentFile> files) const {
  // This runs before claim_path, so an id that is not 26 alphanumerics never becomes part of a
  // URL.
  if (!is_document_claim_id(claim_id)) return fail(invalid_reply());
  const std::string path = claim_path(claim_id, "documents");
  auto metadata_json = detail::write_body(metadata);
  if (!metadata_json) return fail(std::move(metadata_json).error());
  // Zero files pass, and the body then holds only the metadata part.
  if (files.size() > kMaxDocumentFiles) return fail(invalid_reply());
  for (const auto& file : files) {
    // An empty file is rejected just like an oversized one.
    if (file.bytes.empty() || file.bytes.size() > kMaxDocumentFileBytes) return fail(invalid_reply());
  }
  // The counter is process-wide, so concurrent uploads draw distinct counter values even when they
  // read the same clock value.
  auto boundary = choose_document_boundary(*metadata_json, files, system_micros, g_boundary_counter);
  // This happens only when every attempt collides with the content. It is reported as a backend
  // problem, not a bad reply.
  if (!boundary) return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  const std::string body = build_document_upload_body(*boundary, *metadata_json, files);
  // Headers and metadata add to the file bytes, so a body can exceed the cap even when every file
  // fits.
  if (body.size() > kMaxDocumentUploadBytes) return fail(invalid_reply());

  CloudRequestOptions options;
  options.accept = "application/json";
  // The header must carry exactly the boundary that was used to build the body.
  options.content_type = "multipart/form-data; boundary=" + *boundary;
  options.max_response_bytes = kMaxJsonReplyBytes;
  options.max_request_bytes = kMaxDocumentUploadBytes;
  options.timeout_ms = kDocumentUploadTimeoutMs;
  auto response = device_token_request(endpoint_, token, "POST", path, body_bytes(body), options);
  if (!response) return fail(std::move(response).error());
  // Status and body are both judged under the ErpSync family rules.
  return judge_reply<ErpDocumentUploadAckV1>(kFamily, *response);
}

CloudResult<void> CloudCustomerDocuments::report_customer_document_results(std::string_view token,
                                                                           std::string_view claim_id,
                                                                           const ErpDocumentResultsV1& results) const {
  // The same guard as in the upload, because the id is placed into the path here too.
  if (!is_document_claim_id(claim_id)) return fail(invalid_reply());
  // The reply's data is not used, but a reply without it is not a valid answer.
  auto data = detail::post_record<json::CanonicalTree>(endpoint_, kFamily, token, "POST",
                                                       claim_path(claim_id, "results"), results);
  // A transport error, a status error or a reply without data is passed on unchanged. Otherwise
  // the call returns an empty success.
  if (!data) return fail(std::move(data).error());
  return {};
}

}  // namespace brenvia::cloud
