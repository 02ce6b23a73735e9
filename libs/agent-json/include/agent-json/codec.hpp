// Field readers and writers ("codecs") and the entry points that read or write one whole value.
//
// A codec for T is an object with
//   Result<void, Error> read(Source& src, T& out) const;   // reads exactly one value
//   void write(Writer& w, const T& value) const;          // writes exactly one value
// Codec<T> is the one the framework picks for a member of type T:
//   bool                      true / false only
//   std::uint8_t ... uint64_t integer literal in range ("u8", "u16", "u32", "u64")
//   std::int16_t ... int64_t  ("i16", "i32", "i64"); fraction/exponent/"-0"/quoted/beyond 64 bits: invalid
//                             type, inside 64 bits but outside the field: invalid value
//   double                    any number literal (75 -> 75.0), on every path alike
//   std::string               a JSON string, unchanged ("a string")
//   SecretText                the same, held in memory that wipes itself
//   std::vector<U>            an array ("a sequence"), every element by Codec<U>
//   std::optional<U>          null gives none, else Codec<U>
//   OrderedTree / CanonicalTree / RawJson   any JSON value kept whole (free values)
//   Unit                      null (a variant without body)
//   an enum E with            the string-or-one-key-object rule with the path's refinements
//     json_enum_texts(Tag<E>) (found by argument-dependent lookup; texts in index order, E(i) = text i)
//   a type T with             whatever that returns (a Record<T>, a union, or any codec object)
//     json_codec(Tag<T>)
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::json {

template <class T>
struct Tag {};

// The value of a variant that carries no body.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

// Any JSON value kept as text: read from text, the exact bytes as written (checked in full); read from a
// tree, its compact text. Written back unchanged.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

template <class T>
concept HasCodecHook = requires { json_codec(Tag<T>{}); };

template <class E>
concept HasEnumTexts = std::is_enum_v<E> && requires {
  { json_enum_texts(Tag<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class T>
struct Codec;  // no codec for this type: declare json_codec(Tag<T>) or pass a codec explicitly

// ---- building blocks usable by custom codecs ----------------------------------------------------

// The index of an enumeration value read by the string-or-one-key-object rule of `src`'s path:
//   text:      "TEXT" or {"TEXT":null}; {"TEXT":{}} invalid type "unit"; {} / two keys / any other
//              type: syntax error "expected value"
//   buffered:  also {"TEXT":{}}; {} / two keys: invalid value "map with a single key"; other types:
//              invalid type "string or map"
//   payload, value: as buffered but {"TEXT":{}} is invalid type "unit"
// An unknown text is an unknown-variant error listing `texts`.
Result<std::size_t, Error> read_enum_index(Source& src, std::span<const std::string_view> texts);
// The index of `text` in `texts`, or an unknown-variant error (no position).
Result<std::size_t, Error> match_variant(std::string_view text, std::span<const std::string_view> texts);

// Integer fields: `name` is the expected text ("u8", "i32", ...).
Result<std::uint64_t, Error> read_unsigned(Source& src, std::uint64_t max, std::string_view name);
Result<std::int64_t, Error> read_signed(Source& src, std::int64_t min, std::int64_t max, std::string_view name);
// Float fields: any number literal, on every path alike (a tree's number text converted as on the text).
// Beyond the double range: invalid value.
Result<double, Error> read_f64(Source& src);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// ---- the codecs ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  Result<void, Error> read(Source& src, bool& out) const;
  void write(Writer& w, bool value) const { w.write_bool(value); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  Result<void, Error> read(Source& src, T& out) const {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = read_unsigned(src, std::numeric_limits<T>::max(), integer_name<T>());
      if (!v) return fail(std::move(v).error());
      out = static_cast<T>(*v);
    } else {
      auto v = read_signed(src, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
      if (!v) return fail(std::move(v).error());
      out = static_cast<T>(*v);
    }
    return {};
  }
  void write(Writer& w, T value) const {
    if constexpr (std::is_unsigned_v<T>) w.write_u64(value);
    else w.write_i64(value);
  }
};

template <>
struct Codec<double> {
  Result<void, Error> read(Source& src, double& out) const;
  void write(Writer& w, double value) const { w.write_f64(value); }
};

template <>
struct Codec<std::string> {
  Result<void, Error> read(Source& src, std::string& out) const;
  void write(Writer& w, const std::string& value) const { w.write_string(value); }
};

// A JSON string held in wiping memory: copied once from the text (or the held value) into the buffer.
template <>
struct Codec<SecretText> {
  Result<void, Error> read(Source& src, SecretText& out) const;
  void write(Writer& w, const SecretText& value) const { w.write_string(value.view()); }
};

template <>
struct Codec<Unit> {
  Result<void, Error> read(Source& src, Unit& out) const;
  void write(Writer& w, const Unit&) const { w.write_null(); }
};

template <>
struct Codec<OrderedTree> {
  Result<void, Error> read(Source& src, OrderedTree& out) const;
  void write(Writer& w, const OrderedTree& value) const;
};

template <>
struct Codec<CanonicalTree> {
  Result<void, Error> read(Source& src, CanonicalTree& out) const;
  void write(Writer& w, const CanonicalTree& value) const;
};

// A free member that must be a JSON object (options, payloads, rows): read as a free value (a repeated
// key keeps its last value, numbers keep their text), written with its members in byte order.
struct JsonObjectCodec {
  // Write a null value as {} (a member that is "always written, {} when empty").
  bool null_as_empty = false;
  Result<void, Error> read(Source& src, CanonicalTree& out) const;
  void write(Writer& w, const CanonicalTree& value) const;
};

template <>
struct Codec<RawJson> {
  Result<void, Error> read(Source& src, RawJson& out) const;
  void write(Writer& w, const RawJson& value) const { w.write_raw(value.text); }
};

template <class E>
  requires HasEnumTexts<E>
struct Codec<E> {
  Result<void, Error> read(Source& src, E& out) const {
    auto index = read_enum_index(src, json_enum_texts(Tag<E>{}));
    if (!index) return fail(std::move(index).error());
    out = static_cast<E>(*index);
    return {};
  }
  void write(Writer& w, E value) const {
    std::span<const std::string_view> texts = json_enum_texts(Tag<E>{});
    auto index = static_cast<std::size_t>(value);
    if (index >= texts.size()) return w.fail(Error::custom("enumeration value out of range"));
    w.write_string(texts[index]);
  }
};

template <class T>
  requires HasCodecHook<T>
struct Codec<T> {
  Result<void, Error> read(Source& src, T& out) const { return json_codec(Tag<T>{}).read(src, out); }
  void write(Writer& w, const T& value) const { json_codec(Tag<T>{}).write(w, value); }
};

// Null gives none; anything else is read by the element codec.
template <class U, class C = Codec<U>>
struct OptionalCodec {
  C element{};
  Result<void, Error> read(Source& src, std::optional<U>& out) const {
    auto type = src.peek();
    if (!type) return fail(std::move(type).error());
    if (*type == ValueType::null) {
      out.reset();
      return src.read_null();
    }
    out.emplace();
    auto r = element.read(src, *out);
    if (!r) out.reset();
    return r;
  }
  void write(Writer& w, const std::optional<U>& value) const {
    if (value) element.write(w, *value);
    else w.write_null();
  }
};

template <class U>
struct Codec<std::optional<U>> : OptionalCodec<U> {};

// Opens the array of a list or reports invalid type "a sequence".
Result<void, Error> begin_list(Source& src);

// An array read element by element; the first failing element fails the list.
template <class U, class C = Codec<U>>
struct ListCodec {
  C element{};
  Result<void, Error> read(Source& src, std::vector<U>& out) const {
    out.clear();
    if (auto r = begin_list(src); !r) return r;
    // Most wire lists are short: one allocation instead of growing 1, 2, 4.
    if (out.capacity() < 4) out.reserve(4);
    for (;;) {
      auto more = src.next_element();
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      out.emplace_back();
      if (auto r = element.read(src, out.back()); !r) return r;
    }
  }
  void write(Writer& w, const std::vector<U>& value) const {
    w.begin_array();
    for (const auto& item : value) element.write(w, item);
    w.end_array();
  }
};

template <class U>
struct Codec<std::vector<U>> : ListCodec<U> {};

// ---- whole values ------------------------------------------------------------------------------

// One whole text on the text path: the value, then only whitespace.
template <class T, class C = Codec<T>>
Result<T, Error> from_json(std::string_view text, const C& codec = C{}) {
  Source src(text);
  T out{};
  if (auto r = codec.read(src, out); !r) return fail(std::move(r).error());
  if (auto r = src.finish(); !r) return fail(std::move(r).error());
  return out;
}

// A buffered value (ReadPath::buffered or ReadPath::payload).
template <class T, class C = Codec<T>>
Result<T, Error> from_tree(const OrderedTree& tree, ReadPath path = ReadPath::buffered, const C& codec = C{}) {
  Source src(tree, path);
  T out{};
  if (auto r = codec.read(src, out); !r) return fail(std::move(r).error());
  return out;
}

// A free value (ReadPath::value).
template <class T, class C = Codec<T>>
Result<T, Error> from_tree(const CanonicalTree& tree, const C& codec = C{}) {
  Source src(tree);
  T out{};
  if (auto r = codec.read(src, out); !r) return fail(std::move(r).error());
  return out;
}

// The compact text of a value.
template <class T, class C = Codec<T>>
Result<std::string, Error> to_json(const T& value, const C& codec = C{}) {
  Writer w;
  codec.write(w, value);
  return std::move(w).finish();
}

// The indented text of a value (files that ask for it; wire records are always compact).
template <class T, class C = Codec<T>>
Result<std::string, Error> to_json_indented(const T& value, const C& codec = C{}) {
  Writer w(Layout::indented);
  codec.write(w, value);
  return std::move(w).finish();
}

}  // namespace brenvia::json
