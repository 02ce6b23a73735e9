// The customer-document upload's multipart body: the claim id's form, the cleaned file names and the
// boundary chosen so that it occurs nowhere in the parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/customer_document_records.hpp"

namespace brenvia::cloud {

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

}  // namespace brenvia::cloud
