/*
 * Implements Source, a pull reader that hands out one JSON value at a time, either from raw text
 * or from an already built tree of either kind. The constructor sets path_, and path_ decides how
 * each call works. On the text path pos_ walks the input through the lexer, and depth_ counts the
 * containers that are open. On the tree paths next_ points at the pending node and frames_ stacks
 * the open containers with their next index. Typed reads confirm the type through peek(), consume
 * the value and clear next_ on trees. Containers are read with begin_object/next_key or
 * begin_array/next_element, looping until false.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "agent-core/secret.hpp"
#include "agent-json/reader.hpp"
#include "describe.hpp"
#include "lexer.hpp"
#include "tree_parse.hpp"

namespace brenvia::json {
namespace {

// Whether a JSON number literal is at least 1 in magnitude: the power of ten of its first significant digit
// (from its place around the point) plus its exponent is not negative. An exponent is capped far beyond
// any that could matter, so a long one cannot overflow.
bool at_least_one(std::string_view literal) noexcept {
  // A leading minus is skipped, since the sign does not change the magnitude test.
  std::size_t at = literal.empty() || literal.front() != '-' ? 0 : 1;
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::int64_t power = 0;
  bool significant = false;
  // Once the first nonzero integer digit is seen, each further digit raises the place by one. For
  // example, "120" gives power 2 and "007" gives power 0.
  for (; at < literal.size() && literal[at] >= '0' && literal[at] <= '9'; ++at) {
    if (significant) ++power;
    else if (literal[at] != '0') significant = true;
  }
  if (at < literal.size() && literal[at] == '.') {
    // Fraction digits lower the place only up to and including the first nonzero one. For example,
    // "0.005" gives power -3, so "0.005e3" gives -3 + 3 = 0 and counts as at least one.
    for (++at; at < literal.size() && literal[at] >= '0' && literal[at] <= '9'; ++at) {
      if (significant) continue;
      --power;
      if (literal[at] != '0') significant = true;
    }
  }
  // Literals with no nonzero digit, such as "0.0e999", are zero and so below one.
  if (!significant) return false;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (at < literal.size() && (literal[at] == 'e' || literal[at] == 'E')) {
    ++at;
    if (at < literal.size() && (literal[at] == '+' || literal[at] == '-')) negative_exponent = literal[at++] == '-';
    for (; at < literal.size() && literal[at] >= '0' && literal[at] <= '9'; ++at) {
      // Once exponent reaches kCap it stays there, and one step computes at most kCap*10+9, far
      // inside int64.
      exponent = std::min(kCap, exponent * 10 + (literal[at] - '0'));
    }
  }
  // For example, "1e400" gives 0 + 400, which is at least one, and "1e-400" gives -400, which is
  // not.
  return power + (negative_exponent ? -exponent : exponent) >= 0;
}

// The u64, i64 and text number nodes all look like a single number type to reader callers.
ValueType type_of(const OrderedTree& node) {
  switch (node.type()) {
    case OrderedTree::Type::null: return ValueType::null;
    case OrderedTree::Type::boolean: return ValueType::boolean;
    case OrderedTree::Type::u64:
    case OrderedTree::Type::i64:
    case OrderedTree::Type::number: return ValueType::number;
    case OrderedTree::Type::string: return ValueType::string;
    case OrderedTree::Type::array: return ValueType::array;
    case OrderedTree::Type::object: return ValueType::object;
  }
  // Reached only for a type value outside the listed enumerators.
  return ValueType::null;
}

ValueType type_of(const CanonicalTree& node) {
  switch (node.type()) {
    case CanonicalTree::Type::null: return ValueType::null;
    case CanonicalTree::Type::boolean: return ValueType::boolean;
    case CanonicalTree::Type::number: return ValueType::number;
    case CanonicalTree::Type::string: return ValueType::string;
    case CanonicalTree::Type::array: return ValueType::array;
    case CanonicalTree::Type::object: return ValueType::object;
  }
  return ValueType::null;
}

// A number text from a free value: integer literals are classified like those read from text.
void classify_text(std::string_view text, Number& out) {
  // Any '.', 'e' or 'E' keeps the text as a non-integer. Otherwise classify_integer decides: "-5"
  // becomes i64 -5, while "-0" or a 25-digit integer stays other.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    detail::classify_integer(text, out);
  } else {
    out.cls = Number::Class::other;
    out.text = text;
  }
}

// Rebuilds an ordered tree from a canonical one recursively. Number text that classifies as u64 or
// i64 becomes a binary integer node, and anything else keeps its text. Object members come out in
// the canonical tree's stored key order.
OrderedTree to_tree_k(const CanonicalTree& tree) {
  switch (tree.type()) {
    case CanonicalTree::Type::null: return OrderedTree();
    case CanonicalTree::Type::boolean: return OrderedTree(*tree.as_bool());
    case CanonicalTree::Type::number: {
      Number n;
      classify_text(tree.as_number()->text, n);
      if (n.cls == Number::Class::u64) return OrderedTree(n.u);
      if (n.cls == Number::Class::i64) return OrderedTree(n.i);
      return OrderedTree(*tree.as_number());
    }
    case CanonicalTree::Type::string: return OrderedTree(*tree.as_string());
    case CanonicalTree::Type::array: {
      OrderedTree::Array arr;
      for (const auto& item : *tree.as_array()) arr.push_back(to_tree_k(item));
      return OrderedTree(std::move(arr));
    }
    case CanonicalTree::Type::object: {
      OrderedTree::Object obj;
      for (const auto& [k, v] : *tree.as_object()) obj.emplace_back(k, to_tree_k(v));
      return OrderedTree(std::move(obj));
    }
  }
  return OrderedTree();
}

// Returned on tree paths when next_ is null, because the pending value was already consumed or no
// entry has been stepped to.
const Error kNoValue = Error::custom("no value to read here");

template <class Tree>
Tree converted(const OrderedTree& tree) {
  if constexpr (std::is_same_v<Tree, OrderedTree>) return tree;
  else return to_tree_l(tree);
}
template <class Tree>
Tree converted(const CanonicalTree& tree) {
  if constexpr (std::is_same_v<Tree, CanonicalTree>) return tree;
  else return to_tree_k(tree);
}

// The type of value each first byte starts (a table: no branch to mispredict per value).
constexpr std::uint8_t kNoValueStart = 0xFF;
// Bytes that are not listed map to kNoValueStart, so peek() reports expected_value for them. Only
// the first byte is looked at: "tx" still maps to boolean, and the literal scan then fails.
constexpr std::array<std::uint8_t, 256> kStartType = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNoValueStart);
  t['{'] = static_cast<std::uint8_t>(ValueType::object);
  t['['] = static_cast<std::uint8_t>(ValueType::array);
  t['"'] = static_cast<std::uint8_t>(ValueType::string);
  t['t'] = t['f'] = static_cast<std::uint8_t>(ValueType::boolean);
  t['n'] = static_cast<std::uint8_t>(ValueType::null);
  t['-'] = static_cast<std::uint8_t>(ValueType::number);
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(ValueType::number);
  return t;
}();

}  // namespace

// The parts of the pull reader that are the same for both tree types.
struct SourceAccess {
  // On a tree path the pending node is copied or converted and next_ is cleared. On text, one
  // whole value is parsed starting from depth_, so the nesting limit counts the containers already
  // opened around it, and pos_ ends just after the value.
  template <class Tree>
  static Result<Tree, Error> read_tree(Source& src) {
    if (src.path_ != ReadPath::text) {
      if (src.next_ == nullptr) return fail(kNoValue);
      Tree out = src.path_ == ReadPath::value ? converted<Tree>(*static_cast<const CanonicalTree*>(src.next_))
                                          : converted<Tree>(*static_cast<const OrderedTree*>(src.next_));
      src.next_ = nullptr;
      return out;
    }
    Tree out;
    detail::ParseFailure failure;
    if (!detail::parse_value(src.pos_, src.end_, src.depth_, out, failure)) {
      // pos_ stays where the parser stopped, so at_here places the error at the failing byte.
      return fail(src.at_here(failure.nesting ? Error::nesting_limit() : Error::syntax_error(failure.syntax)));
    }
    return out;
  }

  // Opens the object or array that stands next, taking one nesting level (counted only on the text path;
  // trees were limited when they were parsed).
  static Result<void, Error> open(Source& src, ValueType wanted, std::string_view expected) {
    auto type = src.peek();
    if (!type) return fail(std::move(type).error());
    if (*type != wanted) return fail(src.unexpected(expected));
    // Tree path: the container node becomes a frame at index 0, and next_ stays null until
    // next_key or next_element points it at an entry.
    if (src.path_ != ReadPath::text) {
      src.frames_.push_back(Source::TreeFrame{src.next_, 0});
      src.next_ = nullptr;
      ++src.depth_;
      return {};
    }
    // The limit is checked before the opener is consumed, so the error points at that opener.
    if (src.depth_ >= kMaxDepth) return fail(src.at_here(Error::nesting_limit()));
    ++src.depth_;
    ++src.pos_;
    // Tells next_text_entry that no comma is due before the first entry.
    src.first_ = true;
    return {};
  }

  // Text path: moves to the next entry of the open container (after its comma); false when the closer
  // was taken.
  static Result<bool, Error> next_text_entry(Source& src, char closer, SyntaxError expected) {
    lex::skip_ws(src.pos_, src.end_);
    if (src.pos_ == src.end_) return fail(src.at_here(Error::syntax_error(SyntaxError::end_of_input)));
    // Taking the closer gives back the nesting level that open() took.
    if (*src.pos_ == closer) {
      ++src.pos_;
      --src.depth_;
      // One first_ flag serves every level. A closed inner container was itself an entry of the
      // outer one, so the outer one now needs a comma before its next entry.
      src.first_ = false;
      return false;
    }
    // For example, in "[1,]" the second call takes the comma, finds ']' right after it and reports
    // trailing_comma.
    if (!src.first_) {
      if (*src.pos_ != ',') return fail(src.at_here(Error::syntax_error(expected)));
      ++src.pos_;
      lex::skip_ws(src.pos_, src.end_);
      if (src.pos_ == src.end_) return fail(src.at_here(Error::syntax_error(SyntaxError::end_of_input)));
      if (*src.pos_ == closer) return fail(src.at_here(Error::syntax_error(SyntaxError::trailing_comma)));
    }
    src.first_ = false;
    return true;
  }

  // The next member (or element) of the open tree container; false at its end.
  template <class Tree>
  static bool next_member(Source::TreeFrame& frame, std::string_view& key, const void*& next) {
    // frame.index walks the entries in stored order. key and next point into the tree, so they
    // last only as long as the tree does.
    const auto& obj = *static_cast<const Tree*>(frame.node)->as_object();
    if (frame.index >= obj.size()) return false;
    key = obj[frame.index].first;
    next = &obj[frame.index].second;
    ++frame.index;
    return true;
  }
  template <class Tree>
  static bool next_item(Source::TreeFrame& frame, const void*& next) {
    const auto& arr = *static_cast<const Tree*>(frame.node)->as_array();
    if (frame.index >= arr.size()) return false;
    next = &arr[frame.index++];
    return true;
  }
};

double Number::to_double() const noexcept {
  // Integers kept in binary convert directly without reparsing their text.
  if (cls == Class::u64) return static_cast<double>(u);
  if (cls == Class::i64) return static_cast<double>(i);
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts only a full match, so any leftover byte falls through to the NaN below.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc() && ptr == end) return value;
  // Beyond the double range (from_chars rounds subnormals itself). strtod would round these too, but it reads
  // the decimal point of the process locale, which Qt sets from the environment (a comma under de_DE): the text
  // alone decides between infinity and zero.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // For example, "1e400" gives +infinity and "-1e-400" gives -0.0.
    const double magnitude = at_least_one(text) ? std::numeric_limits<double>::infinity() : 0.0;
    return text.front() == '-' ? -magnitude : magnitude;
  }
  return std::numeric_limits<double>::quiet_NaN();  // not a number literal; the reader never holds one
}

Source::Source(std::string_view text)
    : path_(ReadPath::text), begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

// Any path other than payload is stored as buffered, so a Source over an OrderedTree is never
// tagged text or value.
Source::Source(const OrderedTree& root, ReadPath path) : path_(path == ReadPath::payload ? ReadPath::payload : ReadPath::buffered), next_(&root) {}

Source::Source(const CanonicalTree& root) : path_(ReadPath::value), next_(&root) {}

// take_strings_ lets read_string move text out of the tree instead of copying it.
Source::Source(OrderedTree& root, ReadPath path, TakeStrings) : Source(root, path) { take_strings_ = true; }

Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
// scratch_ can hold decoded string text, rendered numbers or raw output, so it is wiped before it
// is freed.
Source::~Source() { zeroize_secret_text(scratch_); }

const OrderedTree* Source::peek_tree_k() const noexcept {
  return on_tree_k() ? static_cast<const OrderedTree*>(next_) : nullptr;
}

const CanonicalTree* Source::peek_tree_l() const noexcept {
  return path_ == ReadPath::value ? static_cast<const CanonicalTree*>(next_) : nullptr;
}

// Only text errors get a position, and a position that is already set is kept. Whitespace is
// skipped on a copy, so the column points at the next token while pos_ does not move.
Error Source::at_here(Error error) const {
  if (path_ != ReadPath::text || error.has_position()) return error;
  const char* at = pos_;
  lex::skip_ws(at, end_);
  detail::locate(begin_, at, error);
  return error;
}

Source::Mark Source::mark() noexcept {
  // An empty mark has a null pointer, and at_mark leaves the error unpositioned for it.
  if (path_ != ReadPath::text) return {};
  // Whitespace is consumed for real, so the mark sits on the first byte of the next value.
  lex::skip_ws(pos_, end_);
  return Mark{pos_};
}

Error Source::at_mark(Error error, Mark where) const {
  // Unlike at_here, this positions the error at the saved mark rather than at the current pos_.
  if (path_ != ReadPath::text || where.at == nullptr || error.has_position()) return error;
  detail::locate(begin_, where.at, error);
  return error;
}

Result<ValueType, Error> Source::peek() {
  if (path_ != ReadPath::text) {
    if (next_ == nullptr) return fail(kNoValue);
    return path_ == ReadPath::value ? type_of(*static_cast<const CanonicalTree*>(next_)) : type_of(*static_cast<const OrderedTree*>(next_));
  }
  // Peeking consumes nothing except leading whitespace.
  lex::skip_ws(pos_, end_);
  if (pos_ == end_) return fail(at_here(Error::syntax_error(SyntaxError::end_of_input)));
  const std::uint8_t type = kStartType[static_cast<unsigned char>(*pos_)];
  if (type == kNoValueStart) return fail(at_here(Error::syntax_error(SyntaxError::expected_value)));
  return static_cast<ValueType>(type);
}

Result<void, Error> Source::read_null() {
  auto type = peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::null) return fail(unexpected("null"));
  if (path_ != ReadPath::text) {
    next_ = nullptr;
    return {};
  }
  if (auto e = lex::scan_literal(pos_, end_, "null"); e != SyntaxError::none) {
    return fail(at_here(Error::syntax_error(e)));
  }
  return {};
}

Result<bool, Error> Source::read_bool() {
  auto type = peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::boolean) return fail(unexpected("a boolean"));
  if (path_ != ReadPath::text) {
    const bool value = path_ == ReadPath::value ? *static_cast<const CanonicalTree*>(next_)->as_bool()
                                            : *static_cast<const OrderedTree*>(next_)->as_bool();
    next_ = nullptr;
    return value;
  }
  // peek() has already confirmed that the byte is 't' or 'f'.
  const bool value = *pos_ == 't';
  if (auto e = lex::scan_literal(pos_, end_, value ? "true" : "false"); e != SyntaxError::none) {
    return fail(at_here(Error::syntax_error(e)));
  }
  return value;
}

Result<Number, Error> Source::read_number() {
  auto type = peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::number) return fail(unexpected("a number"));
  Number n;
  if (path_ == ReadPath::text) {
    lex::NumberScan scan;
    if (auto e = lex::scan_number(pos_, end_, scan); e != SyntaxError::none) {
      return fail(at_here(Error::syntax_error(e)));
    }
    if (scan.integer) {
      detail::classify_integer(scan.text, n);
    } else {
      n.cls = Number::Class::other;
      n.text = scan.text;
    }
    return n;
  }
  if (path_ == ReadPath::value) {
    classify_text(static_cast<const CanonicalTree*>(next_)->as_number()->text, n);
    next_ = nullptr;
    return n;
  }
  // Buffered tree paths: OrderedTree numbers can be u64, i64 or text.
  const auto* node = static_cast<const OrderedTree*>(next_);
  next_ = nullptr;
  if (const auto* u = node->as_u64()) {
    n.cls = Number::Class::u64;
    n.u = *u;
    // Binary integers carry no text, so the text is rendered into scratch_. n.text then points
    // there and is replaced by any later read that refills scratch_.
    scratch_ = std::to_string(*u);
    n.text = scratch_;
  } else if (const auto* i = node->as_i64()) {
    n.cls = Number::Class::i64;
    n.i = *i;
    scratch_ = std::to_string(*i);
    n.text = scratch_;
  } else {
    n.cls = Number::Class::other;
    n.text = node->as_number()->text;
  }
  return n;
}

Result<std::string_view, Error> Source::read_string_view() {
  auto type = peek();
  if (!type) return fail(std::move(type).error());
  if (*type != ValueType::string) return fail(unexpected("a string"));
  if (path_ != ReadPath::text) {
    const std::string& s = path_ == ReadPath::value ? *static_cast<const CanonicalTree*>(next_)->as_string()
                                                : *static_cast<const OrderedTree*>(next_)->as_string();
    next_ = nullptr;
    return std::string_view(s);
  }
  std::string_view out;
  // An escaped string is decoded through scratch_, so the view may point there and is only good
  // until the next read reuses scratch_.
  if (auto e = lex::read_string(pos_, end_, out, scratch_); e != SyntaxError::none) {
    return fail(at_here(Error::syntax_error(e)));
  }
  return out;
}

Result<void, Error> Source::read_string(std::string& out) {
  if (path_ == ReadPath::text) {
    // The common case straight away: a string where a string is expected.
    lex::skip_ws(pos_, end_);
    // The common case skips peek(). Anything that is not a string falls through to
    // read_string_view, which reports the type it found.
    if (pos_ != end_ && *pos_ == '"') {
      std::string_view text;
      if (auto e = lex::read_string(pos_, end_, text, scratch_); e != SyntaxError::none) {
        return fail(at_here(Error::syntax_error(e)));
      }
      out.assign(text.data(), text.size());
      return {};
    }
  }
  // The flag is set only by the constructor that took a non-const OrderedTree. That is why the
  // node can be modified here.
  if (take_strings_ && next_ != nullptr) {
    // The tree was given as changeable: the text changes hands, leaving the record's old (empty) value.
    if (std::string* held = const_cast<OrderedTree*>(static_cast<const OrderedTree*>(next_))->as_string()) {
      out.swap(*held);
      next_ = nullptr;
      return {};
    }
  }
  auto view = read_string_view();
  if (!view) return fail(std::move(view).error());
  out.assign(view->data(), view->size());
  return {};
}

Result<void, Error> Source::begin_object() { return SourceAccess::open(*this, ValueType::object, "a map"); }

Result<bool, Error> Source::next_key(std::string_view& key) {
  if (path_ != ReadPath::text) {
    // next_key without an open frame has nothing to step through.
    if (frames_.empty()) return fail(kNoValue);
    const bool more = path_ == ReadPath::value ? SourceAccess::next_member<CanonicalTree>(frames_.back(), key, next_)
                                           : SourceAccess::next_member<OrderedTree>(frames_.back(), key, next_);
    if (more) return true;
    // The last member is gone: the frame is popped and the level that open() took is given back.
    frames_.pop_back();
    next_ = nullptr;
    --depth_;
    return false;
  }
  auto more = SourceAccess::next_text_entry(*this, '}', SyntaxError::expected_comma_or_object_end);
  // A failure or the taken closer passes through unchanged.
  if (!more || !*more) return more;
  // next_text_entry already skipped whitespace and ruled out end of input, so *pos_ can be read.
  if (*pos_ != '"') return fail(at_here(Error::syntax_error(SyntaxError::key_must_be_string)));
  // key may point into scratch_, so it holds only until the next decoded string.
  if (auto e = lex::read_string(pos_, end_, key, scratch_); e != SyntaxError::none) {
    return fail(at_here(Error::syntax_error(e)));
  }
  lex::skip_ws(pos_, end_);
  if (pos_ == end_) return fail(at_here(Error::syntax_error(SyntaxError::end_of_input)));
  if (*pos_ != ':') return fail(at_here(Error::syntax_error(SyntaxError::expected_colon)));
  // pos_ now sits just after ':', and the value is left for the caller's next read.
  ++pos_;
  return true;
}

Result<void, Error> Source::begin_array() { return SourceAccess::open(*this, ValueType::array, "a sequence"); }

Result<bool, Error> Source::next_element() {
  if (path_ != ReadPath::text) {
    if (frames_.empty()) return fail(kNoValue);
    const bool more = path_ == ReadPath::value ? SourceAccess::next_item<CanonicalTree>(frames_.back(), next_)
                                           : SourceAccess::next_item<OrderedTree>(frames_.back(), next_);
    if (more) return true;
    frames_.pop_back();
    next_ = nullptr;
    --depth_;
    return false;
  }
  return SourceAccess::next_text_entry(*this, ']', SyntaxError::expected_comma_or_array_end);
}

Result<void, Error> Source::skip_value() {
  if (path_ != ReadPath::text) {
    // A tree value is skipped just by dropping the pending pointer.
    if (next_ == nullptr) return fail(kNoValue);
    next_ = nullptr;
    return {};
  }
  if (auto e = lex::skip_value(pos_, end_); e != SyntaxError::none) return fail(at_here(Error::syntax_error(e)));
  return {};
}

Result<OrderedTree, Error> Source::read_tree_k() { return SourceAccess::read_tree<OrderedTree>(*this); }

Result<CanonicalTree, Error> Source::read_tree_l() { return SourceAccess::read_tree<CanonicalTree>(*this); }

Result<std::string_view, Error> Source::read_raw() {
  if (path_ != ReadPath::text) {
    if (next_ == nullptr) return fail(kNoValue);
    // A tree node has no source text, so it is written out as JSON into scratch_ and the view
    // points there.
    auto text = path_ == ReadPath::value ? write_tree(*static_cast<const CanonicalTree*>(next_))
                                     : write_tree(*static_cast<const OrderedTree*>(next_));
    next_ = nullptr;
    if (!text) return fail(std::move(text).error());
    scratch_ = std::move(*text);
    return std::string_view(scratch_);
  }
  lex::skip_ws(pos_, end_);
  // start is taken after skipping whitespace, so the view begins at the value's first byte.
  const char* start = pos_;
  detail::ParseFailure failure;
  // check_value validates without building nodes and respects the current depth_. The view ends
  // just after the value and points into the input.
  if (!detail::check_value(pos_, end_, depth_, failure)) {
    return fail(at_here(failure.nesting ? Error::nesting_limit() : Error::syntax_error(failure.syntax)));
  }
  return std::string_view(start, static_cast<std::size_t>(pos_ - start));
}

Error Source::unexpected(std::string_view expected) {
  auto type = peek();
  // A failure to peek is returned as it is, with no type description added.
  if (!type) return std::move(type).error();
  // The position is taken before read_number below moves pos_, so it points at the offending
  // value.
  Error positioned = at_here(Error::invalid_type("", std::string(expected)));
  switch (*type) {
    case ValueType::null: positioned.found = "null"; break;
    case ValueType::boolean: {
      const bool value = path_ == ReadPath::text ? *pos_ == 't'
                         : path_ == ReadPath::value ? *static_cast<const CanonicalTree*>(next_)->as_bool()
                                                : *static_cast<const OrderedTree*>(next_)->as_bool();
      positioned.found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueType::number: {
      // Reading the number (which moves past it) is how its text reaches describe_number.
      auto n = read_number();
      if (!n) return std::move(n).error();
      positioned.found = describe_number(*n);
      break;
    }
    case ValueType::string: positioned.found = "string"; break;
    case ValueType::array: positioned.found = "sequence"; break;
    case ValueType::object: positioned.found = "map"; break;
  }
  return positioned;
}

Error Source::invalid_value(std::string_view found, std::string_view expected) const {
  return at_here(Error::invalid_value(std::string(found), std::string(expected)));
}

Result<void, Error> Source::finish() {
  // Tree paths have no text after the root to check.
  if (path_ != ReadPath::text) return {};
  lex::skip_ws(pos_, end_);
  if (pos_ != end_) return fail(at_here(Error::trailing_characters()));
  return {};
}

}  // namespace brenvia::json
