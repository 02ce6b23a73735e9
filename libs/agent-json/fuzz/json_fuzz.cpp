// Feeds arbitrary bytes to every reading path of the JSON core and checks the invariants that must hold
// whatever the input: nothing crashes; what reads as a tree is written and reads back equal; the
// canonical form is stable; the skipper accepts whatever the tree parser accepts; records and unions
// that read are written and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent-json/json.hpp"
#include "test_records.hpp"
#include "peers/fuzz_target.hpp"

namespace {

namespace json = brenvia::json;

using brenvia::fuzzing::check;

template <class T>
void round_trip_text(std::string_view text) {
  auto value = json::from_json<T>(text);
  if (!value) return;
  auto written = json::to_json(*value);
  check(written.has_value(), "a value read from text is written");
  auto again = json::from_json<T>(*written);
  check(again.has_value(), "a written value reads back");
  check(*again == *value, "a written value reads back equal");
}

template <class T>
void read_tree_paths(const json::OrderedTree& tree, const json::CanonicalTree& free_value) {
  (void)json::from_tree<T>(tree, json::ReadPath::buffered);
  (void)json::from_tree<T>(tree, json::ReadPath::payload);
  (void)json::from_tree<T>(free_value);
}

}  // namespace

// Plain scheduling: entropic bookkeeping dominates short runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return brenvia::fuzzing::plain_scheduling(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Skipping is the most lenient reading: it must accept every text the tree parser accepts.
  json::Source skipper(text);
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();

  auto tree = json::parse_tree_k(text);
  auto free_value = json::parse_tree_l(text);
  check(tree.has_value() == free_value.has_value(), "both trees accept the same texts");
  if (tree) {
    check(skipped, "the skipper accepts what the tree parser accepts");
    auto written = json::write_tree(*tree);
    check(written.has_value(), "a parsed tree is written");
    auto again = json::parse_tree_k(*written);
    check(again.has_value() && *again == *tree, "a written tree reads back equal");

    auto canonical = json::canonical_json(text);
    check(canonical.has_value(), "a parsed text has a canonical form");
    auto twice = json::canonical_json(*canonical);
    check(twice.has_value() && *twice == *canonical, "the canonical form is stable");
    check(*json::canonical_json(*tree) == *canonical, "canonical form from either tree");
    check(*json::write_tree(*free_value) == *canonical, "the free value writes canonically");

    read_tree_paths<json::testing::Envelope>(*tree, *free_value);
    read_tree_paths<json::testing::Status>(*tree, *free_value);
    read_tree_paths<json::testing::PipeResult>(*tree, *free_value);
    read_tree_paths<json::testing::ShipRequest>(*tree, *free_value);
    read_tree_paths<json::testing::Payload>(*tree, *free_value);
    read_tree_paths<json::testing::PreviewSource>(*tree, *free_value);
  } else {
    check(!json::canonical_json(text).has_value(), "no canonical form without a tree");
  }

  round_trip_text<json::testing::Envelope>(text);
  round_trip_text<json::testing::Status>(text);
  round_trip_text<json::testing::PipeResult>(text);
  round_trip_text<json::testing::ShipRequest>(text);
  round_trip_text<json::testing::Payload>(text);
  round_trip_text<json::testing::PreviewSource>(text);
  return 0;
}
