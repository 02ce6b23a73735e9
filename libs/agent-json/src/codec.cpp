/*
 * Reads scalars, enum indices, trees and raw text from a Source, which may be reading JSON text or
 * a held OrderedTree or CanonicalTree node. Each reader peeks the value type, keeps a mark where
 * the value starts, then consumes it, so an error lands at the value rather than after it. The
 * integer readers share read_integer, which tells a non-integer number (invalid type) apart from
 * an integer out of range (invalid value). Enum indices come from match_variant, both for a plain
 * string and for a one-key unit object.
 */
#include "agent-json/codec.hpp"

#include <cmath>
#include <string>

#include "describe.hpp"

namespace brenvia::json {
namespace {

// Gives the member count only when the current node is a held object; on the text path, or for any
// other node, it is 0.
std::size_t object_size(const Source& src) {
  if (const OrderedTree* k = src.peek_tree_k(); k != nullptr && k->as_object() != nullptr) return k->as_object()->size();
  if (const CanonicalTree* l = src.peek_tree_l(); l != nullptr && l->as_object() != nullptr) return l->as_object()->size();
  return 0;
}

// The text path always gives false, because the object there has not been read yet.
bool is_empty_object(const Source& src) {
  if (const OrderedTree* k = src.peek_tree_k(); k != nullptr) return k->as_object() != nullptr && k->as_object()->empty();
  if (const CanonicalTree* l = src.peek_tree_l(); l != nullptr) return l->as_object() != nullptr && l->as_object()->empty();
  return false;
}

}  // namespace

// Exact byte comparison in order, so if two texts are equal the lower index wins. An unknown text
// is reported together with every expected text.
Result<std::size_t, Error> match_variant(std::string_view text, std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return fail(Error::unknown_variant(std::string(text), std::vector<std::string>(texts.begin(), texts.end())));
}

// Takes either "TEXT" or {"TEXT": null} and returns the position of TEXT in `texts`.
Result<std::size_t, Error> read_enum_index(Source& src, std::span<const std::string_view> texts) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  const auto where = src.mark();
  if (*type == ValueType::string) {
    auto text = src.read_string_view();
    if (!text) return fail(std::move(text).error());
    auto index = match_variant(*text, texts);
    if (!index) return fail(src.at_mark(std::move(index).error(), where));
    return index;
  }
  if (*type != ValueType::object) {
    // A value that is neither string nor object is a syntax error on the text path, but invalid
    // type "string or map" on tree paths.
    if (src.on_text()) return fail(src.at_mark(Error::syntax_error(SyntaxError::expected_value), where));
    return fail(src.unexpected("string or map"));
  }
  // One-key object {"TEXT": null}.
  if (!src.on_text() && object_size(src) != 1) return fail(Error::invalid_value("map", "map with a single key"));
  if (auto r = src.begin_object(); !r) return fail(std::move(r).error());
  std::string_view key;
  auto more = src.next_key(key);
  if (!more) return fail(std::move(more).error());
  // An empty object has no key to name the variant.
  if (!*more) return fail(src.at_mark(Error::syntax_error(SyntaxError::expected_value), where));
  auto index = match_variant(key, texts);
  if (!index) return fail(src.at_mark(std::move(index).error(), where));
  auto value_type = src.peek();
  if (!value_type) return fail(std::move(value_type).error());
  // Only null is taken as the unit value, plus {} on the buffered path; anything else is invalid
  // type "unit".
  if (*value_type == ValueType::null) {
    if (auto r = src.read_null(); !r) return fail(std::move(r).error());
  } else if (src.path() == ReadPath::buffered && is_empty_object(src)) {
    // The buffered form also takes {} as the unit value.
    if (auto r = src.skip_value(); !r) return fail(std::move(r).error());
  } else {
    return fail(src.unexpected("unit"));
  }
  // The object must end after its single member; a further key is a syntax error at the current
  // position.
  more = src.next_key(key);
  if (!more) return fail(std::move(more).error());
  if (*more) return fail(src.at_here(Error::syntax_error(SyntaxError::expected_value)));
  return index;
}

namespace {

// An integer field: the number's class decides between invalid type and the range check.
template <class Int, class InRange>
Result<Int, Error> read_integer(Source& src, std::string_view name, InRange&& in_range) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::number) return fail(src.unexpected(name));
  const auto where = src.mark();
  auto n = src.read_number();
  if (!n) return fail(std::move(n).error());
  // A number of class other is a type mismatch, not a range failure. in_range then fills `value`
  // and decides whether it fits.
  if (n->cls == Number::Class::other) {
    return fail(src.at_mark(Error::invalid_type(describe_number(*n), std::string(name)), where));
  }
  Int value{};
  if (!in_range(*n, value)) {
    return fail(src.at_mark(Error::invalid_value(describe_number(*n), std::string(name)), where));
  }
  return value;
}

}  // namespace

// Only the u64 class is accepted. With max 255, 300 gives invalid value, and so does any i64-class
// number.
Result<std::uint64_t, Error> read_unsigned(Source& src, std::uint64_t max, std::string_view name) {
  return read_integer<std::uint64_t>(src, name, [max](const Number& n, std::uint64_t& out) {
    out = n.u;
    return n.cls == Number::Class::u64 && n.u <= max;
  });
}

Result<std::int64_t, Error> read_signed(Source& src, std::int64_t min, std::int64_t max, std::string_view name) {
  // A u64-class number is checked only against max, an i64-class number only against min. With max
  // 127, 200 gives invalid value.
  return read_integer<std::int64_t>(src, name, [min, max](const Number& n, std::int64_t& out) {
    if (n.cls == Number::Class::u64) {
      out = static_cast<std::int64_t>(n.u);
      return n.u <= static_cast<std::uint64_t>(max);
    }
    out = n.i;
    return n.i >= min;
  });
}

Result<double, Error> read_f64(Source& src) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::number) return fail(src.unexpected("f64"));
  const auto where = src.mark();
  auto n = src.read_number();
  if (!n) return fail(std::move(n).error());
  // A held tree keeps a fraction as its text: it takes the same conversion and checks as on the text, so a
  // body reads alike whether it came before or after its kind.
  const double value = n->to_double();
  // Any number whose conversion is not finite is refused as invalid value "f64".
  if (!std::isfinite(value)) return fail(src.at_mark(Error::invalid_value(describe_number(*n), "f64"), where));
  return value;
}

Result<void, Error> begin_list(Source& src) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  // Anything other than an array is invalid type "a sequence" before the array is opened.
  if (*type != ValueType::array) return fail(src.unexpected("a sequence"));
  return src.begin_array();
}


Result<void, Error> Codec<std::string>::read(Source& src, std::string& out) const { return src.read_string(out); }

Result<void, Error> Codec<SecretText>::read(Source& src, SecretText& out) const {
  auto text = src.read_string_view();
  if (!text) return fail(std::move(text).error());
  // Assigns straight from the view, without an intermediate std::string.
  out.assign(*text);
  return {};
}

Result<void, Error> Codec<Unit>::read(Source& src, Unit&) const {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  // Only null is accepted as the unit value.
  if (*type != ValueType::null) return fail(src.unexpected("unit"));
  return src.read_null();
}

namespace {

// `out` is left unchanged when `read` fails.
template <class Value, class Read>
Result<void, Error> read_into(Value& out, Read&& read) {
  auto value = read();
  if (!value) return fail(std::move(value).error());
  out = std::move(*value);
  return {};
}

}  // namespace

Result<void, Error> Codec<bool>::read(Source& src, bool& out) const {
  return read_into(out, [&] { return src.read_bool(); });
}

Result<void, Error> Codec<double>::read(Source& src, double& out) const {
  return read_into(out, [&] { return read_f64(src); });
}

Result<void, Error> Codec<OrderedTree>::read(Source& src, OrderedTree& out) const {
  return read_into(out, [&] { return src.read_tree_k(); });
}

Result<void, Error> Codec<CanonicalTree>::read(Source& src, CanonicalTree& out) const {
  return read_into(out, [&] { return src.read_tree_l(); });
}

Result<void, Error> JsonObjectCodec::read(Source& src, CanonicalTree& out) const {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  // Non-objects are refused here; the generic tree codec would accept any value.
  if (*type != ValueType::object) return fail(src.unexpected("a map"));
  return Codec<CanonicalTree>{}.read(src, out);
}

void JsonObjectCodec::write(Writer& w, const CanonicalTree& value) const {
  // With null_as_empty, a null tree is written as {}. Any other non-object makes the writer fail.
  if (null_as_empty && value.is_null()) {
    w.begin_object();
    w.end_object();
    return;
  }
  if (value.as_object() == nullptr) return w.fail(Error::custom("a JSON object was expected"));
  Codec<CanonicalTree>{}.write(w, value);
}

Result<void, Error> Codec<RawJson>::read(Source& src, RawJson& out) const {
  auto text = src.read_raw();
  if (!text) return fail(std::move(text).error());
  // Stores the value's JSON text exactly as read_raw gives it.
  out.text.assign(text->data(), text->size());
  return {};
}

}  // namespace brenvia::json
