// The pull reader: one value source over either a JSON text or a buffered tree.
//
// Every field reader and record reader is written once against Source; the path it reads on decides the
// few rules that differ by path:
//   ReadPath::text     - straight from the text; errors carry line and column; skipped values are passed over
//                    iteratively, checked for well-formedness only (no depth limit, no UTF-8 test).
//   ReadPath::buffered - from a OrderedTree a union reader built because a body stood before its kind.
//   ReadPath::payload  - from a OrderedTree holding a whole claim payload.
//   ReadPath::value    - from a CanonicalTree (free-value form: repeated keys already resolved, numbers as text).
//
// Usage in a custom codec:
//   Result<void, Error> read(Source& src, Interval& out) const {
//     auto type = src.peek();                       if (!type) return fail(type.error());
//     if (*type != ValueType::number) return fail(src.unexpected("f64"));
//     auto n = src.read_number();                   if (!n) return fail(n.error());
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::json {

enum class ReadPath : std::uint8_t { text, buffered, payload, value };

enum class ValueType : std::uint8_t { null, boolean, number, string, array, object };

// A number as the reader met it. `text` is the literal as written on the text and value paths and for a
// OrderedTree NumText; for OrderedTree integers it is their decimal text. It stays valid until the next read.
struct Number {
  enum class Class : std::uint8_t {
    u64,    // integer literal 0 ... 18446744073709551615
    i64,    // negative integer literal down to -9223372036854775808
    other,  // fraction, exponent, beyond both 64-bit ranges, or "-0"
  };
  Class cls = Class::other;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view text;

  // The nearest double; beyond the double range +-infinity above it and +-0 below it. Never depends on the
  // process locale.
  double to_double() const noexcept;
};

// The key under which a number stands when a record, body or kind meets a buffered non-integer number.
inline constexpr std::string_view kNumberMarkerKey = "$brenvia::json::number";

class Source {
 public:
  // ReadPath::text over a text that must outlive the source.
  explicit Source(std::string_view text);
  // ReadPath::buffered or ReadPath::payload over a tree that must outlive the source.
  explicit Source(const OrderedTree& root, ReadPath path = ReadPath::buffered);
  // ReadPath::value over a tree that must outlive the source.
  explicit Source(const CanonicalTree& root);
  // ReadPath::buffered over a held tree that the reader may empty as it goes: a text is moved into the
  // record (read_string) instead of copied. Only for a tree read once and then released.
  struct TakeStrings {};
  Source(OrderedTree& root, ReadPath path, TakeStrings);

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;
  ~Source();

  ReadPath path() const noexcept { return path_; }
  bool on_text() const noexcept { return path_ == ReadPath::text; }
  // Buffered or payload path (a OrderedTree: integers typed, other numbers NumText).
  bool on_tree_k() const noexcept { return path_ == ReadPath::buffered || path_ == ReadPath::payload; }
  std::uint32_t depth() const noexcept { return depth_; }

  // The type of the next value, without taking it. Text: skips whitespace; the end of the text is an
  // end-of-input error, a byte that starts no value an expected-value error.
  Result<ValueType, Error> peek();

  Result<void, Error> read_null();
  Result<bool, Error> read_bool();
  Result<Number, Error> read_number();
  // The unescaped, UTF-8-checked string; the view lives until the next read.
  Result<std::string_view, Error> read_string_view();
  Result<void, Error> read_string(std::string& out);

  // Objects: begin_object(), then next_key() until it returns false (the closing brace is then taken);
  // after each key exactly one value must be read or skipped. The key view lives until the next read.
  Result<void, Error> begin_object();
  Result<bool, Error> next_key(std::string_view& key);
  // Arrays: begin_array(), then next_element() until it returns false; read or skip one value after each
  // true.
  Result<void, Error> begin_array();
  Result<bool, Error> next_element();

  // Pass over the next value. Text: iterative, well-formedness only (depth and UTF-8 unchecked).
  Result<void, Error> skip_value();

  // The next value as a tree, counting its levels on top of the open ones and checking every string.
  Result<OrderedTree, Error> read_tree_k();
  Result<CanonicalTree, Error> read_tree_l();
  // The next value's text: on the text path the exact bytes as written (fully checked), on a tree path
  // the compact text of the node. The view lives until the next read.
  Result<std::string_view, Error> read_raw();

  // The OrderedTree node the next read would take (tree_k paths only), else null. Lets union readers look
  // at a buffered value without taking it.
  const OrderedTree* peek_tree_k() const noexcept;
  // The same for the value path.
  const CanonicalTree* peek_tree_l() const noexcept;

  // Errors stamped with the current position on the text path (the line is counted only then).
  Error at_here(Error error) const;
  // A cheap mark of where the next value starts, for an error found after the value was read.
  struct Mark {
    const char* at = nullptr;
  };
  Mark mark() noexcept;
  Error at_mark(Error error, Mark where) const;
  // An invalid-type error naming the next value (which is taken to describe it), or the syntax error
  // met while taking it.
  Error unexpected(std::string_view expected);
  // An invalid-value error naming what was found.
  Error invalid_value(std::string_view found, std::string_view expected) const;

  // Text path only: after the top-level value, anything but whitespace is a trailing-characters error.
  Result<void, Error> finish();

  // The pipe clients' reader: records declared with array_form_on_clients() also take the array form,
  // and codecs that read a record differently on the clients ask here. Sources a union reader makes for a
  // held body inherit it.
  void set_client_forms(bool on) noexcept { client_forms_ = on; }
  bool client_forms() const noexcept { return client_forms_; }

  // An expected text that the next record read uses instead of "struct <Name>" (union bodies).
  void set_expected_override(std::string_view expected) { expected_override_.assign(expected); }
  std::string take_expected_override() noexcept { return std::exchange(expected_override_, std::string()); }

 private:
  struct TreeFrame {
    const void* node;
    std::size_t index;
  };

  ReadPath path_;
  std::uint32_t depth_ = 0;
  bool first_ = false;  // just after an opening brace or bracket
  bool client_forms_ = false;
  bool take_strings_ = false;  // the tree's nodes may be changed (made over a non-const tree)
  // text path
  const char* begin_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  // tree paths
  const void* next_ = nullptr;
  std::vector<TreeFrame> frames_;
  std::string scratch_;
  std::string expected_override_;

  friend struct SourceAccess;
};

}  // namespace brenvia::json
