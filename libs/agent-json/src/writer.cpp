#include "agent-json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "lexer.hpp"

namespace brenvia::json {
namespace {

// The shortest round-trip digits of a finite non-zero value: digits without the point, and the decimal
// exponent of the first digit (value = d.ddd x 10^exponent).
template <class F>
void shortest_digits(F value, std::string& digits, int& exponent, bool& negative) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
}

// d.ddd x 10^exponent in plain notation; `point_zero` adds ".0" to whole numbers.
void append_plain(std::string& out, const std::string& digits, int exponent, bool point_zero) {
  const auto n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  if (n <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    if (point_zero) out += ".0";
    return;
  }
  out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(exponent + 1));
}

const char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

namespace {

// Shortest round-trip digits of a finite non-zero value, laid out plain or with an exponent.
template <class F>
std::string format_float(F value, bool plain, bool point_zero) {
  std::string digits;
  int exponent = 0;
  bool negative = false;
  shortest_digits(value, digits, exponent, negative);
  std::string out;
  if (negative) out.push_back('-');
  if (plain) {
    append_plain(out, digits, exponent, point_zero);
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

}  // namespace

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  return format_float(value, magnitude >= 1e-5 && magnitude < 1e16, true);
}

std::string format_f32_plain(float value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return format_float(value, true, false);
}

bool is_number_literal(std::string_view text) noexcept {
  if (text.empty()) return false;
  const char* p = text.data();
  const char* end = p + text.size();
  lex::NumberScan scan;
  return lex::scan_number(p, end, scan) == SyntaxError::none && p == end;
}

bool append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) {
    // Room for what usually follows a large string (a hash, closing braces), so that the text is not
    // copied once more by the next small append.
    out.reserve(std::max(needed + needed / 8, 2 * out.capacity()));
  }
  out.push_back('"');
  // Only quotes, backslashes and control characters are escaped; the runs between them are checked as UTF-8
  // each in one go (a well-formed sequence holds no ASCII byte, so the runs are well-formed exactly when the
  // whole text is) rather than character by character, which CJK texts would pay at every character.
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* run = p;
    p = lex::find_special<false>(p, end);
    const std::string_view plain(run, static_cast<std::size_t>(p - run));
    if (!is_valid_utf8(plain)) {
      out.resize(mark);
      return false;
    }
    out.append(plain);
    if (p == end) break;
    append_escape(out, static_cast<unsigned char>(*p));
    ++p;
  }
  out.push_back('"');
  return true;
}

namespace {

// The output buffer is kept per thread and reused by the next writer, up to this capacity: a large
// reply otherwise meets fresh (page-faulting) memory at every growth step of every write.
constexpr std::size_t kKeptBufferCapacity = std::size_t{4} << 20;
thread_local std::string t_spare_buffer;

}  // namespace

Writer::Writer() { take_spare_buffer(); }

Writer::Writer(std::size_t reserve) {
  take_spare_buffer();
  out_.reserve(reserve);
}

Writer::Writer(Layout layout) : layout_(layout) { take_spare_buffer(); }

Writer::~Writer() {
  // What was written may carry a token or a shipping body: wipe it before the buffer is kept or freed.
  secure_zero(out_.data(), out_.size());
  if (out_.capacity() <= kKeptBufferCapacity && out_.capacity() > t_spare_buffer.capacity()) {
    out_.clear();
    t_spare_buffer.swap(out_);
  }
}

void Writer::take_spare_buffer() {
  out_.swap(t_spare_buffer);
  out_.clear();
}

void Writer::write_null() {
  separate();
  out_ += "null";
}

void Writer::write_bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

void Writer::write_u64(std::uint64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::write_i64(std::int64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::write_f64(double value) {
  separate();
  out_ += format_f64(value);
}

void Writer::write_number_text(std::string_view text) {
  if (!is_number_literal(text)) return fail(Error::custom("not a JSON number"));
  separate();
  out_ += text;
}

void Writer::write_string(std::string_view text) {
  separate();
  if (!append_json_string(out_, text)) fail(Error::custom("text is not valid UTF-8"));
}

void Writer::write_raw(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::separate_indented() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_has_items_.empty()) return;
  if (open_has_items_.back()) out_.push_back(',');
  open_has_items_.back() = true;
  out_.push_back('\n');
  out_.append(2 * open_has_items_.size(), ' ');
}

void Writer::close_indented(char closer) {
  const bool had_items = !open_has_items_.empty() && open_has_items_.back();
  if (!open_has_items_.empty()) open_has_items_.pop_back();
  if (had_items) {
    out_.push_back('\n');
    out_.append(2 * open_has_items_.size(), ' ');
  }
  out_.push_back(closer);
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  if (layout_ == Layout::indented) open_has_items_.push_back(false);
}

void Writer::key(std::string_view name) {
  separate();
  if (!append_json_string(out_, name)) fail(Error::custom("key is not valid UTF-8"));
  out_.push_back(':');
  need_comma_ = false;
  if (layout_ == Layout::indented) {
    out_.push_back(' ');
    after_key_ = true;
  }
}

void Writer::end_object() {
  if (layout_ == Layout::indented) return close_indented('}');
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  if (layout_ == Layout::indented) open_has_items_.push_back(false);
}

void Writer::end_array() {
  if (layout_ == Layout::indented) return close_indented(']');
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
}

Result<std::string, Error> Writer::finish() && {
  if (failure_) return brenvia::fail(std::move(*failure_));
  // A buffer worth keeping stays with the thread; the caller gets an exact copy.
  if (out_.capacity() <= kKeptBufferCapacity) return std::string(out_.data(), out_.size());
  return std::move(out_);
}

}  // namespace brenvia::json
