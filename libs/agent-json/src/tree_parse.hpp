// Parsing a value from text into a tree; shared by the whole-text parsers and the pull reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::json::detail {

struct ParseFailure {
  SyntaxError syntax = SyntaxError::none;  // none with nesting false never happens on failure
  bool nesting = false;
};

// Parse one value at p (after whitespace) with `open` levels already open. On failure p is at the
// offending byte. Every string is checked in full.
bool parse_value(const char*& p, const char* end, std::uint32_t open, OrderedTree& out, ParseFailure& failure);
bool parse_value(const char*& p, const char* end, std::uint32_t open, CanonicalTree& out, ParseFailure& failure);
// The same checks without building anything.
bool check_value(const char*& p, const char* end, std::uint32_t open, ParseFailure& failure);

// The class of an integer literal (no fraction or exponent) and its value.
void classify_integer(std::string_view text, Number& out) noexcept;

// Line and column (1-based, bytes) of `at` in the text starting at `begin`.
void locate(const char* begin, const char* at, Error& error) noexcept;

}  // namespace brenvia::json::detail
