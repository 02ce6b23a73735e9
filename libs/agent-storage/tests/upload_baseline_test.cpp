/*
 * Tests the upload-baseline functions. Upsert replaces rows by source, type and key, and load
 * filters by source and type. Delete and reconcile remove keys only within their own source and
 * type, and reconcile also clears the refusals of keys it does not keep. Input checks refuse the
 * whole list and name the bad field before any lock is taken or row is written. A last test drives
 * detail::BaselineWrites inside one transaction to check how refusals and confirmations interact
 * there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent-storage/upload_baseline.hpp"
#include "baseline_writes.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::hex64;
using testing::StoreTest;

// Confirmation time defaults to 10 so most cases need not state it.
UploadBaselineEntry entry(std::string type, std::string key, std::string hash, std::int64_t at = 10) {
  return UploadBaselineEntry{std::move(type), std::move(key), std::move(hash), at};
}

// Keys are sorted so the comparisons do not depend on the order load returns them in.
std::vector<std::string> keys_of(LocalStore& store, const char* source, const char* type) {
  auto loaded = load_upload_baseline(store, source, type);
  EXPECT_TRUE(loaded.has_value());
  std::vector<std::string> keys;
  for (const auto& e : *loaded) keys.push_back(e.source_key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(StoreTest, BaselineUpsertReplacesAndLoadReturnsTheAskedType) {
  std::vector<UploadBaselineEntry> first = {entry("ProductInfo", "G1", hex64('a')),
                                            entry("ProductPrice", "G1", hex64('b'))};
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", first).has_value());
  // Upserting the same source, type and key again replaces the hash and the time. The ProductPrice
  // row for G1 is untouched.
  std::vector<UploadBaselineEntry> second = {entry("ProductInfo", "G1", std::string(64, 'C'), 20)};
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", second).has_value());

  auto info = load_upload_baseline(store(), "src", "ProductInfo");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0], entry("ProductInfo", "G1", std::string(64, 'C'), 20));  // upper case stored as given
  EXPECT_EQ(load_upload_baseline(store(), "src", "ProductPrice")->size(), 1u);
  // Rows belong to their source; another source sees none of them.
  EXPECT_TRUE(load_upload_baseline(store(), "other", "ProductInfo")->empty());
}

TEST_F(StoreTest, BaselineUpsertIsAllOrNothingAndChecksBeforeTheLock) {
  // Only the third hash is bad (63 characters), yet the count stays 0, so the two valid rows are
  // not written either.
  std::vector<UploadBaselineEntry> bad = {entry("ProductInfo", "G1", hex64('a')), entry("ProductInfo", "G2", hex64('a')),
                                          entry("ProductInfo", "G3", std::string(63, 'a'))};
  auto refused = upsert_upload_baseline(store(), "src", bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field(), "content_hash");
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM upload_baseline"), 0);

  // An empty list never touches the store, even while another thread holds its lock.
  auto held = lock_store(store());
  ASSERT_TRUE(held.has_value());
  std::thread other([&] { EXPECT_TRUE(upsert_upload_baseline(store(), "src", {}).has_value()); });
  other.join();
}

TEST(UploadBaselineChecks, FieldRefusals) {
  testing::TempFolder folder;
  auto store = LocalStore::open(folder.path() / "d.sqlite3");
  ASSERT_TRUE(store.has_value());
  struct Case {
    std::string source;
    UploadBaselineEntry e;
    const char* field;
  };
  // Boundaries: a 97-character source id is refused while 96 passes; a 257-character key is
  // refused while 256 passes. Also refused are a slash in the source id, a lower-case type, a key
  // with a trailing space, a non-hex 'g' in the hash and a negative time.
  const Case cases[] = {
      {std::string(97, 's'), entry("ProductInfo", "G", hex64('a')), "source_id"},
      {"a/b", entry("ProductInfo", "G", hex64('a')), "source_id"},
      {"s", entry("productinfo", "G", hex64('a')), "object_type"},
      {"s", entry("ProductInfo", "G ", hex64('a')), "source_goods_code"},
      {"s", entry("ProductInfo", std::string(257, 'k'), hex64('a')), "source_goods_code"},
      {"s", entry("ProductInfo", "G", std::string(64, 'g')), "content_hash"},
      {"s", entry("ProductInfo", "G", hex64('a'), -1), "confirmed_at_unix"},
  };
  for (const Case& c : cases) {
    std::vector<UploadBaselineEntry> one = {c.e};
    auto refused = upsert_upload_baseline(**store, c.source, one);
    ASSERT_FALSE(refused.has_value()) << c.field;
    EXPECT_EQ(refused.error().field(), c.field);
  }
  // Time 0 is accepted, so only negative times are refused.
  std::vector<UploadBaselineEntry> edge = {entry("ErpExportResult", std::string(256, 'k'), hex64('a'), 0)};
  EXPECT_TRUE(upsert_upload_baseline(**store, std::string(96, 's'), edge).has_value());
}

TEST_F(StoreTest, BaselineDeleteAndReconcileTouchOnlyTheirSourceAndType) {
  std::vector<UploadBaselineEntry> rows;
  for (const char* key : {"A", "B", "C"}) {
    rows.push_back(entry("ErpSalesRecord", key, hex64('a')));
    rows.push_back(entry("ErpPurchaseRecord", key, hex64('a')));
  }
  ASSERT_TRUE(upsert_upload_baseline(store(), "src", rows).has_value());
  ASSERT_TRUE(upsert_upload_baseline(store(), "other", rows).has_value());

  // A key that is not stored, such as "missing", is skipped without error.
  std::vector<std::string> gone = {"A", "missing"};
  ASSERT_TRUE(delete_upload_baseline(store(), "src", "ErpSalesRecord", gone).has_value());
  EXPECT_EQ(keys_of(store(), "src", "ErpSalesRecord"), (std::vector<std::string>{"B", "C"}));

  std::vector<std::string> keep = {"C", "not-stored"};
  ASSERT_TRUE(reconcile_upload_baseline(store(), "src", "ErpSalesRecord", keep).has_value());
  EXPECT_EQ(keys_of(store(), "src", "ErpSalesRecord"), (std::vector<std::string>{"C"}));

  // An empty keep list removes every key of that source and type.
  ASSERT_TRUE(reconcile_upload_baseline(store(), "src", "ErpPurchaseRecord", {}).has_value());
  EXPECT_TRUE(keys_of(store(), "src", "ErpPurchaseRecord").empty());
  EXPECT_EQ(keys_of(store(), "other", "ErpSalesRecord").size(), 3u);
  EXPECT_EQ(keys_of(store(), "other", "ErpPurchaseRecord").size(), 3u);
}

// Reconciling keeps exactly the kept keys of the source and type, in the baseline and among the refusals, whether
// the kept keys all are goods codes (one delete over the set) or not (key by key); keys that JSON escapes or
// that look like numbers are kept as they are.
TEST_F(StoreTest, ReconcileKeepsExactlyTheKeptKeysOfBaselineAndRefusals) {
  // The key holds a quote, a backslash, non-ASCII bytes and a slash, so it changes when escaped
  // for JSON.
  const std::string odd = "Q\"\\\xc3\xa9/007";
  // The first list has only keys that pass as goods codes. The second adds " padded" and "", which
  // do not pass, and that sends reconcile down the key-by-key path. D exists only among the
  // refusals.
  const std::vector<std::vector<std::string>> keeps = {
      {"B", odd, "007", "D"},
      {"B", odd, "007", "D", " padded", ""},
  };
  for (const auto& keep : keeps) {
    testing::exec(store(), "DELETE FROM upload_baseline; DELETE FROM upload_refusal");
    std::vector<UploadBaselineEntry> rows;
    // "7" and "007" are both stored to show that number-like keys are never merged: "007" is kept
    // and "7" is dropped.
    for (const std::string& key : {std::string("A"), std::string("B"), std::string("7"), std::string("007"), odd}) {
      rows.push_back(entry("ProductInfo", key, hex64('a')));
    }
    ASSERT_TRUE(upsert_upload_baseline(store(), "src", rows).has_value());
    ASSERT_TRUE(upsert_upload_baseline(store(), "other", rows).has_value());
    // Three refusals: D and E for ProductInfo, and E for ProductPrice, which reconcile of
    // ProductInfo must leave alone.
    testing::exec(store(), "INSERT INTO upload_refusal VALUES ('src', 'ProductInfo', 'D', '" + hex64('b') +
                               "', 1), ('src', 'ProductInfo', 'E', '" + hex64('b') + "', 1), ('src', 'ProductPrice', "
                               "'E', '" + hex64('b') + "', 1)");

    ASSERT_TRUE(reconcile_upload_baseline(store(), "src", "ProductInfo", keep).has_value());
    // A and 7 leave the baseline. D's refusal stays because D is kept, ProductInfo/E is cleared,
    // and the "other" source keeps all five keys.
    EXPECT_EQ(keys_of(store(), "src", "ProductInfo"), (std::vector<std::string>{"007", "B", odd})) << keep.size();
    EXPECT_EQ(testing::query_text(store(), "SELECT group_concat(object_type || '/' || source_key, ' ') FROM (SELECT * "
                                           "FROM upload_refusal ORDER BY object_type, source_key)"),
              "ProductInfo/D ProductPrice/E")
        << keep.size();
    EXPECT_EQ(keys_of(store(), "other", "ProductInfo").size(), 5u);
  }
}

// One transaction's writes: a confirmation after a refusal written in the same transaction still forgets it,
// though an earlier confirmation found no refusal to forget.
TEST_F(StoreTest, BaselineWritesForgetARefusalWrittenEarlierInTheSameTransaction) {
  // Traced in one immediate transaction: G1 is confirmed with no refusal to forget, then G2 and G3
  // are refused. Confirming G2 drops the refusal written just before it, and forget removes G3's,
  // which leaves no refusals and the baseline G1 and G2.
  auto done = with_store(store(), [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      detail::BaselineWrites writes(db);
      const std::vector<UploadBaselineEntry> first = {entry("ProductInfo", "G1", hex64('a'))};
      if (auto ok = writes.upsert("src", first); !ok) return ok;
      if (auto ok = writes.refuse("src", entry("ProductInfo", "G2", hex64('b'))); !ok) return ok;
      if (auto ok = writes.refuse("src", entry("ProductInfo", "G3", hex64('b'))); !ok) return ok;
      const std::vector<UploadBaselineEntry> second = {entry("ProductInfo", "G2", hex64('c'))};
      if (auto ok = writes.upsert("src", second); !ok) return ok;
      return writes.forget("src", "ProductInfo", "G3");
    });
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(testing::query_int(store(), "SELECT COUNT(*) FROM upload_refusal"), 0);
  EXPECT_EQ(keys_of(store(), "src", "ProductInfo"), (std::vector<std::string>{"G1", "G2"}));
}

}  // namespace
}  // namespace brenvia::storage
