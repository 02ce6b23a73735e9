/*
 * Validation helpers for stored fields, each failing with invalid_field under the given name. Text
 * fields must be non-empty, within a byte limit, valid UTF-8, free of leading or trailing white
 * space and free of control characters. Identifiers are 1 to 96 ASCII letters, digits, '_', ':',
 * '-' or '.'. Code text is 1 to 64 digits, uppercase letters or '_'. The JSON and hash helpers
 * turn a failure of the core library into a field error.
 */
#include "agent-storage/field_checks.hpp"

#include <algorithm>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"
#include "agent-json/canonical.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::storage {

namespace {

bool is_identifier_byte(char c) noexcept {
  return brenvia::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
}

}  // namespace

StorageResult<void> check_text_field(std::string_view field, std::string_view value, std::size_t max_bytes) {
  // Comparing the trimmed size with the full size rejects any leading or trailing white space
  // without allocating.
  bool ok = !value.empty() && value.size() <= max_bytes && brenvia::is_valid_utf8(value) &&
            brenvia::trim_white_space(value).size() == value.size() && !brenvia::contains_control(value);
  if (!ok) return fail(StorageError::invalid_field(field));
  return {};
}

StorageResult<void> check_goods_code(std::string_view value) {
  return check_text_field("source_goods_code", value, 256);
}

bool is_identifier(std::string_view value) noexcept {
  // The limit is in bytes; every allowed byte is ASCII, so that is also the character count.
  if (value.empty() || value.size() > 96) return false;
  for (char c : value) {
    if (!is_identifier_byte(c)) return false;
  }
  return true;
}

StorageResult<void> check_identifier(std::string_view field, std::string_view value) {
  if (!is_identifier(value)) return fail(StorageError::invalid_field(field));
  return {};
}

StorageResult<void> check_source_and_client(std::string_view source_id, std::string_view client_id) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return ok;
  // A client_id follows the text rules with a 128-byte limit, not the identifier rules that
  // source_id follows.
  return check_text_field("client_id", client_id, 128);
}

bool is_code_text(std::string_view value) noexcept {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    if (!(brenvia::is_ascii_digit(c) || brenvia::is_ascii_upper(c) || c == '_')) return false;
  }
  return true;
}

StorageResult<void> check_code_text(std::string_view field, std::string_view value) {
  if (!is_code_text(value)) return fail(StorageError::invalid_field(field));
  return {};
}

StorageResult<std::string> canonical_payload_json(std::string_view payload) {
  auto text = json::canonical_json(payload);
  if (!text) return fail(StorageError::invalid_field("payload_json"));
  return std::move(*text);
}

// The parsed tree is thrown away; only whether parsing succeeded is kept.
bool is_json_value(std::string_view text) { return json::parse_tree_l(text).has_value(); }

StorageResult<std::string> payload_hash(std::string_view payload) {
  auto hash = brenvia::sha256_hex(payload);
  if (!hash) return fail(StorageError::invalid_field("payload_hash"));
  return std::move(*hash);
}

}  // namespace brenvia::storage
