// The one error value of the JSON core: every reading or writing failure is an Error.
// Errors read from text carry a 1-based line and byte column; errors from a tree carry none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::json {

enum class ErrorKind : std::uint8_t {
  invalid_type,         // found / expected
  invalid_value,        // found / expected
  invalid_length,       // count / expected
  unknown_field,        // name / names (declared keys in declaration order)
  duplicate_field,      // name
  missing_field,        // name
  unknown_variant,      // name / names (value texts in index order)
  trailing_characters,  // text after the value, or an element after the last one of an array form
  syntax,               // syntax
  nesting_limit,        // opening a 128th level
  custom,               // expected holds the whole text ("interval out of range", untagged union failure, ...)
};

enum class SyntaxError : std::uint8_t {
  none,
  end_of_input,
  expected_value,
  expected_colon,
  expected_comma_or_object_end,
  expected_comma_or_array_end,
  key_must_be_string,
  trailing_comma,
  invalid_number,
  invalid_escape,
  control_character_in_string,
  invalid_utf8,
  lone_surrogate,
};

struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::custom;
  SyntaxError syntax = SyntaxError::none;
  std::string found;               // invalid type / value: what stood there ("null", "integer `256`", ...)
  std::string expected;            // invalid type / value / length: the expected text; custom: the message
  std::string name;                // unknown / duplicate / missing field: the key; unknown variant: the text
  std::vector<std::string> names;  // unknown field: declared keys; unknown variant: the value texts
  std::uint64_t count = 0;         // invalid length: the count
  std::uint64_t line = 0;          // 1-based; 0 when the error did not come from text
  std::uint64_t column = 0;        // 1-based, in bytes

  bool has_position() const noexcept { return line != 0; }

  // A developer text (English); never holds more of the input than a key, variant text or number.
  std::string message() const;

  static Error invalid_type(std::string found, std::string expected);
  static Error invalid_value(std::string found, std::string expected);
  static Error invalid_length(std::uint64_t count, std::string expected);
  static Error unknown_field(std::string name, std::vector<std::string> declared);
  static Error duplicate_field(std::string name);
  static Error missing_field(std::string name);
  static Error unknown_variant(std::string text, std::vector<std::string> texts);
  static Error trailing_characters();
  static Error syntax_error(SyntaxError what);
  static Error nesting_limit();
  static Error custom(std::string text);

  friend bool operator==(const Error&, const Error&) = default;
};

std::string_view error_kind_text(ErrorKind kind) noexcept;
std::string_view syntax_error_text(SyntaxError what) noexcept;

}  // namespace brenvia::json
