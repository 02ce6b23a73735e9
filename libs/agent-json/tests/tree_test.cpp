// The buffered trees and the canonical form.
#include <gtest/gtest.h>

#include <string>

#include "agent-json/json.hpp"

namespace brenvia::json {
namespace {

// parse_tree_k stores objects as ordered member lists, so the repeated "b" stays as two members
// and the size is 4. An integer that fits is reached through as_u64 when non-negative or as_i64
// when negative. "1.0", "-0" and 18446744073709551616 (2^64, one past the u64 maximum) are kept as
// their written number text.
TEST(OrderedTree, KeepsRepeatedKeysInOrderAndTypesIntegers) {
  auto tree = parse_tree_k(R"({"b":1,"a":-2,"b":null,"n":[1.0,-0,18446744073709551616,"s",true]})");
  ASSERT_TRUE(tree) << tree.error().message();
  const auto* obj = tree->as_object();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 4u);
  EXPECT_EQ((*obj)[0].first, "b");
  EXPECT_EQ(*(*obj)[0].second.as_u64(), 1u);
  EXPECT_EQ(*(*obj)[1].second.as_i64(), -2);
  EXPECT_EQ((*obj)[2].first, "b");
  EXPECT_TRUE((*obj)[2].second.is_null());
  const auto& n = *(*obj)[3].second.as_array();
  EXPECT_EQ(n[0].as_number()->text, "1.0");
  EXPECT_EQ(n[1].as_number()->text, "-0");
  EXPECT_EQ(n[2].as_number()->text, "18446744073709551616");
  EXPECT_EQ(*n[3].as_string(), "s");
  EXPECT_TRUE(*n[4].as_bool());
  // Written back in stored order, repeated keys included.
  EXPECT_EQ(*write_tree(*tree), R"({"b":1,"a":-2,"b":null,"n":[1.0,-0,18446744073709551616,"s",true]})");
}

// wipe_tree empties every string and every key in place but keeps the members, arrays and numbers,
// so the object still has three members and 7 still reads as 7.
TEST(OrderedTree, WipeEmptiesEveryTextAndKeyAndKeepsTheShape) {
  auto tree = parse_tree_k(R"({"secret":"tok\/en","list":["a",{"k":"v"}],"n":7})");
  ASSERT_TRUE(tree);
  wipe_tree(*tree);
  const auto& members = *tree->as_object();
  ASSERT_EQ(members.size(), 3u);
  for (const auto& [key, value] : members) EXPECT_TRUE(key.empty());
  EXPECT_EQ(*members[0].second.as_string(), "");
  EXPECT_EQ(*(*members[1].second.as_array())[0].as_string(), "");
  EXPECT_EQ(*(*(*members[1].second.as_array())[1].as_object())[0].second.as_string(), "");
  EXPECT_EQ(*members[2].second.as_u64(), 7u);

  // wipe_and_release_tree goes further than wipe_tree: besides wiping, it leaves the root itself
  // as null.
  auto held = parse_tree_k(R"({"secret":"tok\/en","list":["a",{"k":"v"}]})");
  ASSERT_TRUE(held);
  wipe_and_release_tree(*held);
  EXPECT_TRUE(held->is_null());
}

// parse_tree_l keeps one member per key, and the later "b" replaces the earlier one. It sorts
// members so "a" comes first and keeps number text unnormalised ("2.50", "-0"). find returns
// nullptr for a key that is absent.
TEST(CanonicalTree, LaterDuplicateWinsMembersSortedNumbersAsText) {
  auto tree = parse_tree_l(R"({"b":1,"a":2.50,"b":{"y":1,"x":2},"c":-0})");
  ASSERT_TRUE(tree);
  const auto* obj = tree->as_object();
  ASSERT_EQ(obj->size(), 3u);
  EXPECT_EQ((*obj)[0].first, "a");
  EXPECT_EQ(tree->find("a")->as_number()->text, "2.50");
  // The object that won for "b" is sorted as well, so "x" now comes before "y".
  EXPECT_EQ(tree->find("b")->as_object()->front().first, "x");
  EXPECT_EQ(tree->find("c")->as_number()->text, "-0");
  EXPECT_EQ(tree->find("d"), nullptr);
}

// Each case is checked three ways: canonical_json on the input text; canonical_json on its own
// output, which must not change; and canonical_json on a parse_tree_k tree of the input, which
// must give the same text.
TEST(Canonical, SortsByUnsignedKeyBytesAtEveryDepthLastDuplicateWins) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2.50})", R"({"a":2.50,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":{"z":0},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}]})"},
      {"{\"\xc3\xa9\":1,\"aa\":2,\"a\":3,\"B\":4,\"\":5}", "{\"\":5,\"B\":4,\"a\":3,\"aa\":2,\"\xc3\xa9\":1}"},
      {" [ 1E2 , -0 , 1.50 , 12345678901234567890123 ] ", "[1E2,-0,1.50,12345678901234567890123]"},
      {R"({"k":"\u002f\u001B\u00e9\t"})", "{\"k\":\"/\\u001b\xc3\xa9\\t\"}"},
      {R"({"\u0062":1,"a":{"y":[true,false,null],"x":{}}})", R"({"a":{"x":{},"y":[true,false,null]},"b":1})"},
      {R"("s")", R"("s")"},
  };
  for (const auto& c : cases) {
    auto out = canonical_json(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.in;
    EXPECT_EQ(*canonical_json(*out), *out) << "not idempotent: " << c.in;
    auto k = parse_tree_k(c.in);
    ASSERT_TRUE(k);
    EXPECT_EQ(*canonical_json(*k), c.out) << c.in;
  }
}

// Each of these inputs fails: empty text, text after the value, a lone high surrogate, a leading
// byte-order mark, a trailing comma and a leading zero.
TEST(Canonical, RefusesWhatTheReaderRefuses) {
  for (std::string_view bad : {"", "{\"a\":1} x", "{\"a\":\"\\ud800\"}", "\xef\xbb\xbf{}", "[1,]", "{\"a\":01}"}) {
    EXPECT_FALSE(canonical_json(bad)) << bad;
  }
}

// to_tree_l applies the canonical rules to an ordered tree: the later "a" wins with "y", and the
// members come out sorted.
TEST(TreeConversion, FreeValueFromBufferedValue) {
  auto k = parse_tree_k(R"({"z":[1,-1,1.5],"a":"x","a":"y"})");
  ASSERT_TRUE(k);
  const CanonicalTree l = to_tree_l(*k);
  EXPECT_EQ(*write_tree(l), R"({"a":"y","z":[1,-1,1.5]})");
}

}  // namespace
}  // namespace brenvia::json
