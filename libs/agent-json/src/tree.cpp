/*
 * Parses JSON text through one recursive Parser, whose policy decides what each value becomes.
 * KPolicy builds an OrderedTree with integers as u64 or i64 where they fit; LPolicy builds a
 * CanonicalTree that keeps number text; CheckPolicy builds nothing and only validates. The parser
 * moves the caller's pointer by reference and records failures in a ParseFailure. parse_whole and
 * the pull reader turn that into errors positioned by locate. The file also converts ordered trees
 * to canonical ones, writes either back through a Writer, produces canonical JSON and wipes the
 * string text of ordered trees.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/secret.hpp"
#include "agent-json/canonical.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/writer.hpp"
#include "lexer.hpp"
#include "tree_parse.hpp"

namespace brenvia::json {
namespace detail {
namespace {

struct KPolicy {
  using Node = OrderedTree;
  using Object = OrderedTree::Object;
  using Array = OrderedTree::Array;
  static Node make_null() { return OrderedTree(); }
  static Node make_bool(bool v) { return OrderedTree(v); }
  static Node make_string(std::string_view s) { return OrderedTree(std::string(s)); }
  // For example, "42" becomes u64 42 and "-42" becomes i64 -42. "-0", "1.5" and integers beyond 64
  // bits keep their text.
  static Node make_number(const lex::NumberScan& scan) {
    if (scan.integer) {
      Number n;
      classify_integer(scan.text, n);
      if (n.cls == Number::Class::u64) return OrderedTree(n.u);
      if (n.cls == Number::Class::i64) return OrderedTree(n.i);
    }
    return OrderedTree(NumText{std::string(scan.text)});
  }
  static void add_member(Object& obj, std::string_view key, Node&& value) { obj.emplace_back(std::string(key), std::move(value)); }
  static void add_element(Array& arr, Node&& value) { arr.push_back(std::move(value)); }
  static Node make_object(Object&& obj) { return OrderedTree(std::move(obj)); }
  static Node make_array(Array&& arr) { return OrderedTree(std::move(arr)); }
};

struct LPolicy {
  using Node = CanonicalTree;
  using Object = CanonicalTree::Object;
  using Array = CanonicalTree::Array;
  static Node make_null() { return CanonicalTree(); }
  static Node make_bool(bool v) { return CanonicalTree(v); }
  static Node make_string(std::string_view s) { return CanonicalTree(std::string(s)); }
  // Every number keeps its text, so "1" and "1.0" stay distinct.
  static Node make_number(const lex::NumberScan& scan) { return CanonicalTree(NumText{std::string(scan.text)}); }
  static void add_member(Object& obj, std::string_view key, Node&& value) { obj.emplace_back(std::string(key), std::move(value)); }
  static void add_element(Array& arr, Node&& value) { arr.push_back(std::move(value)); }
  static Node make_object(Object&& obj) { return CanonicalTree(std::move(obj)); }  // sorts, last wins
  static Node make_array(Array&& arr) { return CanonicalTree(std::move(arr)); }
};

// Its empty nodes let the same Parser check syntax and nesting without allocating, as check_value
// does.
struct CheckPolicy {
  struct Node {};
  struct Object {};
  struct Array {};
  static Node make_null() { return {}; }
  static Node make_bool(bool) { return {}; }
  static Node make_string(std::string_view) { return {}; }
  static Node make_number(const lex::NumberScan&) { return {}; }
  static void add_member(Object&, std::string_view, Node&&) {}
  static void add_element(Array&, Node&&) {}
  static Node make_object(Object&&) { return {}; }
  static Node make_array(Array&&) { return {}; }
};

template <class P>
class Parser {
 public:
  // p_ is a reference, so the caller sees where parsing stopped, on success or failure.
  Parser(const char*& p, const char* end, ParseFailure& failure) : p_(p), end_(end), failure_(failure) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  // Escaped texts pass through the scratch; a held body may carry a label or a token.
  ~Parser() { zeroize_secret_text(scratch_); }

  // Recursion is bounded by the nesting limit (at most kMaxDepth frames).
  bool value(std::uint32_t open, typename P::Node& out) {
    // Whitespace is skipped before the value but not after it; callers that need it skip what
    // follows.
    lex::skip_ws(p_, end_);
    if (p_ == end_) return syntax(SyntaxError::end_of_input);
    switch (*p_) {
      case '{': return object(open, out);
      case '[': return array(open, out);
      case '"': {
        std::string_view s;
        if (auto e = lex::read_string(p_, end_, s, scratch_); e != SyntaxError::none) return syntax(e);
        out = P::make_string(s);
        return true;
      }
      case 't':
      case 'f': {
        const bool v = *p_ == 't';
        if (auto e = lex::scan_literal(p_, end_, v ? "true" : "false"); e != SyntaxError::none) return syntax(e);
        out = P::make_bool(v);
        return true;
      }
      case 'n':
        if (auto e = lex::scan_literal(p_, end_, "null"); e != SyntaxError::none) return syntax(e);
        out = P::make_null();
        return true;
      default:
        // Anything else must start a number. All other bytes are expected_value.
        if (*p_ == '-' || is_ascii_digit(*p_)) {
          lex::NumberScan scan;
          if (auto e = lex::scan_number(p_, end_, scan); e != SyntaxError::none) return syntax(e);
          out = P::make_number(scan);
          return true;
        }
        return syntax(SyntaxError::expected_value);
    }
  }

 private:
  // Records the error and returns false, so callers can fail with a single return.
  bool syntax(SyntaxError e) {
    failure_.syntax = e;
    return false;
  }

  bool object(std::uint32_t open, typename P::Node& out) {
    // open counts the containers already around this one, so with open == kMaxDepth a further
    // opener is refused.
    if (open >= kMaxDepth) {
      failure_.nesting = true;
      return false;
    }
    ++p_;
    typename P::Object obj;
    lex::skip_ws(p_, end_);
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = P::make_object(std::move(obj));
      return true;
    }
    // The key is copied because k may point into scratch_, which parsing the member's value can
    // overwrite.
    std::string key;
    for (;;) {
      lex::skip_ws(p_, end_);
      if (p_ == end_) return syntax(SyntaxError::end_of_input);
      if (*p_ != '"') return syntax(SyntaxError::key_must_be_string);
      std::string_view k;
      if (auto e = lex::read_string(p_, end_, k, scratch_); e != SyntaxError::none) return syntax(e);
      key.assign(k);
      lex::skip_ws(p_, end_);
      if (p_ == end_) return syntax(SyntaxError::end_of_input);
      if (*p_ != ':') return syntax(SyntaxError::expected_colon);
      ++p_;
      typename P::Node v;
      // The value is parsed one level deeper than its container.
      if (!value(open + 1, v)) return false;
      P::add_member(obj, key, std::move(v));
      lex::skip_ws(p_, end_);
      if (p_ == end_) return syntax(SyntaxError::end_of_input);
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return syntax(SyntaxError::expected_comma_or_object_end);
      ++p_;
      lex::skip_ws(p_, end_);
      // When input ends here, the next loop pass reports end_of_input.
      if (p_ != end_ && *p_ == '}') return syntax(SyntaxError::trailing_comma);
    }
    out = P::make_object(std::move(obj));
    return true;
  }

  bool array(std::uint32_t open, typename P::Node& out) {
    if (open >= kMaxDepth) {
      failure_.nesting = true;
      return false;
    }
    ++p_;
    typename P::Array arr;
    lex::skip_ws(p_, end_);
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = P::make_array(std::move(arr));
      return true;
    }
    for (;;) {
      typename P::Node v;
      if (!value(open + 1, v)) return false;
      P::add_element(arr, std::move(v));
      lex::skip_ws(p_, end_);
      if (p_ == end_) return syntax(SyntaxError::end_of_input);
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (*p_ != ',') return syntax(SyntaxError::expected_comma_or_array_end);
      ++p_;
      lex::skip_ws(p_, end_);
      // When input ends here, the next value() call reports end_of_input.
      if (p_ != end_ && *p_ == ']') return syntax(SyntaxError::trailing_comma);
    }
    out = P::make_array(std::move(arr));
    return true;
  }

  const char*& p_;
  const char* end_;
  ParseFailure& failure_;
  // Each Parser owns its scratch_, so decoded text never carries over between calls.
  std::string scratch_;
};

Error failure_error(const ParseFailure& f) {
  return f.nesting ? Error::nesting_limit() : Error::syntax_error(f.syntax);
}

template <class P>
Result<typename P::Node, Error> parse_whole(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  ParseFailure failure;
  typename P::Node out;
  Parser<P> parser(p, end, failure);
  if (!parser.value(0, out)) {
    Error e = failure_error(failure);
    locate(text.data(), p, e);
    return fail(std::move(e));
  }
  lex::skip_ws(p, end);
  if (p != end) {
    Error e = Error::trailing_characters();
    locate(text.data(), p, e);
    return fail(std::move(e));
  }
  return out;
}

}  // namespace

// The overloads differ only in the policy and so in the node type built.
bool parse_value(const char*& p, const char* end, std::uint32_t open, OrderedTree& out, ParseFailure& failure) {
  return Parser<KPolicy>(p, end, failure).value(open, out);
}
bool parse_value(const char*& p, const char* end, std::uint32_t open, CanonicalTree& out, ParseFailure& failure) {
  return Parser<LPolicy>(p, end, failure).value(open, out);
}
bool check_value(const char*& p, const char* end, std::uint32_t open, ParseFailure& failure) {
  CheckPolicy::Node node;
  return Parser<CheckPolicy>(p, end, failure).value(open, node);
}

// out.text is always set. For example, "-9223372036854775808" has magnitude 2^63 and becomes i64
// min, which is special-cased because negating 2^63 as int64 would overflow.
void classify_integer(std::string_view text, Number& out) noexcept {
  out.text = text;
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    out.cls = Number::Class::other;  // beyond 64 bits
    return;
  }
  if (!negative) {
    out.cls = Number::Class::u64;
    out.u = magnitude;
    return;
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude == 0 || magnitude > kMinMagnitude) {
    out.cls = Number::Class::other;  // "-0", or below the i64 range
    return;
  }
  out.cls = Number::Class::i64;
  out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

void locate(const char* begin, const char* at, Error& error) noexcept {
  std::uint64_t line = 1;
  const char* line_start = begin;
  for (const char* q = begin; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error.line = line;
  error.column = static_cast<std::uint64_t>(at - line_start) + 1;
}

// Declared ahead because write_container and these overloads call each other.
void write_tree_to(Writer& w, const OrderedTree& tree);
void write_tree_to(Writer& w, const CanonicalTree& tree);

}  // namespace detail

CanonicalTree::CanonicalTree(Object value) {
  // For example, [b:1, a:2, b:3] sorts to [a:2, b:1, b:3] and then merges to [a:2, b:3].
  std::stable_sort(value.begin(), value.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  // Of equal keys the stable sort keeps document order: keep the last one.
  Object unique;
  unique.reserve(value.size());
  for (auto& m : value) {
    if (!unique.empty() && unique.back().first == m.first) unique.back().second = std::move(m.second);
    else unique.push_back(std::move(m));
  }
  v_ = std::move(unique);
}

const CanonicalTree* CanonicalTree::find(std::string_view key) const noexcept {
  const Object* obj = as_object();
  if (obj == nullptr) return nullptr;
  // Binary search relies on the sorted, duplicate-free keys the constructor leaves. A non-object
  // returns null.
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == obj->end() || it->first != key) return nullptr;
  return &it->second;
}

Result<OrderedTree, Error> parse_tree_k(std::string_view text) { return detail::parse_whole<detail::KPolicy>(text); }
Result<CanonicalTree, Error> parse_tree_l(std::string_view text) { return detail::parse_whole<detail::LPolicy>(text); }

CanonicalTree to_tree_l(const OrderedTree& tree) {
  switch (tree.type()) {
    case OrderedTree::Type::null: return CanonicalTree();
    case OrderedTree::Type::boolean: return CanonicalTree(*tree.as_bool());
    // Binary integers become decimal text, since canonical numbers exist only as text.
    case OrderedTree::Type::u64: return CanonicalTree(NumText{std::to_string(*tree.as_u64())});
    case OrderedTree::Type::i64: return CanonicalTree(NumText{std::to_string(*tree.as_i64())});
    case OrderedTree::Type::number: return CanonicalTree(*tree.as_number());
    case OrderedTree::Type::string: return CanonicalTree(*tree.as_string());
    case OrderedTree::Type::array: {
      CanonicalTree::Array arr;
      arr.reserve(tree.as_array()->size());
      for (const auto& item : *tree.as_array()) arr.push_back(to_tree_l(item));
      return CanonicalTree(std::move(arr));
    }
    case OrderedTree::Type::object: {
      CanonicalTree::Object obj;
      obj.reserve(tree.as_object()->size());
      for (const auto& [k, v] : *tree.as_object()) obj.emplace_back(k, to_tree_l(v));
      // This constructor sorts the keys, so document order is lost and the last duplicate wins.
      return CanonicalTree(std::move(obj));
    }
  }
  return CanonicalTree();
}

namespace detail {

// Containers of either tree; trees are at most kMaxDepth deep when parsed, hand-built ones are the caller's.
template <class Tree>
void write_container(Writer& w, const Tree& tree) {
  // Anything that is not an array is written as an object, so callers pass only arrays or objects.
  if (const auto* arr = tree.as_array()) {
    w.begin_array();
    for (const auto& item : *arr) write_tree_to(w, item);
    w.end_array();
    return;
  }
  w.begin_object();
  for (const auto& [k, v] : *tree.as_object()) {
    w.key(k);
    write_tree_to(w, v);
  }
  w.end_object();
}

void write_tree_to(Writer& w, const OrderedTree& tree) {
  switch (tree.type()) {
    case OrderedTree::Type::null: w.write_null(); return;
    case OrderedTree::Type::boolean: w.write_bool(*tree.as_bool()); return;
    case OrderedTree::Type::u64: w.write_u64(*tree.as_u64()); return;
    case OrderedTree::Type::i64: w.write_i64(*tree.as_i64()); return;
    case OrderedTree::Type::number: w.write_number_text(tree.as_number()->text); return;
    case OrderedTree::Type::string: w.write_string(*tree.as_string()); return;
    case OrderedTree::Type::array:
    case OrderedTree::Type::object: write_container(w, tree); return;
  }
}

void write_tree_to(Writer& w, const CanonicalTree& tree) {
  switch (tree.type()) {
    case CanonicalTree::Type::null: w.write_null(); return;
    case CanonicalTree::Type::boolean: w.write_bool(*tree.as_bool()); return;
    case CanonicalTree::Type::number: w.write_number_text(tree.as_number()->text); return;
    case CanonicalTree::Type::string: w.write_string(*tree.as_string()); return;
    case CanonicalTree::Type::array:
    case CanonicalTree::Type::object: write_container(w, tree); return;
  }
}

}  // namespace detail

Result<std::string, Error> write_tree(const OrderedTree& tree) { return to_json(tree); }

// Zeroes string values and keys in place but keeps the structure; numbers and booleans are left as
// they are.
void wipe_tree(OrderedTree& node) noexcept {
  if (auto* text = node.as_string()) {
    zeroize_secret_text(*text);
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) wipe_tree(element);
  } else if (auto* object = node.as_object()) {
    for (auto& [key, value] : *object) {
      zeroize_secret_text(key);
      wipe_tree(value);
    }
  }
}

// Wipes as wipe_tree does, then resets every node to null on the way back up, releasing containers
// after their contents.
void wipe_and_release_tree(OrderedTree& node) noexcept {
  if (auto* text = node.as_string()) {
    zeroize_secret_text(*text);
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) wipe_and_release_tree(element);
  } else if (auto* object = node.as_object()) {
    for (auto& [key, value] : *object) {
      zeroize_secret_text(key);
      wipe_and_release_tree(value);
    }
  }
  node = OrderedTree();
}

Result<std::string, Error> write_tree(const CanonicalTree& tree) { return to_json(tree); }

void Codec<OrderedTree>::write(Writer& w, const OrderedTree& value) const { detail::write_tree_to(w, value); }
void Codec<CanonicalTree>::write(Writer& w, const CanonicalTree& value) const { detail::write_tree_to(w, value); }

Result<std::string, Error> canonical_json(std::string_view text) {
  // Parsing into a CanonicalTree is what canonicalizes: keys are sorted, the last duplicate wins
  // and number text is kept.
  auto tree = parse_tree_l(text);
  if (!tree) return fail(std::move(tree).error());
  Writer w(text.size());
  detail::write_tree_to(w, *tree);
  return std::move(w).finish();
}

// The ordered tree is converted first, so its binary integers come out as decimal text under
// sorted keys.
Result<std::string, Error> canonical_json(const OrderedTree& tree) { return write_tree(to_tree_l(tree)); }

}  // namespace brenvia::json
