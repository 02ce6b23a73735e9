// The declarative record framework: a record is declared once, as a table of fields, and that one
// declaration reads it from text or from a tree (every path), in object or array form, and writes it.
//
// Example:
//
//   struct ApiResponse {
//     bool success = false;
//     std::int32_t code = 0;
//     std::string message;
//     std::optional<json::RawJson> data;  // any JSON value, kept as written
//   };
//
//   // In ApiResponse's namespace, found by argument-dependent lookup:
//   inline const json::Record<ApiResponse>& json_codec(json::Tag<ApiResponse>) {
//     static const json::Record<ApiResponse> codec =
//         json::Record<ApiResponse>("ApiResponseV1", json::UnknownKeys::skip)
//             .array_form()                               // [success, code, message] or [..., data]
//             .field("success", &ApiResponse::success)    // required by default
//             .field("code", &ApiResponse::code)          // i32 from the member type
//             .field("message", &ApiResponse::message)
//             .field("data", &ApiResponse::data, json::Presence::optional_defaulted);
//     return codec;
//   }
//
//   Result<ApiResponse, json::Error> r = json::from_json<ApiResponse>(text);        // path T
//   Result<ApiResponse, json::Error> b = json::from_tree<ApiResponse>(tree);        // path B
//   Result<std::string, json::Error> out = json::to_json(response);                 // declaration order
//
// Presence (key absent / value null / array form):
//   required            missing field       / the codec decides  / element needed
//   optional            none                / none               / element needed (null for none)
//   defaulted           the default         / invalid type       / may be left off at the end
//   optional_defaulted  none                / none               / may be left off at the end
// For optional and optional_defaulted the member is a std::optional<U>. A defaulted field's default is
// the value-initialised member unless given: .field("n", &R::n, json::defaulted(std::uint8_t{3})).
//
// Reading, object form: keys in any order; a declared key given twice is a duplicate-field error raised
// before the second value is read; an undeclared key is refused (unknown field naming it and listing the
// declared keys) or its value skipped, by the record's UnknownKeys; at the closing brace the first
// missing required field in declaration order is named.
// Array form (only where allowed): values in declaration order. Short: invalid length with the position
// of the first field left without an element that has no default (a declared minimum can make an array
// fail before it), expected "struct <Name> with N elements". Long: on the
// text path trailing characters at the first extra element, on tree paths invalid length with the total
// count, expected "N elements in sequence".
// Anything else: invalid type, expected "struct <Name>". On a OrderedTree path a non-integer number stands for
// an object with the one key kNumberMarkerKey (so: unknown field, or missing field); number_marker_on_text()
// extends that to the text path for the records that need it.
//
// Writing: an object in declaration order, none as null, except fields left out by their omit rule.
#pragma once

#include <bitset>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::json {

enum class Presence : std::uint8_t { required, optional, defaulted, optional_defaulted };
enum class UnknownKeys : std::uint8_t { refuse, skip };

template <class V>
struct Defaulted {
  V value;
};
template <class V>
Defaulted<std::decay_t<V>> defaulted(V&& value) {
  return {std::forward<V>(value)};
}

// Most fields a record may declare.
inline constexpr std::size_t kMaxFields = 128;

namespace detail {

enum class Omit : std::uint8_t { never, if_none, if_empty, if_default, if_predicate };

// One field, with its member type erased.
struct FieldOps {
  virtual ~FieldOps() = default;
  virtual Result<void, Error> read(Source& src, void* record) const = 0;
  virtual void write(Writer& w, const void* record) const = 0;
  // The value of an absent (or left-off) field that is not required.
  virtual void apply_default(void* record) const = 0;
  // Whether the built-in omit rule applies to this member type (checked when declared).
  virtual bool supports(Omit rule) const = 0;
  virtual bool omitted(const void* record, Omit rule) const = 0;
};

struct FieldInfo {
  std::string key;
  std::string quoted_key;  // the key as written, with quotes and the colon: "key":
  Presence presence = Presence::required;
  Omit omit = Omit::never;
  std::function<bool(const void*)> omit_predicate;
  std::shared_ptr<const FieldOps> ops;
};

struct RecordInfo {
  std::string name;      // "ApiResponseV1"
  std::string expected;  // "struct ApiResponseV1"
  UnknownKeys unknown = UnknownKeys::refuse;
  bool array_form = false;
  bool client_array_form = false;  // the array form on the clients' reader only
  std::optional<std::size_t> array_min;  // elements needed; derived from the presences when not given
  bool number_marker_on_text = false;
  std::vector<FieldInfo> fields;
  std::vector<std::string> keys;  // declaration order, for unknown-field errors
};

Result<void, Error> read_record(Source& src, const RecordInfo& info, void* out);
void write_record(Writer& w, const RecordInfo& info, const void* in);
void write_record_members(Writer& w, const RecordInfo& info, const void* in);

template <class T>
concept IsOptional = requires { typename T::value_type; } && std::is_same_v<T, std::optional<typename T::value_type>>;

// Whether M == M really compiles: containers of the standard library declare == without constraint.
template <class M>
struct Comparable : std::bool_constant<std::equality_comparable<M>> {};
template <class T, class A>
struct Comparable<std::vector<T, A>> : Comparable<T> {};
template <class T>
struct Comparable<std::optional<T>> : Comparable<T> {};

template <class R, class M, class C>
class FieldImpl final : public FieldOps {
 public:
  FieldImpl(M R::*member, C codec, std::optional<M> def)
      : member_(member), codec_(std::move(codec)), default_(std::move(def)) {}

  Result<void, Error> read(Source& src, void* record) const override {
    return codec_.read(src, static_cast<R*>(record)->*member_);
  }
  void write(Writer& w, const void* record) const override {
    codec_.write(w, static_cast<const R*>(record)->*member_);
  }
  void apply_default(void* record) const override {
    static_cast<R*>(record)->*member_ = default_ ? *default_ : M{};
  }
  bool supports(Omit rule) const override {
    switch (rule) {
      case Omit::if_none: return IsOptional<M>;
      case Omit::if_empty: return requires(const M& m) { m.empty(); };
      case Omit::if_default: return Comparable<M>::value;
      default: return true;
    }
  }
  bool omitted(const void* record, Omit rule) const override {
    const M& value = static_cast<const R*>(record)->*member_;
    if constexpr (IsOptional<M>) {
      if (rule == Omit::if_none) return !value.has_value();
    }
    if constexpr (requires { value.empty(); }) {
      if (rule == Omit::if_empty) return value.empty();
    }
    if constexpr (Comparable<M>::value) {
      if (rule == Omit::if_default) return default_ ? value == *default_ : value == M{};
    }
    return false;
  }

 private:
  M R::*member_;
  C codec_;
  std::optional<M> default_;
};

}  // namespace detail

template <class R>
class Record {
 public:
  using value_type = R;

  Record(std::string_view name, UnknownKeys unknown) {
    info_.name = name;
    info_.expected = "struct " + std::string(name);
    info_.unknown = unknown;
  }

  // Accept the array form too. Without an argument the fewest elements follow from the presences (every
  // field up to the last required or optional one needs its element); a record may state it.
  Record& array_form() {
    info_.array_form = true;
    return *this;
  }
  Record& array_form(std::size_t min_elements) {
    info_.array_form = true;
    info_.array_min = min_elements;
    return *this;
  }
  // The array form only for the pipe clients' reader (Source::client_forms()): the service reads the same
  // record from objects only. The fewest elements as for array_form().
  Record& array_form_on_clients() {
    info_.client_array_form = true;
    return *this;
  }
  // A non-integer number read from text stands for an object with the marker key (as on OrderedTree paths).
  Record& number_marker_on_text() {
    info_.number_marker_on_text = true;
    return *this;
  }
  // The expected text of a wrong-type error, instead of "struct <Name>".
  Record& expected(std::string_view text) {
    info_.expected = text;
    return *this;
  }

  template <class M, class C = Codec<M>>
  Record& field(std::string_view key, M R::*member, Presence presence = Presence::required, C codec = C{}) {
    assert((detail::IsOptional<M> || (presence != Presence::optional && presence != Presence::optional_defaulted)) &&
           "optional fields need a std::optional member");
    return add(key, presence, std::make_shared<detail::FieldImpl<R, M, C>>(member, std::move(codec), std::nullopt));
  }
  template <class M, class D, class C = Codec<M>>
  Record& field(std::string_view key, M R::*member, Defaulted<D> def, C codec = C{}) {
    return add(key, Presence::defaulted,
               std::make_shared<detail::FieldImpl<R, M, C>>(member, std::move(codec), M(std::move(def.value))));
  }

  // "Left out when" rules for the field declared last.
  Record& omit_if_none() { return omit(detail::Omit::if_none); }
  Record& omit_if_empty() { return omit(detail::Omit::if_empty); }
  // Equal to its default (the declared one, else the value-initialised member).
  Record& omit_if_default() { return omit(detail::Omit::if_default); }
  Record& omit_if(std::function<bool(const R&)> predicate) {
    assert(!info_.fields.empty());
    info_.fields.back().omit = detail::Omit::if_predicate;
    info_.fields.back().omit_predicate = [p = std::move(predicate)](const void* r) {
      return p(*static_cast<const R*>(r));
    };
    return *this;
  }

  Result<void, Error> read(Source& src, R& out) const { return detail::read_record(src, info_, &out); }
  void write(Writer& w, const R& value) const { detail::write_record(w, info_, &value); }
  // The members without the braces (for a tag written before them).
  void write_members(Writer& w, const R& value) const { detail::write_record_members(w, info_, &value); }

  const std::string& name() const noexcept { return info_.name; }
  const std::vector<std::string>& keys() const noexcept { return info_.keys; }

 private:
  Record& add(std::string_view key, Presence presence, std::shared_ptr<const detail::FieldOps> ops) {
    assert(info_.fields.size() < kMaxFields);
    detail::FieldInfo f;
    f.key = key;
    [[maybe_unused]] const bool valid_key = append_json_string(f.quoted_key, key);
    assert(valid_key && "declared keys are UTF-8");
    f.quoted_key.push_back(':');
    f.presence = presence;
    f.ops = std::move(ops);
    info_.fields.push_back(std::move(f));
    info_.keys.emplace_back(key);
    return *this;
  }
  Record& omit(detail::Omit rule) {
    assert(!info_.fields.empty());
    assert(info_.fields.back().ops->supports(rule) && "omit rule does not fit the member type");
    info_.fields.back().omit = rule;
    return *this;
  }

  detail::RecordInfo info_;
};

}  // namespace brenvia::json
