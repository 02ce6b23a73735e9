// The customer-document exchange's records: the claim and upload replies (read, unknown keys skipped) and the
// claim, upload metadata and results bodies (written).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::cloud {

// ---- Replies ------------------------------------------------------------------------------------------

struct ErpDocumentClaimCustomerV1 {
  std::string source_customer_id;
  std::vector<std::string> existing_document_type_codes;  // absent: empty; null is refused
  friend bool operator==(const ErpDocumentClaimCustomerV1&, const ErpDocumentClaimCustomerV1&) = default;
};

struct ErpDocumentClaimV1 {
  std::optional<std::string> claim_id;  // none: the cloud granted no claim
  std::uint32_t lease_seconds = 0;
  std::vector<ErpDocumentClaimCustomerV1> customers;  // absent: empty; null is refused
  friend bool operator==(const ErpDocumentClaimV1&, const ErpDocumentClaimV1&) = default;
};

enum class ErpDocumentUploadResultV1 : std::uint8_t { CREATED = 0, SKIPPED = 1, REJECTED = 2 };
inline std::span<const std::string_view> json_enum_texts(json::Tag<ErpDocumentUploadResultV1>) {
  static constexpr std::array<std::string_view, 3> texts = {"CREATED", "SKIPPED", "REJECTED"};
  return texts;
}

struct ErpDocumentUploadAckV1 {
  ErpDocumentUploadResultV1 result = ErpDocumentUploadResultV1::CREATED;
  std::uint32_t page_count = 0;  // absent: 0; null is refused
  friend bool operator==(const ErpDocumentUploadAckV1&, const ErpDocumentUploadAckV1&) = default;
};

const json::Record<ErpDocumentClaimCustomerV1>& json_codec(json::Tag<ErpDocumentClaimCustomerV1>);
const json::Record<ErpDocumentClaimV1>& json_codec(json::Tag<ErpDocumentClaimV1>);
const json::Record<ErpDocumentUploadAckV1>& json_codec(json::Tag<ErpDocumentUploadAckV1>);

// ---- Request bodies -----------------------------------------------------------------------------------

struct ErpDocumentClaimRequestV1 {
  std::uint32_t limit = 0;
};

struct ErpDocumentUploadMetadataV1 {
  std::string source_customer_id;
  std::string document_type_code;
  // An object (null is written as {}); members in ascending byte order of their keys, values as held.
  json::CanonicalTree fields{json::CanonicalTree::Object{}};
};

// One file of an upload, held in memory.
struct ErpDocumentFile {
  std::string file_name;  // as the caller names it; cleaned when written into the part header
  std::vector<std::uint8_t> bytes;
  std::string content_type;  // written unchanged ("application/pdf", "image/png", ...)
};

enum class ErpDocumentIssueCode : std::uint8_t {
  DOCUMENT_TYPE_MISSING = 0,
  DUPLICATE_DOCUMENT_TYPE = 1,
  FIELD_INVALID = 2,
  IMAGE_URL_INVALID = 3,
  IMAGE_SERVER_UNREACHABLE = 4,
  IMAGE_NOT_FOUND = 5,
  IMAGE_DOWNLOAD_FAILED = 6,
  IMAGE_TOO_LARGE = 7,
  IMAGE_TYPE_UNSUPPORTED = 8,
  UPLOAD_FAILED = 9,
};
inline std::span<const std::string_view> json_enum_texts(json::Tag<ErpDocumentIssueCode>) {
  static constexpr std::array<std::string_view, 10> texts = {
      "DOCUMENT_TYPE_MISSING", "DUPLICATE_DOCUMENT_TYPE", "FIELD_INVALID",         "IMAGE_URL_INVALID",
      "IMAGE_SERVER_UNREACHABLE", "IMAGE_NOT_FOUND",      "IMAGE_DOWNLOAD_FAILED", "IMAGE_TOO_LARGE",
      "IMAGE_TYPE_UNSUPPORTED", "UPLOAD_FAILED"};
  return texts;
}

// Optional members are left out when none.
struct ErpDocumentIssueV1 {
  std::optional<std::string> document_type_code;
  std::optional<std::string> field;
  ErpDocumentIssueCode reason = ErpDocumentIssueCode::UPLOAD_FAILED;
  std::optional<std::string> image_host;
  std::optional<std::uint16_t> http_status;
};

struct ErpDocumentCustomerResultV1 {
  std::string source_customer_id;
  bool succeeded = false;
  std::optional<std::string> error_code;   // left out when none
  std::vector<ErpDocumentIssueV1> issues;  // left out when empty
};

struct ErpDocumentResultsV1 {
  std::vector<ErpDocumentCustomerResultV1> customers;
};

const json::Record<ErpDocumentClaimRequestV1>& json_codec(json::Tag<ErpDocumentClaimRequestV1>);
const json::Record<ErpDocumentUploadMetadataV1>& json_codec(json::Tag<ErpDocumentUploadMetadataV1>);
const json::Record<ErpDocumentIssueV1>& json_codec(json::Tag<ErpDocumentIssueV1>);
const json::Record<ErpDocumentCustomerResultV1>& json_codec(json::Tag<ErpDocumentCustomerResultV1>);
const json::Record<ErpDocumentResultsV1>& json_codec(json::Tag<ErpDocumentResultsV1>);

}  // namespace brenvia::cloud
