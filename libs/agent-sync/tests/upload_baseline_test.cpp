// The content hash, the change test, the choice of day-old confirmations to refresh and the record order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-json/tree.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/upload_baseline.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::sync {
namespace {

// The parse result is unwrapped directly, so each literal here must parse.
json::CanonicalTree parse(std::string_view text) { return json::parse_tree_l(text).value(); }

// The identity hashes the canonical text after dropping the top-level syncRound, snapshotId and
// snapshotAt. Key order is ignored, but number text matters (12.50 differs from 12.5).
TEST(UploadBaselineIdentity, RunMembersAtTheTopDoNotCountNestedOnesDo) {
  const std::string plain = upload_baseline_identity(parse(R"({"a":"12.50","n":12.50})"));
  EXPECT_EQ(upload_baseline_identity(parse(R"({"syncRound":7,"n":12.50,"snapshotId":"x","a":"12.50","snapshotAt":"t"})")),
            plain);
  EXPECT_EQ(upload_baseline_identity(parse(R"({"n":12.50,"a":"12.50"})")), plain);
  EXPECT_NE(upload_baseline_identity(parse(R"({"a":"12.50","n":12.5})")), plain);
  EXPECT_NE(upload_baseline_identity(parse(R"({"a":"12.50","n":12.50,"x":{"syncRound":1}})")),
            upload_baseline_identity(parse(R"({"a":"12.50","n":12.50,"x":{"syncRound":2}})")));
  // Golden value: the canonical text is {"a":"12.50","n":12.50}.
  EXPECT_EQ(plain, sha256_hex(std::string_view(R"({"a":"12.50","n":12.50})")).value());
  // A string is hashed as its JSON text, quotes included.
  EXPECT_EQ(upload_baseline_identity(json::CanonicalTree(std::string("abc"))),
            sha256_hex(std::string_view("\"abc\"")).value());
  for (char c : plain) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(plain.size(), 64u);
}

TEST(UploadBaselineIdentity, EscapesOnlyWhatJsonNeeds) {
  const std::string text = "{\"k\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u007f药\"}";
  EXPECT_EQ(upload_baseline_identity(parse(text)),
            sha256_hex(std::string_view("{\"k\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f药\"}")).value());
}

// The result is true only when the key is present and its stored hash matches byte for byte; a
// change of letter case counts as a difference.
TEST(UploadBaseline, UnchangedNeedsTheExactHash) {
  UploadBaselineMap map;
  EXPECT_FALSE(baseline_unchanged(map, "G1", std::string(64, 'a')));
  map["G1"] = {std::string(64, 'a'), 5};
  EXPECT_TRUE(baseline_unchanged(map, "G1", std::string(64, 'a')));
  EXPECT_FALSE(baseline_unchanged(map, "G1", std::string(64, 'A')));
  EXPECT_FALSE(baseline_unchanged(map, "G2", std::string(64, 'a')));
}

TEST(UploadBaseline, StaleReportingKeysOldestFirstAtMostTheLimit) {
  UploadBaselineMap map;
  std::vector<KeyChange> keys;
  for (int i = 0; i < 600; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    // Key k(1000+i) gets time 1000 − i/2. So k1000 and k1001 are newest at 1000, and k1598 and
    // k1599 are oldest at 701.
    map[key] = {std::string(64, 'a'), 1000 - i / 2};  // pairs share a time: ties go by key
    keys.push_back({key, true});
  }
  map["changed"] = {std::string(64, 'a'), 0};
  keys.push_back({"changed", false});
  // At 200000 the cutoff is 113600, so all 600 keys qualify by age. The entry flagged false is
  // never chosen, even though its time of 0 is the oldest.
  const auto chosen = select_stale_reporting_keys(keys, map, 200000);
  // Of the 600 eligible keys, 500 are taken, so the 100 newest (i < 100, times 1000 to 951) are
  // left out.
  EXPECT_EQ(chosen.size(), 500u);
  EXPECT_FALSE(chosen.contains("changed"));
  EXPECT_TRUE(chosen.contains("k1599"));   // oldest
  EXPECT_FALSE(chosen.contains("k1000"));  // newest
  EXPECT_TRUE(chosen.contains("k1100"));   // time 950: the last pair taken
  EXPECT_TRUE(chosen.contains("k1101"));
  EXPECT_FALSE(chosen.contains("k1099"));  // time 951
  // Equal times go by key bytes, a prefix first.
  const UploadBaselineMap tied{{"ab", {std::string(64, 'a'), 1}}, {"a", {std::string(64, 'a'), 1}}};
  const std::vector<KeyChange> both{{"ab", true}, {"a", true}};
  // With a limit of 1 and equal times, "a" sorts before "ab" and is the one taken.
  EXPECT_EQ(select_stale_reporting_keys(both, tied, 200000, 1), (std::unordered_set<std::string>{"a"}));
}

TEST(UploadBaseline, StaleBoundaryIsExactlyOneDay) {
  // The cutoff is 200000 − 86400 = 113600. A time exactly at the cutoff is stale, and one second
  // later is not.
  UploadBaselineMap map{{"old", {std::string(64, 'a'), 113600}}, {"new", {std::string(64, 'a'), 113601}}};
  const std::vector<KeyChange> keys{{"old", true}, {"new", true}};
  const auto chosen = select_stale_reporting_keys(keys, map, 200000);
  EXPECT_TRUE(chosen.contains("old"));
  EXPECT_FALSE(chosen.contains("new"));
  // Near the smallest time the cutoff saturates instead of wrapping.
  EXPECT_TRUE(select_stale_reporting_keys(keys, map, std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(UploadBaseline, ProductCodeCountsByItsOldestConfirmation) {
  const std::int64_t now = 2'000'000;
  UploadBaselineMap info{{"G1", {std::string(64, 'a'), now - 10 * 86400}}};
  UploadBaselineMap stock{{"G1", {std::string(64, 'a'), now - 3600}}, {"G2", {std::string(64, 'a'), now - 3600}}};
  const std::vector<std::string> codes{"G1", "G2", "G3"};
  const UploadBaselineMap* maps[] = {&info, &stock};
  // A code counts by its oldest confirmation across all maps. G1 is ten days old in info, G2 is
  // only an hour old, and G3, absent from both maps, is not chosen.
  const auto chosen = select_stale_product_keys(codes, maps, now);
  EXPECT_EQ(chosen, (std::unordered_set<std::string>{"G1"}));
}

TEST(UploadBaseline, RowKeepsTimeNonNegative) {
  const auto row = make_baseline_row("ProductInfo", "G1", parse(R"({"x":1})"), -5);
  // A negative confirmation time is stored as 0.
  EXPECT_EQ(row.confirmed_at_unix, 0);
  EXPECT_EQ(row.content_hash, upload_baseline_identity(parse(R"({"x":1})")));
  // For Inventory, each input id becomes "current", one per input; for Sales, the ids are kept.
  EXPECT_EQ((std::vector<std::string>{"current", "current"}),
            reporting_baseline_keys(std::vector<std::string>{"s1", "s2"}, ReportingRecordKind::Inventory));
  EXPECT_EQ((std::vector<std::string>{"s1"}),
            reporting_baseline_keys(std::vector<std::string>{"s1"}, ReportingRecordKind::Sales));
}

TEST(UploadBaseline, SortPutsRecordsWithoutATextIdFirst) {
  std::vector<json::CanonicalTree> records{parse(R"({"sourceRecordId":"b"})"), parse(R"({"x":1})"),
                                           parse(R"({"sourceRecordId":"a"})"), parse(R"({"sourceRecordId":7})"),
                                           parse(R"({"sourceRecordId":"ab"})")};
  // Records lacking a string sourceRecordId come first, here in their input order. String ids
  // follow by bytes, with a prefix before its longer forms.
  sort_reporting_records(records);
  std::vector<std::string> order;
  for (const auto& record : records) order.push_back(json::write_tree(record).value());
  EXPECT_EQ(order, (std::vector<std::string>{R"({"x":1})", R"({"sourceRecordId":7})", R"({"sourceRecordId":"a"})",
                                             R"({"sourceRecordId":"ab"})", R"({"sourceRecordId":"b"})"}));
}

TEST(UploadBaseline, LoadsFromTheLocalStore) {
  auto folder = *test_peers::TempFolder::make("brenvia-baseline");
  // The store is a real SQLite file in a temporary folder, so rows pass through upsert and load.
  auto store = storage::LocalStore::open(folder.path() / "store.sqlite3");
  ASSERT_TRUE(store);
  storage::LocalSyncStore sync_store(**store);
  const storage::UploadBaselineEntry rows[] = {{"ProductInfo", "G1", std::string(64, 'b'), 42}};
  ASSERT_TRUE(sync_store.upsert_baseline("src", rows));
  auto map = load_upload_baselines(sync_store, "src", "ProductInfo");
  ASSERT_TRUE(map);
  EXPECT_TRUE(baseline_unchanged(*map, "G1", std::string(64, 'b')));
  EXPECT_EQ(map->at("G1").confirmed_at_unix, 42);
  // Loading filters by source and kind, so another kind under the same source gives an empty map.
  EXPECT_TRUE(load_upload_baselines(sync_store, "src", "ProductPrice")->empty());
}

}  // namespace
}  // namespace brenvia::sync
