/*
 * Turns the ERP rows of one claim into pending documents and recognises downloaded image bytes by
 * their leading bytes. read_document_rows keeps rows whose customer is in the claim and whose
 * document type that customer does not already hold. It gathers image columns in number order and
 * the other scalar columns as text fields. It records per-customer issues for a missing type, a
 * structured cell or a repeated (customer, type) pair. recognise_document_image chooses the
 * extension and content type each uploaded file gets.
 */
#include "customer_documents_rows.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "agent-core/ascii.hpp"

namespace brenvia::sync {
namespace {

using cloud::ErpDocumentIssueCode;
using cloud::ErpDocumentIssueV1;

constexpr std::string_view kCustomerColumn = "sourceCustomerId";
constexpr std::string_view kTypeColumn = "documentTypeCode";

// The number 1-6 of an image column ("imageUrl3", "IMAGEURL3"); none for every other name.
std::optional<int> image_column_number(std::string_view name) {
  // The name must be exactly nine characters: the prefix is compared case-insensitively and the
  // last one must be a digit from 1 to kMaxDocumentImageColumn, so "imageUrl10" fails on length.
  if (name.size() != 9 || ascii_lowercase(name.substr(0, 8)) != "imageurl") return std::nullopt;
  const char digit = name[8];
  if (digit < '1' || digit > '0' + kMaxDocumentImageColumn) return std::nullopt;
  return digit - '0';
}

ErpDocumentIssueV1 issue_of(std::optional<std::string> type, std::optional<std::string> field,
                            ErpDocumentIssueCode reason) {
  ErpDocumentIssueV1 issue;
  issue.document_type_code = std::move(type);
  issue.field = std::move(field);
  issue.reason = reason;
  return issue;
}

using Pair = std::pair<std::string, std::string>;  // customer, document type

}  // namespace

std::vector<PendingCustomerDocument> read_document_rows(const ErpRows& rows,
                                                        const cloud::ErpDocumentClaimV1& claim,
                                                        DocumentIssues& issues) {
  std::vector<PendingCustomerDocument> pending;
  std::set<Pair> met;
  std::vector<Pair> duplicated;  // in the order the repeat was first seen
  for (const ErpRow& row : rows) {
    const auto customer_text = json_cell_to_text(row.find(kCustomerColumn));
    // Rows without a readable customer id, or for a customer outside the claim, are skipped
    // without an issue.
    if (!customer_text) continue;
    const auto claimed = std::find_if(claim.customers.begin(), claim.customers.end(), [&](const auto& customer) {
      return customer.source_customer_id == *customer_text;
    });
    if (claimed == claim.customers.end()) continue;
    const std::string& customer = claimed->source_customer_id;

    const auto type = json_cell_to_text(row.find(kTypeColumn));
    if (!type) {
      issues.add(customer, issue_of(std::nullopt, std::string(kTypeColumn), ErpDocumentIssueCode::DOCUMENT_TYPE_MISSING));
      continue;
    }
    const auto& existing = claimed->existing_document_type_codes;
    // A type the customer already holds is skipped without an issue.
    if (std::find(existing.begin(), existing.end(), *type) != existing.end()) continue;
    Pair pair{customer, *type};
    // The first row of a pair stays pending, and later ones only mark the pair. The loop after the
    // rows then removes every document of that pair, so two rows for one customer and type give
    // one DUPLICATE_DOCUMENT_TYPE issue and no upload.
    if (met.contains(pair)) {
      if (std::find(duplicated.begin(), duplicated.end(), pair) == duplicated.end()) duplicated.push_back(pair);
      continue;
    }
    met.insert(pair);

    PendingCustomerDocument document{customer, *type, {}, {}};
    std::vector<std::pair<int, std::string>> images;
    bool spoiled = false;
    for (const auto& [column, value] : *row.as_object()) {
      if (column == kCustomerColumn || column == kTypeColumn) continue;
      if (const auto number = image_column_number(column)) {
        // An image cell without text is simply left out and does not shift the numbering.
        if (auto address = json_cell_to_text(&value)) images.emplace_back(*number, std::move(*address));
        continue;
      }
      // An array or object cell spoils the whole document with one FIELD_INVALID issue naming the
      // column. The pair stays in met, so later rows of that pair still count as duplicates.
      if (value.as_array() != nullptr || value.as_object() != nullptr) {
        issues.add(customer, issue_of(*type, column, ErpDocumentIssueCode::FIELD_INVALID));
        spoiled = true;
        break;
      }
      // Cells that give no text are left out of the fields.
      if (auto text = json_cell_to_text(&value)) document.fields.emplace_back(column, json::CanonicalTree(std::move(*text)));
    }
    if (spoiled) continue;
    // Stable: two columns of one number (differing in letter case) keep their name order.
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& image : images) document.image_addresses.push_back(std::move(image.second));
    pending.push_back(std::move(document));
  }

  for (const Pair& pair : duplicated) {
    issues.add(pair.first, issue_of(pair.second, std::nullopt, ErpDocumentIssueCode::DUPLICATE_DOCUMENT_TYPE));
    std::erase_if(pending, [&](const PendingCustomerDocument& document) {
      return document.source_customer_id == pair.first && document.document_type_code == pair.second;
    });
  }
  return pending;
}

std::optional<DocumentImageType> recognise_document_image(std::span<const std::uint8_t> bytes) {
  auto starts_with = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  if (starts_with("\xFF\xD8\xFF")) return DocumentImageType{"jpg", "image/jpeg"};
  if (starts_with("\x89PNG")) return DocumentImageType{"png", "image/png"};
  // WEBP needs "RIFF" at offset 0 and "WEBP" at offset 8, with at least 13 bytes in all.
  if (bytes.size() >= 13 && starts_with("RIFF") && starts_with("WEBP", 8)) return DocumentImageType{"webp", "image/webp"};
  if (starts_with("BM")) return DocumentImageType{"bmp", "image/bmp"};
  if (starts_with("%PDF-")) return DocumentImageType{"pdf", "application/pdf"};
  // Any other content gives none, which fetch_images reports as IMAGE_TYPE_UNSUPPORTED.
  return std::nullopt;
}

}  // namespace brenvia::sync
