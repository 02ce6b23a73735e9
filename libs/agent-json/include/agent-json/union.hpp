// Unions: adjacently tagged ({"kind": ..., "request"/"response": ...} or [kind, body]), internally
// tagged ({"kind": ..., fields...} or [kind, fields...]) and untagged (first alternative that reads).
//
// A union value is a std::variant (or a type derived from one) whose alternative i belongs to variant i:
//
//   struct Status { ... };                        // records with their json_codec
//   struct ErrorBody { ... };
//   struct Result : std::variant<Status, json::Unit, std::optional<Recovery>, ErrorBody> {
//     using variant::variant;
//   };
//   inline const json::TaggedUnion<Result>& json_codec(json::Tag<Result>) {
//     static const json::TaggedUnion<Result> codec("MachineControlRpcResultV1", "response", {
//         {"BACKGROUND_STATUS", "BackgroundStatus"},
//         {"MANUAL_SYNC_ACCEPTED", "ManualSyncAccepted"},        // json::Unit: no body
//         {"PRINT_ATTEMPT_RECOVERY", "PrintAttemptRecovery"},    // optional: absent or null = none
//         {"ERROR", "Error", json::kStructVariantBody},          // errors say "struct variant ...::Error"
//     });
//     return codec;
//   }
//
// Alternative types: json::Unit (no body: the body key may be left out or be null; anything else is
// invalid type "unit variant <Union>::<Name>"), std::optional<R> (body absent or null gives none), any
// other type (body required; read with Codec<T>).
//
// Reading an adjacently tagged union (all paths):
//   - neither object nor array: invalid type "adjacently tagged enum <Union>";
//   - object: keys other than the two are skipped; kind first: the kind is read at once and the body read
//     straight from the source; body first: the body is buffered whole into a OrderedTree (its levels counted,
//     strings checked), then read on ReadPath::buffered once the kind is known; a second kind or body key is
//     a duplicate field; no kind at the end: missing field "kind"; kind without body: missing field
//     "<body key>" unless the variant has none or an optional one;
//   - kind in the object form: a string, or a one-key object whose value is null (on ReadPath::buffered also
//     {}); on a tree path also an integer index ("variant index 0 <= i < N");
//   - array [kind, body] (unless object_only()): 0 or 1 element: invalid length; a third element: text
//     path trailing characters, tree paths invalid length; the kind element is a string (tree paths: or an
//     integer index), else invalid type "variant identifier".
// Writing: {"kind":"TEXT","<body key>":body}; a Unit variant writes only the kind; an empty optional
// writes the body key with null.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/record.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::json {

// A body that is not what the variant needs is reported with "struct variant <Union>::<Name>".
inline constexpr bool kStructVariantBody = true;

struct VariantInfo {
  std::string_view text;  // the wire text of the kind ("BACKGROUND_STATUS")
  std::string_view name;  // the variant's name in expected texts ("BackgroundStatus")
  bool struct_variant_body = false;
};

namespace detail {

template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

enum class BodyRule : std::uint8_t { required, none, optional };

struct UnionInfo {
  std::string name;
  std::string expected;  // "adjacently tagged enum X" / "internally tagged enum X"
  std::string kind_key;
  std::string body_key;
  std::shared_ptr<const std::vector<std::string>> text_store;  // shared by copies, never changed
  std::vector<std::string_view> text_views;                     // into text_store
  std::vector<std::string> struct_expected;                     // "struct variant <Union>::<Name>"
  std::vector<std::string> unit_expected;                       // "unit variant <Union>::<Name>"
  std::vector<BodyRule> bodies;
  std::vector<bool> struct_variant;
  bool array_form = true;
};

using BodyReadFn = Result<void, Error> (*)(Source& src, void* out, std::size_t index);
using BodyAbsentFn = void (*)(void* out, std::size_t index);

Result<void, Error> read_adjacent(Source& src, const UnionInfo& info, void* out, BodyReadFn read_body,
                                  BodyAbsentFn set_absent);
void write_kind(Writer& w, const UnionInfo& info, std::size_t index);

// The kind of a variant read from a tree node (internally tagged unions): a string, or on a tree path an
// integer index; anything else is invalid type "variant identifier".
Result<std::size_t, Error> read_tree_kind(const OrderedTree& node, const UnionInfo& info);

// Internally tagged: the kind and the remaining body, both buffered. `rest` is an object of the other
// entries or an array of the remaining elements.
struct InternalParts {
  std::size_t index = 0;
  OrderedTree rest;
};
Result<InternalParts, Error> split_internal(Source& src, const UnionInfo& info, ReadPath& body_path);

// Untagged: the value buffered as a OrderedTree (text path) or found in place (tree paths).
struct Buffered {
  OrderedTree owned;
  const OrderedTree* external = nullptr;
  const CanonicalTree* external_l = nullptr;
  const OrderedTree& node() const noexcept { return external != nullptr ? *external : owned; }
};
Result<Buffered, Error> buffer_value(Source& src);

template <class U, std::size_t I>
Result<void, Error> read_alternative(Source& src, void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  auto& v = as_variant(*static_cast<U*>(out));
  if constexpr (std::is_same_v<A, Unit>) {
    v.template emplace<I>();
    return {};
  } else if constexpr (IsOptional<A>) {
    auto& slot = v.template emplace<I>();
    slot.emplace();
    return Codec<typename A::value_type>{}.read(src, *slot);
  } else {
    return Codec<A>{}.read(src, v.template emplace<I>());
  }
}

template <class U, std::size_t I>
void set_absent_alternative(void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  auto& v = as_variant(*static_cast<U*>(out));
  if constexpr (std::is_same_v<A, Unit> || IsOptional<A>) v.template emplace<I>();
}

template <class U, std::size_t I>
void write_alternative(Writer& w, const void* in) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  const auto& a = std::get<I>(as_variant(*static_cast<const U*>(in)));
  if constexpr (!std::is_same_v<A, Unit>) Codec<A>{}.write(w, a);
}

template <class U, std::size_t I>
constexpr BodyRule body_rule() {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  if constexpr (std::is_same_v<A, Unit>) return BodyRule::none;
  else if constexpr (IsOptional<A>) return BodyRule::optional;
  else return BodyRule::required;
}

template <class U>
struct AlternativeTable {
  using ReadFn = Result<void, Error> (*)(Source&, void*);
  using AbsentFn = void (*)(void*);
  using WriteFn = void (*)(Writer&, const void*);
  static constexpr std::size_t size = std::variant_size_v<variant_of<U>>;

  template <std::size_t... I>
  static constexpr auto reads(std::index_sequence<I...>) {
    return std::array<ReadFn, size>{&read_alternative<U, I>...};
  }
  template <std::size_t... I>
  static constexpr auto absents(std::index_sequence<I...>) {
    return std::array<AbsentFn, size>{&set_absent_alternative<U, I>...};
  }
  template <std::size_t... I>
  static constexpr auto writes(std::index_sequence<I...>) {
    return std::array<WriteFn, size>{&write_alternative<U, I>...};
  }
  template <std::size_t... I>
  static constexpr auto rules(std::index_sequence<I...>) {
    return std::array<BodyRule, size>{body_rule<U, I>()...};
  }
  static constexpr auto read_fns = reads(std::make_index_sequence<size>{});
  static constexpr auto absent_fns = absents(std::make_index_sequence<size>{});
  static constexpr auto write_fns = writes(std::make_index_sequence<size>{});
  static constexpr auto body_rules = rules(std::make_index_sequence<size>{});

  static Result<void, Error> read(Source& src, void* out, std::size_t index) { return read_fns[index](src, out); }
  static void absent(void* out, std::size_t index) { absent_fns[index](out); }
};

UnionInfo make_union_info(std::string_view name, std::string_view expected_prefix, std::string_view kind_key,
                          std::string_view body_key, const std::vector<VariantInfo>& variants);

}  // namespace detail

template <class U>
class TaggedUnion {
  using Table = detail::AlternativeTable<U>;

 public:
  using value_type = U;

  // `variants` in index order, one per alternative of U.
  TaggedUnion(std::string_view name, std::string_view body_key, std::vector<VariantInfo> variants,
              std::string_view kind_key = "kind")
      : info_(detail::make_union_info(name, "adjacently tagged enum ", kind_key, body_key, variants)) {
    assert(variants.size() == Table::size);
    info_.bodies.assign(Table::body_rules.begin(), Table::body_rules.end());
  }

  // Refuse the [kind, body] array form.
  TaggedUnion& object_only() {
    info_.array_form = false;
    return *this;
  }

  Result<void, Error> read(Source& src, U& out) const {
    return detail::read_adjacent(src, info_, &out, &Table::read, &Table::absent);
  }
  void write(Writer& w, const U& value) const {
    const std::size_t index = detail::as_variant(value).index();
    if (index >= Table::size) return w.fail(Error::custom("union without a value"));
    w.begin_object();
    w.key(info_.kind_key);
    detail::write_kind(w, info_, index);
    if (info_.bodies[index] != detail::BodyRule::none) {
      w.key(info_.body_key);
      Table::write_fns[index](w, &value);
    }
    w.end_object();
  }

 private:
  detail::UnionInfo info_;
};

// Internally tagged: every alternative is a record type whose json_codec returns its Record.
//   object: "kind" anywhere, read at once (a string; on tree paths also an integer index); a second
//           "kind" is a duplicate; the other entries are read as the variant's record; no kind: missing
//           field "kind".
//   array:  [kind, fields...]; [] is missing field "kind"; the fields in the variant record's array form,
//           its errors saying "struct variant <Union>::<Name>".
//   else:   invalid type "internally tagged enum <Union>".
// Written as {"kind":"TEXT", the record's members...}.
template <class U>
class InternalUnion {
  using Table = detail::AlternativeTable<U>;

 public:
  using value_type = U;

  InternalUnion(std::string_view name, std::vector<VariantInfo> variants, std::string_view kind_key = "kind")
      : info_(detail::make_union_info(name, "internally tagged enum ", kind_key, "", variants)) {
    assert(variants.size() == Table::size);
    info_.bodies.assign(Table::body_rules.begin(), Table::body_rules.end());
  }

  Result<void, Error> read(Source& src, U& out) const {
    ReadPath path = ReadPath::buffered;
    auto parts = detail::split_internal(src, info_, path);
    if (!parts) return fail(std::move(parts).error());
    Source body(parts->rest, path);
    body.set_client_forms(src.client_forms());
    body.set_expected_override(info_.struct_expected[parts->index]);
    return Table::read(body, &out, parts->index);
  }
  void write(Writer& w, const U& value) const { write_members_at(w, value, std::make_index_sequence<Table::size>{}); }


 private:
  template <std::size_t... I>
  void write_members_at(Writer& w, const U& value, std::index_sequence<I...>) const {
    const std::size_t index = detail::as_variant(value).index();
    if (index >= Table::size) return w.fail(Error::custom("union without a value"));
    w.begin_object();
    w.key(info_.kind_key);
    detail::write_kind(w, info_, index);
    ((index == I ? write_one<I>(w, value) : void()), ...);
    w.end_object();
  }
  template <std::size_t I>
  void write_one(Writer& w, const U& value) const {
    using A = std::variant_alternative_t<I, detail::variant_of<U>>;
    json_codec(Tag<A>{}).write_members(w, std::get<I>(detail::as_variant(value)));
  }

  detail::UnionInfo info_;
};

// Untagged: the value is buffered whole (a OrderedTree; malformed JSON fails before any trial), then each
// alternative is tried in order on `trial_path`; the first that reads wins, the failed trials' errors are
// dropped; none: the error "data did not match any variant of untagged enum <Union>".
// Written as the bare alternative.
template <class U>
class UntaggedUnion {
  using Table = detail::AlternativeTable<U>;

 public:
  using value_type = U;

  explicit UntaggedUnion(std::string_view name, ReadPath trial_path = ReadPath::payload)
      : name_(name), trial_road_(trial_path) {}

  Result<void, Error> read(Source& src, U& out) const {
    auto buffered = detail::buffer_value(src);
    if (!buffered) return fail(std::move(buffered).error());
    for (std::size_t i = 0; i < Table::size; ++i) {
      U candidate{};
      if (buffered->external_l != nullptr) {
        Source trial(*buffered->external_l);
        trial.set_client_forms(src.client_forms());
        if (Table::read(trial, &candidate, i)) return (out = std::move(candidate), Result<void, Error>{});
      } else {
        Source trial(buffered->node(), trial_road_);
        trial.set_client_forms(src.client_forms());
        if (Table::read(trial, &candidate, i)) return (out = std::move(candidate), Result<void, Error>{});
      }
    }
    return fail(src.at_here(Error::custom("data did not match any variant of untagged enum " + name_)));
  }
  void write(Writer& w, const U& value) const {
    const std::size_t index = detail::as_variant(value).index();
    if (index >= Table::size) return w.fail(Error::custom("union without a value"));
    Table::write_fns[index](w, &value);
  }

 private:
  std::string name_;
  ReadPath trial_road_;
};

}  // namespace brenvia::json
