// The compact writer: no whitespace, members in the order they are written, byte-exact escapes and
// number texts. A string that is not valid UTF-8 (or a number text that is no JSON number) makes the
// writer fail; the first failure is kept and returned by finish().
//
//   Writer w;
//   w.begin_object();
//   w.key("a"); w.write_u64(1);
//   w.key("b"); w.write_string("x/\x1b");   // "x/\u001b"
//   w.end_object();
//   Result<std::string, Error> text = std::move(w).finish();   // {"a":1,"b":"x/\u001b"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"

namespace brenvia::json {

// Compact for every wire record; indented only where a file asks for it (the installer journal: a line
// break after every opening of a non-empty object or array, two spaces per level, ": " after keys,
// closers on their own line, empty containers as {} and [], no line break at the end).
enum class Layout : std::uint8_t { compact, indented };

class Writer {
 public:
  Writer();
  explicit Writer(std::size_t reserve);
  explicit Writer(Layout layout);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void write_null();
  void write_bool(bool value);
  void write_u64(std::uint64_t value);
  void write_i64(std::int64_t value);
  // Shortest round-trip digits; plain for 1e-5 <= |x| < 1e16 ("75.0", "0.00012"), else "1e16", "1.5e-7";
  // NaN and infinities as null; -0.0 as "-0.0".
  void write_f64(double value);
  // A number kept as written ("12.50", "-0", "1E2"); must be a JSON number literal.
  void write_number_text(std::string_view text);
  // Escapes per the wire rules: \" \\ \b \t \n \f \r, other controls \u00xx (lower-case hex), '/' and
  // every other character raw. Must be valid UTF-8.
  void write_string(std::string_view text);
  // Already-written JSON, inserted unchanged.
  void write_raw(std::string_view json);

  void begin_object();
  void key(std::string_view name);
  // A key already written as a JSON string followed by ':' (declared keys, prepared once).
  void prequoted_key(std::string_view quoted, std::string_view name) {
    if (layout_ != Layout::compact) return key(name);
    separate();
    out_ += quoted;
    need_comma_ = false;
  }
  void end_object();
  void begin_array();
  void end_array();

  // Lets a codec refuse a value it cannot write; the first failure wins.
  void fail(Error error);
  bool ok() const noexcept { return !failure_.has_value(); }

  // What was written so far (meaningful only while ok()).
  const std::string& text() const noexcept { return out_; }
  Result<std::string, Error> finish() &&;

 private:
  void separate() {
    if (layout_ == Layout::indented) return separate_indented();
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void separate_indented();
  void close_indented(char closer);
  void take_spare_buffer();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  Layout layout_ = Layout::compact;
  std::vector<bool> open_has_items_;  // indented layout: one entry per open container
  std::optional<Error> failure_;
};

// The float text of write_f64 ("null" for NaN and infinities).
std::string format_f64(double value);
// The number text of a 32-bit float column: shortest f32 digits, never an exponent, no ".0" ("100",
// "100000000000000000000", "0.1"); "null" for NaN and infinities.
std::string format_f32_plain(float value);
// Appends `text` as a JSON string (with quotes); false (and nothing appended) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);
// Whether `text` is a JSON number literal.
bool is_number_literal(std::string_view text) noexcept;

}  // namespace brenvia::json
