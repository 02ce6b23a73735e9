/*
 * Reads and writes records described by a RecordInfo through type-erased field ops. read_record
 * peeks at the next value and chooses among read_object, read_array and read_marker, falling back
 * to an "unexpected" error. read_object and read_marker end in finish_object, which fails on a
 * missing required field and applies defaults to the other missing fields. read_array handles
 * short arrays with its own default logic. Writing emits the members in declaration order,
 * skipping those each field's omit rule drops.
 */
#include <cstdint>
#include <string>

#include "agent-json/record.hpp"

namespace brenvia::json::detail {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t find_field(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i].key == key) return i;
  }
  return kNotFound;
}

// Whether field i must have an element in the array form.
bool needs_element(const RecordInfo& info, std::size_t i) {
  // `array_min` forces the first fields to be present even when they have defaults; otherwise only
  // required and optional fields need an element.
  if (info.array_min && i < *info.array_min) return true;
  const Presence p = info.fields[i].presence;
  return p == Presence::required || p == Presence::optional;
}

// The position a short array names: the first field from `from` on that has no default.
std::size_t first_without_default(const RecordInfo& info, std::size_t from, std::size_t fallback) {
  // Traced with fields a (required), b (defaulted), c (required) and the array [x]: the scan
  // starts at index 1, skips b and returns 2, which becomes the reported length.
  for (std::size_t k = from; k < info.fields.size(); ++k) {
    const Presence p = info.fields[k].presence;
    if (p == Presence::required || p == Presence::optional) return k;
  }
  return fallback;
}

std::string with_elements(std::string_view expected, std::size_t n) {
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// One bit per declared field.
struct Seen {
  // Sized from kMaxFields, so a record's field count must not exceed it for test and set to stay
  // in range.
  std::uint64_t words[kMaxFields / 64] = {};
  bool test(std::size_t i) const noexcept { return (words[i / 64] >> (i % 64)) & 1u; }
  void set(std::size_t i) noexcept { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  // Compares whole words, then masks the partial one: for 3 fields, words[0] must equal 0b111.
  // When n is a multiple of 64, `rest == 0` returns before reading past the array.
  bool all(std::size_t n) const noexcept {
    for (std::size_t w = 0; w < n / 64; ++w) {
      if (words[w] != ~std::uint64_t{0}) return false;
    }
    const std::size_t rest = n % 64;
    return rest == 0 || words[n / 64] == (std::uint64_t{1} << rest) - 1;
  }
};

// The fast path returns without touching `out` when every field was seen. Otherwise fields are
// visited in order, so defaults before the first missing required field are already applied when
// the error returns.
Result<void, Error> finish_object(Source& src, const RecordInfo& info, void* out, const Seen& seen) {
  if (seen.all(info.fields.size())) return {};
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (seen.test(i)) continue;
    if (info.fields[i].presence == Presence::required) {
      return fail(src.at_here(Error::missing_field(info.fields[i].key)));
    }
    info.fields[i].ops->apply_default(out);
  }
  return {};
}

Result<void, Error> read_object(Source& src, const RecordInfo& info, void* out) {
  if (auto r = src.begin_object(); !r) return r;
  Seen seen;
  std::string_view key;
  // Writers put members in declaration order: try the field after the last one first.
  std::size_t guess = 0;
  for (;;) {
    auto more = src.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    // The guess hits when keys arrive in declaration order. After an unknown key, index is
    // kNotFound, and adding 1 wraps `guess` to 0, so the next key is tried against the first
    // field.
    const std::size_t index =
        guess < info.fields.size() && info.fields[guess].key == key ? guess : find_field(info, key);
    guess = index + 1;
    if (index == kNotFound) {
      // Refusal reports the key with all declared keys; otherwise the value is skipped and the
      // field stays unseen.
      if (info.unknown == UnknownKeys::refuse) return fail(src.at_here(Error::unknown_field(std::string(key), info.keys)));
      if (auto r = src.skip_value(); !r) return r;
      continue;
    }
    // Raised before the second value is read, whatever the first one was.
    if (seen.test(index)) return fail(src.at_here(Error::duplicate_field(std::string(key))));
    seen.set(index);
    if (auto r = info.fields[index].ops->read(src, out); !r) return r;
  }
  return finish_object(src, info, out, seen);
}

Result<void, Error> read_array(Source& src, const RecordInfo& info, void* out, std::string_view expected) {
  if (auto r = src.begin_array(); !r) return r;
  const std::size_t n = info.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = src.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) {
      // A field that needs an element fails the whole read; only when none is left are the
      // remaining fields given defaults, in order.
      for (std::size_t j = i; j < n; ++j) {
        if (needs_element(info, j)) {
          return fail(src.at_here(Error::invalid_length(first_without_default(info, i, j), with_elements(expected, n))));
        }
      }
      for (std::size_t j = i; j < n; ++j) info.fields[j].ops->apply_default(out);
      return {};
    }
    if (auto r = info.fields[i].ops->read(src, out); !r) return r;
  }
  auto more = src.next_element();
  if (!more) return fail(std::move(more).error());
  if (!*more) return {};
  // On a text source, any element past the last field is reported as trailing characters.
  if (src.on_text()) return fail(src.at_here(Error::trailing_characters()));
  // A buffered array: count every element for the error.
  std::size_t total = n;
  while (*more) {
    ++total;
    if (auto r = src.skip_value(); !r) return r;
    more = src.next_element();
    if (!more) return fail(std::move(more).error());
  }
  // The count includes every element, but this error is returned without src.at_here, so it has no
  // position from the source.
  return fail(Error::invalid_length(total, in_sequence(n)));
}

// A non-integer number where the record stands reads as {kNumberMarkerKey: number}.
Result<void, Error> read_marker(Source& src, const RecordInfo& info, void* out) {
  if (info.unknown == UnknownKeys::refuse) {
    return fail(src.at_here(Error::unknown_field(std::string(kNumberMarkerKey), info.keys)));
  }
  if (auto r = src.skip_value(); !r) return r;
  return finish_object(src, info, out, {});
}

}  // namespace

Result<void, Error> read_record(Source& src, const RecordInfo& info, void* out) {
  // Taken before peeking, so every branch and error below uses the same expected text.
  const std::string override_text = src.take_expected_override();
  const std::string_view expected = override_text.empty() ? std::string_view(info.expected) : override_text;
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  switch (*type) {
    case ValueType::object: return read_object(src, info, out);
    case ValueType::array:
      if (info.array_form || (info.client_array_form && src.client_forms())) {
        return read_array(src, info, out, expected);
      }
      break;
    case ValueType::number:
      // A numeric tree node here is the marker form: its value is skipped and defaults fill the
      // record.
      if (const OrderedTree* node = src.peek_tree_k(); node != nullptr && node->as_number() != nullptr) {
        return read_marker(src, info, out);
      }
      // On text with this option, a non-integer number is consumed and read as the marker. An
      // integer fails as invalid_type, with its position taken from the mark made before the read.
      if (src.on_text() && info.number_marker_on_text) {
        const auto where = src.mark();
        auto n = src.read_number();
        if (!n) return fail(std::move(n).error());
        if (n->cls == Number::Class::other) {
          if (info.unknown == UnknownKeys::refuse) {
            return fail(src.at_mark(Error::unknown_field(std::string(kNumberMarkerKey), info.keys), where));
          }
          return finish_object(src, info, out, {});
        }
        return fail(src.at_mark(Error::invalid_type("integer `" + std::string(n->text) + "`", std::string(expected)), where));
      }
      break;
    default: break;
  }
  return fail(src.unexpected(expected));
}

void write_record_members(Writer& w, const RecordInfo& info, const void* in) {
  for (const FieldInfo& f : info.fields) {
    // A predicate decides when the omit rule is if_predicate; otherwise the field ops decide for
    // any rule other than never, and fields with never are always written.
    if (f.omit == Omit::if_predicate ? f.omit_predicate(in) : (f.omit != Omit::never && f.ops->omitted(in, f.omit))) {
      continue;
    }
    w.prequoted_key(f.quoted_key, f.key);
    f.ops->write(w, in);
  }
}

void write_record(Writer& w, const RecordInfo& info, const void* in) {
  w.begin_object();
  write_record_members(w, info, in);
  w.end_object();
}

}  // namespace brenvia::json::detail
