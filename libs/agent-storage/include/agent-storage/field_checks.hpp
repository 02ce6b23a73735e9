// Argument checks shared by the store operations, and the canonical payload form of queued events. All of them
// run before the store lock is taken; a failure names the field, never its value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent-core/ascii.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

// Non-empty, no leading or trailing Unicode white space, at most `max_bytes` UTF-8 bytes, no control character.
StorageResult<void> check_text_field(std::string_view field, std::string_view value, std::size_t max_bytes);
// check_text_field with 256 bytes, reported as "source_goods_code".
StorageResult<void> check_goods_code(std::string_view value);
// 1 to 96 bytes, each an ASCII letter or digit or one of "_", ":", "-", ".".
StorageResult<void> check_identifier(std::string_view field, std::string_view value);
bool is_identifier(std::string_view value) noexcept;
// The queues' pair: source_id by the identifier rule, client_id by the text rule with 128 bytes.
StorageResult<void> check_source_and_client(std::string_view source_id, std::string_view client_id);
// 1 to 64 bytes, each 0-9, A-Z or "_" (error codes, diagnostic module/stage/result).
bool is_code_text(std::string_view value) noexcept;
// is_code_text, else InvalidField `field` ("error_code" for the queues' settle operations).
StorageResult<void> check_code_text(std::string_view field, std::string_view value);


// The payload parsed as one JSON value (white space around it allowed, at most 127 nested levels) and written
// back canonically: no white space, members in ascending byte order of their names (last of repeated names
// wins), numbers exactly as written, minimal string escapes. InvalidField "payload_json" when it does not parse.
StorageResult<std::string> canonical_payload_json(std::string_view payload);
// True when `text` is one JSON value within the nesting limit, with only white space around it.
bool is_json_value(std::string_view text);

// The content hash: SHA-256 of the bytes, 64 lower-case hexadecimal characters. Should the hash library
// refuse, InvalidField "payload_hash".
StorageResult<std::string> payload_hash(std::string_view payload);

}  // namespace brenvia::storage
