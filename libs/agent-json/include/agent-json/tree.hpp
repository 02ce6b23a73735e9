// The two buffered forms of a JSON value.
//
// OrderedTree keeps what a typed reader needs to read a value again later: objects as ordered entry lists with
// repeated keys kept (so duplicate keys are still refused), integers as u64 / i64, every other number
// (fraction, exponent, beyond both 64-bit ranges, "-0") as its text.
//
// CanonicalTree is the free-value form: an object is a map in which a repeated key replaces the earlier value,
// members are held in ascending unsigned byte order of their keys, and every number is held as its text.
// Writing a CanonicalTree compact therefore gives the canonical form.
//
// Both are parsed with the nesting limit (127 open levels) and with every string UTF-8 checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"

namespace brenvia::json {

// At most this many arrays and objects may be open at once; opening one more is a nesting error.
inline constexpr std::uint32_t kMaxDepth = 127;

// A number held as the text it was written with.
struct NumText {
  std::string text;
  friend bool operator==(const NumText&, const NumText&) = default;
};

class OrderedTree {
 public:
  enum class Type : std::uint8_t { null, boolean, u64, i64, number, string, array, object };
  using Array = std::vector<OrderedTree>;
  using Member = std::pair<std::string, OrderedTree>;
  using Object = std::vector<Member>;  // document order, repeated keys kept

  OrderedTree() = default;  // null
  explicit OrderedTree(bool value) : v_(value) {}
  explicit OrderedTree(std::uint64_t value) : v_(value) {}
  explicit OrderedTree(std::int64_t value) : v_(value) {}
  explicit OrderedTree(NumText value) : v_(std::move(value)) {}
  explicit OrderedTree(std::string value) : v_(std::move(value)) {}
  explicit OrderedTree(Array value) : v_(std::move(value)) {}
  explicit OrderedTree(Object value) : v_(std::move(value)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }

  // Each returns null when the node is of another type.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const NumText* as_number() const noexcept { return std::get_if<NumText>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  friend bool operator==(const OrderedTree&, const OrderedTree&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, NumText, std::string, Array, Object> v_;
};

class CanonicalTree {
 public:
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<CanonicalTree>;
  using Member = std::pair<std::string, CanonicalTree>;
  using Object = std::vector<Member>;  // sorted by unsigned byte order of the key, each key once

  CanonicalTree() = default;  // null
  explicit CanonicalTree(bool value) : v_(value) {}
  explicit CanonicalTree(NumText value) : v_(std::move(value)) {}
  explicit CanonicalTree(std::string value) : v_(std::move(value)) {}
  explicit CanonicalTree(Array value) : v_(std::move(value)) {}
  // Sorts the members and keeps the last of repeated keys.
  explicit CanonicalTree(Object value);

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }

  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const NumText* as_number() const noexcept { return std::get_if<NumText>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  // Members may be changed in place; keep them sorted and unique (or rebuild with CanonicalTree(Object)).
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // The member with this key (binary search), or null; also null when this is no object.
  const CanonicalTree* find(std::string_view key) const noexcept;

  friend bool operator==(const CanonicalTree&, const CanonicalTree&) = default;

 private:
  std::variant<std::monostate, bool, NumText, std::string, Array, Object> v_;
};

// Parse a whole text (one value, only space/tab/LF/CR around it) into a tree.
Result<OrderedTree, Error> parse_tree_k(std::string_view text);
Result<CanonicalTree, Error> parse_tree_l(std::string_view text);

// The free-value form of a OrderedTree: repeated keys, last wins; integers become their decimal text.
CanonicalTree to_tree_l(const OrderedTree& tree);

// Compact text of a tree: OrderedTree members in their stored order (repeated keys written again),
// CanonicalTree members sorted. Fails only for a string that is not valid UTF-8 (a tree built by hand).
Result<std::string, Error> write_tree(const OrderedTree& tree);
Result<std::string, Error> write_tree(const CanonicalTree& tree);
// Overwrites every text and key of the tree with zeros and empties them (the shape stays), for held values
// that may carry a label or a token.
void wipe_tree(OrderedTree& node) noexcept;
// The same wipe, freeing each part as soon as it is wiped (one walk while it is still in the cache); the
// tree is null afterwards. For a held value on its way out.
void wipe_and_release_tree(OrderedTree& node) noexcept;

}  // namespace brenvia::json
