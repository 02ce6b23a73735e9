/*
 * Reads the kind and body of a tagged union, in the object form {kind key, body key} or, when
 * enabled, in a two-element array form, and splits the internal form, where the kind sits among
 * the body's own members. make_union_info builds the UnionInfo that every reader shares: the
 * variant texts, the expected-type texts and the per-variant body flags. read_adjacent picks the
 * form from the next value's type; the readers find the kind index and hand the body to the
 * caller's read_body callback through read_body_value, or call set_absent. A body met before its
 * kind is held, as an owned copy on the text path or as pointers into the source's tree, and read
 * once the kind is known. split_internal and buffer_value keep a whole value as a tree so that it
 * can be read later.
 */
#include <string>

#include "agent-json/union.hpp"
#include "describe.hpp"

namespace brenvia::json::detail {
namespace {

// Copies the variant texts into owned strings, for the list of expected names in an
// unknown-variant error.
std::vector<std::string> text_list(const UnionInfo& info) {
  return std::vector<std::string>(info.text_views.begin(), info.text_views.end());
}

// With three variants and index 5, the error expects "variant index 0 <= i < 3".
Error variant_index_error(const Number& n, std::size_t count) {
  return Error::invalid_value(describe_number(n), "variant index 0 <= i < " + std::to_string(count));
}

// The kind element of the array form given as a number on a tree path: only a non-negative integer, taken as
// the variant's index, stands for a kind; any other number is not a variant identifier.
Result<std::size_t, Error> read_index_kind(Source& src, const UnionInfo& info) {
  auto n = src.read_number();
  if (!n) return fail(std::move(n).error());
  // Only the u64 class can be an index. Negative integers (i64) and the other class (fractions,
  // exponents, -0, values beyond u64) fall to the invalid-type error. With three variants, 2
  // yields index 2 and 3 yields the range error.
  if (n->cls == Number::Class::u64) {
    if (n->u < info.text_views.size()) return static_cast<std::size_t>(n->u);
    return fail(variant_index_error(*n, info.text_views.size()));
  }
  return fail(Error::invalid_type(describe_number(*n), "variant identifier"));
}

// A kind value in the object form given as a number on a tree path. The index never stands for the kind
// there: an integer is a wrong type, and a number held as text (the one-entry marker object) names the
// marker as an unknown variant.
Result<std::size_t, Error> read_number_kind(Source& src, const UnionInfo& info) {
  auto n = src.read_number();
  if (!n) return fail(std::move(n).error());
  if (n->cls == Number::Class::other) {
    return fail(Error::unknown_variant(std::string(kNumberMarkerKey), text_list(info)));
  }
  return fail(Error::invalid_type(describe_number(*n), "variant identifier"));
}

// The kind in the object form.
Result<std::size_t, Error> read_object_kind(Source& src, const UnionInfo& info) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  // Strings and objects both go to read_enum_index with the variant texts.
  if (*type == ValueType::string || *type == ValueType::object) return read_enum_index(src, info.text_views);
  // On the text path, any other token in the kind position is reported as a syntax error at the
  // current position rather than as a type error.
  if (src.on_text()) return fail(src.at_here(Error::syntax_error(SyntaxError::expected_value)));
  // Only tree paths get here.
  if (*type == ValueType::number) return read_number_kind(src, info);
  return fail(src.unexpected("variant identifier"));
}

// The kind element of the array form: a string only on the text path.
Result<std::size_t, Error> read_element_kind(Source& src, const UnionInfo& info) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type == ValueType::string) {
    // The mark is taken before the string is consumed, so an unmatched name is reported at the
    // string's start.
    const auto where = src.mark();
    auto text = src.read_string_view();
    if (!text) return fail(std::move(text).error());
    auto index = match_variant(*text, info.text_views);
    if (!index) return fail(src.at_mark(std::move(index).error(), where));
    return index;
  }
  // Only on tree paths is a number taken as the variant's index.
  if (!src.on_text() && *type == ValueType::number) return read_index_kind(src, info);
  return fail(src.unexpected("variant identifier"));
}

Result<void, Error> read_body_value(Source& src, const UnionInfo& info, std::size_t index, void* out,
                                    BodyReadFn read_body, BodyAbsentFn set_absent) {
  // A required body always goes to read_body. Optional bodies and bodies with no value both take
  // null as absence. A body with no value refuses anything else, using the unit variant's expected
  // text.
  const BodyRule rule = info.bodies[index];
  if (rule != BodyRule::required) {
    auto type = src.peek();
    if (!type) return fail(std::move(type).error());
    if (*type == ValueType::null) {
      if (auto r = src.read_null(); !r) return r;
      set_absent(out, index);
      return {};
    }
    if (rule == BodyRule::none) return fail(src.unexpected(info.unit_expected[index]));
  }
  // For struct variants, the override makes errors inside the body name "struct variant
  // Name::Variant". It is taken back after read_body whether the read succeeded or failed, so it
  // does not apply to later reads.
  if (info.struct_variant[index]) src.set_expected_override(info.struct_expected[index]);
  auto r = read_body(src, out, index);
  src.take_expected_override();
  return r;
}

// The buffered body (before its kind), read on the buffered path once the kind is known.
// A body held before its kind may carry a label's Base64 or a token: its copy is wiped before release.
struct HeldBody {
  // Copies are deleted because the destructor wipes owned, so exactly one HeldBody handles that
  // tree.
  HeldBody() = default;
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() { wipe_and_release_tree(owned); }

  bool present = false;
  OrderedTree owned;
  // node and node_l point into the source's tree and are not owned; node and node_l come from the
  // source's peek calls, so either may be null.
  const OrderedTree* node = nullptr;
  const CanonicalTree* node_l = nullptr;
  // The path of the source at the moment the body was passed over, reused when the body is read
  // later.
  ReadPath path = ReadPath::buffered;
};

Result<void, Error> read_held_body(const Source& src, HeldBody& held, const UnionInfo& info, std::size_t index,
                                   void* out, BodyReadFn read_body, BodyAbsentFn set_absent) {
  // A CanonicalTree node comes first, then an OrderedTree node with its recorded path, then the
  // owned copy. Each sub-Source takes the caller's client forms so that the body reads as it would
  // have in place.
  if (held.node_l != nullptr) {
    Source sub(*held.node_l);
    sub.set_client_forms(src.client_forms());
    return read_body_value(sub, info, index, out, read_body, set_absent);
  }
  if (held.node != nullptr) {
    Source sub(*held.node, held.path);
    sub.set_client_forms(src.client_forms());
    return read_body_value(sub, info, index, out, read_body, set_absent);
  }
  // Our own copy, read once and then wiped: its texts move into the record rather than being copied.
  Source sub(held.owned, held.path, Source::TakeStrings{});
  sub.set_client_forms(src.client_forms());
  return read_body_value(sub, info, index, out, read_body, set_absent);
}

Result<void, Error> read_object_form(Source& src, const UnionInfo& info, void* out, BodyReadFn read_body,
                                     BodyAbsentFn set_absent) {
  if (auto r = src.begin_object(); !r) return r;
  // kind stays empty until the kind key is met. held.present records that the body key was seen,
  // whether its value was read at once or held.
  std::optional<std::size_t> kind;
  HeldBody held;
  std::string_view key;
  for (;;) {
    auto more = src.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    if (key == info.kind_key) {
      // A second kind key is refused even when it names the same variant.
      if (kind) return fail(src.at_here(Error::duplicate_field(info.kind_key)));
      auto index = read_object_kind(src, info);
      if (!index) return fail(std::move(index).error());
      kind = *index;
      // The body came first: it is read now, and its copy is wiped at once rather than when held
      // is destroyed.
      if (held.present) {
        if (auto r = read_held_body(src, held, info, *kind, out, read_body, set_absent); !r) return r;
        wipe_and_release_tree(held.owned);
      }
    } else if (key == info.body_key) {
      if (held.present) return fail(src.at_here(Error::duplicate_field(info.body_key)));
      held.present = true;
      if (kind) {
        if (auto r = read_body_value(src, info, *kind, out, read_body, set_absent); !r) return r;
      } else if (src.on_text()) {
        auto tree = src.read_tree_k();
        if (!tree) return fail(std::move(tree).error());
        held.owned = std::move(*tree);
      } else {
        // On a tree path, only pointers to the node are kept and the value is skipped.
        held.node = src.peek_tree_k();
        held.node_l = src.peek_tree_l();
        held.path = src.path();
        if (auto r = src.skip_value(); !r) return r;
      }
    } else {
      // Keys other than the kind key and the body key are passed over.
      if (auto r = src.skip_value(); !r) return r;
    }
  }
  // A missing kind is an error even when a body was present.
  if (!kind) return fail(src.at_here(Error::missing_field(info.kind_key)));
  if (!held.present) {
    if (info.bodies[*kind] == BodyRule::required) return fail(src.at_here(Error::missing_field(info.body_key)));
    // An absent body is accepted unless the variant requires one; set_absent records absence for
    // that kind.
    set_absent(out, *kind);
  }
  return {};
}

Result<void, Error> read_array_form(Source& src, const UnionInfo& info, void* out, BodyReadFn read_body,
                                    BodyAbsentFn set_absent) {
  if (auto r = src.begin_array(); !r) return r;
  auto more = src.next_element();
  if (!more) return fail(std::move(more).error());
  // For an empty array the error reports length 0 against info.expected.
  if (!*more) return fail(src.at_here(Error::invalid_length(0, info.expected)));
  auto kind = read_element_kind(src, info);
  if (!kind) return fail(std::move(kind).error());
  more = src.next_element();
  if (!more) return fail(std::move(more).error());
  if (!*more) return fail(src.at_here(Error::invalid_length(1, info.expected)));
  if (auto r = read_body_value(src, info, *kind, out, read_body, set_absent); !r) return r;
  more = src.next_element();
  if (!more) return fail(std::move(more).error());
  // Exactly two elements succeed.
  if (!*more) return {};
  // On the text path, a third element stops the read at once. On tree paths the rest is skipped to
  // count it, so [k, b, x, y] gives invalid length 4 against "2 elements in sequence".
  if (src.on_text()) return fail(src.at_here(Error::trailing_characters()));
  std::size_t total = 2;
  while (*more) {
    ++total;
    if (auto r = src.skip_value(); !r) return r;
    more = src.next_element();
    if (!more) return fail(std::move(more).error());
  }
  return fail(Error::invalid_length(total, "2 elements in sequence"));
}

}  // namespace

UnionInfo make_union_info(std::string_view name, std::string_view expected_prefix, std::string_view kind_key,
                          std::string_view body_key, const std::vector<VariantInfo>& variants) {
  UnionInfo info;
  info.name = name;
  info.expected = std::string(expected_prefix) + std::string(name);
  info.kind_key = kind_key;
  info.body_key = body_key;
  // The texts live in a shared vector, so the views stay valid when UnionInfo is copied. The views
  // are made only after every text is stored, because growing the vector can move short strings
  // held inline and leave earlier views dangling.
  auto store = std::make_shared<std::vector<std::string>>();
  for (const auto& v : variants) store->emplace_back(v.text);
  for (const auto& s : *store) info.text_views.emplace_back(s);
  info.text_store = std::move(store);
  for (const auto& v : variants) {
    // For a union named Shape with a variant Circle, this gives "struct variant Shape::Circle" and
    // "unit variant Shape::Circle".
    info.struct_expected.push_back("struct variant " + info.name + "::" + std::string(v.name));
    info.unit_expected.push_back("unit variant " + info.name + "::" + std::string(v.name));
    info.struct_variant.push_back(v.struct_variant_body);
  }
  return info;
}

// The kind is always written as the variant's text, never as its index.
void write_kind(Writer& w, const UnionInfo& info, std::size_t index) { w.write_string(info.text_views[index]); }

Result<void, Error> read_adjacent(Source& src, const UnionInfo& info, void* out, BodyReadFn read_body,
                                  BodyAbsentFn set_absent) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type == ValueType::object) return read_object_form(src, info, out, read_body, set_absent);
  // An array is tried only when the union allows the array form.
  if (*type == ValueType::array && info.array_form) return read_array_form(src, info, out, read_body, set_absent);
  if (*type == ValueType::number) {
    // A buffered non-integer number stands for {marker: number}: no kind among its keys.
    if (const OrderedTree* node = src.peek_tree_k(); node != nullptr && node->as_number() != nullptr) {
      return fail(Error::missing_field(info.kind_key));
    }
  }
  // Any other value, including an integer, is reported as unexpected against info.expected.
  return fail(src.unexpected(info.expected));
}

Result<std::size_t, Error> read_tree_kind(const OrderedTree& node, const UnionInfo& info) {
  if (const std::string* s = node.as_string()) return match_variant(*s, info.text_views);
  // An in-range u64 is the index. Out of range, for example 7 with three variants, builds a Number
  // with the text "7" so the message matches the one from the pull path.
  if (const std::uint64_t* u = node.as_u64()) {
    if (*u < info.text_views.size()) return static_cast<std::size_t>(*u);
    Number n;
    n.cls = Number::Class::u64;
    const std::string text = std::to_string(*u);
    n.text = text;
    return fail(variant_index_error(n, info.text_views.size()));
  }
  // "map" is the fallback and covers objects; each listed type replaces it with a description of
  // the value.
  std::string found = "map";
  switch (node.type()) {
    case OrderedTree::Type::null: found = "null"; break;
    case OrderedTree::Type::boolean: found = *node.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case OrderedTree::Type::i64: found = "integer `" + std::to_string(*node.as_i64()) + "`"; break;
    case OrderedTree::Type::number: found = "floating point `" + node.as_number()->text + "`"; break;
    case OrderedTree::Type::array: found = "sequence"; break;
    default: break;
  }
  return fail(Error::invalid_type(found, "variant identifier"));
}

Result<InternalParts, Error> split_internal(Source& src, const UnionInfo& info, ReadPath& body_path) {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::object && *type != ValueType::array) return fail(src.unexpected(info.expected));
  // The payload path is kept for the body; every other path becomes buffered.
  body_path = src.path() == ReadPath::payload ? ReadPath::payload : ReadPath::buffered;
  OrderedTree owned;
  const OrderedTree* whole = src.peek_tree_k();
  // Without a tree under the source (the text path), the value is parsed into a local tree;
  // otherwise the shared node is used and the source moves past it.
  if (whole == nullptr) {
    auto tree = src.read_tree_k();
    if (!tree) return fail(std::move(tree).error());
    owned = std::move(*tree);
    whole = &owned;
  } else if (auto r = src.skip_value(); !r) {
    return fail(std::move(r).error());
  }
  InternalParts parts;
  if (const OrderedTree::Object* obj = whole->as_object()) {
    std::optional<std::size_t> kind;
    OrderedTree::Object rest;
    // The kind may sit anywhere, and the other members keep their order as copies, so
    // {"a":1,"type":"x","b":2} leaves {"a":1,"b":2}. Nothing refers to owned after the function
    // returns.
    for (const auto& member : *obj) {
      if (member.first != info.kind_key) {
        rest.push_back(member);
        continue;
      }
      if (kind) return fail(Error::duplicate_field(info.kind_key));
      auto index = read_tree_kind(member.second, info);
      if (!index) return fail(std::move(index).error());
      kind = *index;
    }
    if (!kind) return fail(Error::missing_field(info.kind_key));
    parts.index = *kind;
    parts.rest = OrderedTree(std::move(rest));
    return parts;
  }
  // The type check above leaves only an array here.
  const OrderedTree::Array& arr = *whole->as_array();
  // The first element is the kind and the rest follow it: ["x",1,2] gives index of "x" and rest
  // [1,2]. An empty array has no kind.
  if (arr.empty()) return fail(Error::missing_field(info.kind_key));
  auto index = read_tree_kind(arr.front(), info);
  if (!index) return fail(std::move(index).error());
  parts.index = *index;
  parts.rest = OrderedTree(OrderedTree::Array(arr.begin() + 1, arr.end()));
  return parts;
}

Result<Buffered, Error> buffer_value(Source& src) {
  Buffered out;
  // On the text path the value is copied into a tree. On tree paths Buffered only refers to the
  // source's nodes, and the source moves past them.
  if (src.on_text()) {
    auto tree = src.read_tree_k();
    if (!tree) return fail(std::move(tree).error());
    out.owned = std::move(*tree);
    return out;
  }
  out.external = src.peek_tree_k();
  out.external_l = src.peek_tree_l();
  if (auto r = src.skip_value(); !r) return fail(std::move(r).error());
  return out;
}

}  // namespace brenvia::json::detail
