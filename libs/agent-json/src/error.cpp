/*
 * Builds the error values the JSON code returns and renders them as text. Each static factory
 * fills one ErrorKind plus only the fields that kind uses, through three local helpers: texts in
 * `found`/`expected`, a name with candidate names, or a syntax code. Error::message switches on
 * the kind, reads the same fields back, and adds " at line L column C" when has_position() is
 * true. The two *_text functions give fixed words for the enums, with a generic fallback for
 * values outside the listed enumerators.
 */
#include "agent-json/error.hpp"

#include <utility>

namespace brenvia::json {
namespace {

// Joins names as backquoted words in English list form. Traced: {"a"} gives `a`; {"a","b"} gives
// `a` or `b`; {"a","b","c"} gives `a`, `b`, or `c`, since the comma before "or" is added only when
// there are three or more. An empty vector gives an empty string, but message() never calls it
// with one.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += i + 1 == names.size() ? (names.size() == 2 ? " or " : ", or ") : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Fixed words per kind; message() uses them as the prefix only for invalid_type and invalid_value,
// and the other kinds build their own wording.
std::string_view error_kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::invalid_type: return "invalid type";
    case ErrorKind::invalid_value: return "invalid value";
    case ErrorKind::invalid_length: return "invalid length";
    case ErrorKind::unknown_field: return "unknown field";
    case ErrorKind::duplicate_field: return "duplicate field";
    case ErrorKind::missing_field: return "missing field";
    case ErrorKind::unknown_variant: return "unknown variant";
    case ErrorKind::trailing_characters: return "trailing characters";
    case ErrorKind::syntax: return "syntax error";
    case ErrorKind::nesting_limit: return "nesting limit exceeded";
    case ErrorKind::custom: return "custom";
  }
  // Reached only for a value that matches no enumerator, for example one made by a cast.
  return "error";
}

// The words shown for each parse failure code; `none` still has a text so every value maps to
// something.
std::string_view syntax_error_text(SyntaxError what) noexcept {
  switch (what) {
    case SyntaxError::none: return "no error";
    case SyntaxError::end_of_input: return "EOF while parsing a value";
    case SyntaxError::expected_value: return "expected value";
    case SyntaxError::expected_colon: return "expected `:`";
    case SyntaxError::expected_comma_or_object_end: return "expected `,` or `}`";
    case SyntaxError::expected_comma_or_array_end: return "expected `,` or `]`";
    case SyntaxError::key_must_be_string: return "key must be a string";
    case SyntaxError::trailing_comma: return "trailing comma";
    case SyntaxError::invalid_number: return "invalid number";
    case SyntaxError::invalid_escape: return "invalid escape";
    case SyntaxError::control_character_in_string: return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::invalid_utf8: return "invalid unicode code point";
    case SyntaxError::lone_surrogate: return "lone surrogate in hex escape";
  }
  return "syntax error";
}

// Reads only the fields the matching factory set, so a kind's text depends on which factory built
// it: `count` for invalid_length, `name`/`names` for field and variant kinds, `syntax` for syntax.
std::string Error::message() const {
  std::string out;
  switch (kind) {
    case ErrorKind::invalid_type:
    case ErrorKind::invalid_value:
      out = std::string(error_kind_text(kind)) + ": " + found + ", expected " + expected;
      break;
    case ErrorKind::invalid_length:
      out = "invalid length " + std::to_string(count) + ", expected " + expected;
      break;
    case ErrorKind::unknown_field:
      // With one declared name the text reads "expected `a`", with several "expected one of `a`,
      // `b`, or `c`", and with none "there are no fields".
      out = "unknown field `" + name + "`, " + (names.empty() ? "there are no fields" : "expected " + std::string(names.size() == 1 ? "" : "one of ") + quoted_list(names));
      break;
    case ErrorKind::unknown_variant:
      out = "unknown variant `" + name + "`, " + (names.empty() ? "there are no variants" : "expected " + std::string(names.size() == 1 ? "" : "one of ") + quoted_list(names));
      break;
    case ErrorKind::duplicate_field: out = "duplicate field `" + name + "`"; break;
    case ErrorKind::missing_field: out = "missing field `" + name + "`"; break;
    case ErrorKind::trailing_characters: out = "trailing characters"; break;
    case ErrorKind::syntax: out = std::string(syntax_error_text(syntax)); break;
    case ErrorKind::nesting_limit: out = "recursion limit exceeded"; break;
    // custom keeps its whole text in `expected`, so nothing is prefixed.
    case ErrorKind::custom: out = expected; break;
  }
  // The position suffix is added last for every kind whenever has_position() holds.
  if (has_position()) out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

namespace {

// Every factory starts here, so fields other than the kind keep the Error defaults.
Error of_kind(ErrorKind kind) {
  Error e;
  e.kind = kind;
  return e;
}

Error with_texts(ErrorKind kind, std::string found, std::string expected) {
  Error e = of_kind(kind);
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

Error with_name(ErrorKind kind, std::string name, std::vector<std::string> names = {}) {
  Error e = of_kind(kind);
  e.name = std::move(name);
  e.names = std::move(names);
  return e;
}

}  // namespace

Error Error::invalid_type(std::string found, std::string expected) {
  return with_texts(ErrorKind::invalid_type, std::move(found), std::move(expected));
}

Error Error::invalid_value(std::string found, std::string expected) {
  return with_texts(ErrorKind::invalid_value, std::move(found), std::move(expected));
}

Error Error::invalid_length(std::uint64_t count, std::string expected) {
  // `found` stays empty; the message prints the element count in its place.
  Error e = with_texts(ErrorKind::invalid_length, "", std::move(expected));
  e.count = count;
  return e;
}

Error Error::unknown_field(std::string name, std::vector<std::string> declared) {
  return with_name(ErrorKind::unknown_field, std::move(name), std::move(declared));
}

Error Error::duplicate_field(std::string name) { return with_name(ErrorKind::duplicate_field, std::move(name)); }

Error Error::missing_field(std::string name) { return with_name(ErrorKind::missing_field, std::move(name)); }

Error Error::unknown_variant(std::string text, std::vector<std::string> texts) {
  return with_name(ErrorKind::unknown_variant, std::move(text), std::move(texts));
}

Error Error::trailing_characters() { return of_kind(ErrorKind::trailing_characters); }

Error Error::syntax_error(SyntaxError what) {
  Error e = of_kind(ErrorKind::syntax);
  e.syntax = what;
  return e;
}

Error Error::nesting_limit() { return of_kind(ErrorKind::nesting_limit); }

// The caller's text goes into `expected`, the field message() prints for custom.
Error Error::custom(std::string text) { return with_texts(ErrorKind::custom, "", std::move(text)); }

}  // namespace brenvia::json
