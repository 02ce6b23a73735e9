// The rows of the customer-document query as documents to upload, the issues they raise, and the image
// content types a document may carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/customer_document_records.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_rows.hpp"

namespace brenvia::sync {

inline constexpr int kMaxDocumentImageColumn = 6;

// One document being built from one row.
struct PendingCustomerDocument {
  std::string source_customer_id;
  std::string document_type_code;
  json::CanonicalTree::Object fields;       // column name to text, in name order
  std::vector<std::string> image_addresses;  // in order of their column number
};

// The issues of one claim, per customer, in the order they were met.
class DocumentIssues {
 public:
  void add(const std::string& customer, cloud::ErpDocumentIssueV1 issue) {
    by_customer_[customer].push_back(std::move(issue));
  }
  // The first `limit` issues of a customer.
  std::vector<cloud::ErpDocumentIssueV1> first_of(const std::string& customer, std::size_t limit) const {
    const auto found = by_customer_.find(customer);
    if (found == by_customer_.end()) return {};
    const auto& all = found->second;
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size()))};
  }

 private:
  std::map<std::string, std::vector<cloud::ErpDocumentIssueV1>, std::less<>> by_customer_;
};

// Rows of claimed customers become pending documents in row order. A row without a document type, or with
// an array or object in a column, raises an issue instead; a type the cloud already holds is skipped; a
// customer and type met in more than one row raise one DUPLICATE_DOCUMENT_TYPE and none of those rows is
// kept. Rows of other customers are ignored.
std::vector<PendingCustomerDocument> read_document_rows(const ErpRows& rows,
                                                        const cloud::ErpDocumentClaimV1& claim,
                                                        DocumentIssues& issues);

struct DocumentImageType {
  std::string_view extension;
  std::string_view content_type;
};

// JPEG, PNG, WebP, BMP or PDF by the first bytes; none for anything else, an empty body included.
std::optional<DocumentImageType> recognise_document_image(std::span<const std::uint8_t> bytes);

}  // namespace brenvia::sync
