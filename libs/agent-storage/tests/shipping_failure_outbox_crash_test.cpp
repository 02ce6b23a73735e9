// An outbox writer killed at an arbitrary moment leaves whole rows only: every stored payload reads back and
// matches its hash, and no committed insert is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agent-core/crypto.hpp"
#include "agent-storage/shipping_failure_outbox.hpp"
#include "peers/crash_child.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

constexpr const char* kDevice = "device-crash";

ShippingClientFailureRequestV1 payload(std::int64_t n) {
  ShippingClientFailureRequestV1 p;
  p.event_id = sha256_hex(std::to_string(n)).value();
  p.run_id = "01HZX3Y8K6Q9T2VB7N4M5P0RSA";
  p.bridge_session_id = "session-" + std::to_string(n);
  p.stage = ShippingClientFailureStageV1::LABEL_DOWNLOAD;
  p.error_code = "LABEL_DOWNLOAD_FAILED";
  return p;
}

void insert_forever(const std::filesystem::path& file, auto report) {
  auto store = LocalStore::open(file);
  if (!store) ::_exit(2);
  for (std::int64_t n = 0;; ++n) {
    auto stored = insert_shipping_failure(**store, kDevice, "01HZX3Y8K6Q9T2VB7N4M5P0RSW", payload(n));
    if (!stored || !*stored) ::_exit(2);
    report(n + 1);
  }
}

TEST(ShippingFailureOutboxCrash, KilledWriterLeavesWholeRows) {
  for (int delay_ms : {250, 500}) {
    testing::TempFolder folder;
    const auto file = folder.path() / "diagnostics.sqlite3";
    const std::int64_t reported = test_peers::run_killed_child([&](auto report) { insert_forever(file, report); },
                                                            std::chrono::milliseconds(delay_ms));

    auto store = LocalStore::open(file);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(testing::query_text(**store, "PRAGMA integrity_check"), "ok");
    const std::int64_t rows = testing::query_int(**store, "SELECT count(*) FROM shipping_failure_outbox");
    EXPECT_TRUE(rows == reported || rows == reported + 1) << rows << " rows, " << reported << " reported";
    // Every row is whole: its payload reads back as the one written for its event, under the right hash.
    std::int64_t checked = 0;
    auto read = with_store(**store, [&](Connection& db) -> StorageResult<void> {
      auto s = Statement::prepare(db, "SELECT rowid, payload_json, payload_sha256 FROM shipping_failure_outbox");
      if (!s) return fail(s.error());
      for (;;) {
        auto more = s->step();
        if (!more) return fail(more.error());
        if (!*more) return {};
        const std::int64_t n = *s->column_int64(0) - 1;
        const std::string text = *s->column_text(1);
        EXPECT_EQ(read_shipping_failure_request(text).value(), payload(n));
        EXPECT_EQ(*s->column_text(2), sha256_hex(text).value());
        ++checked;
      }
    });
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(checked, rows);

    // The fetch hands out the due rows and finds none to close.
    auto due = claim_due_shipping_failures(**store, kDevice, 0, 100);
    ASSERT_TRUE(due) << due.error().display();
    EXPECT_EQ(static_cast<std::int64_t>(due->size()), std::min<std::int64_t>(rows, 100));
    EXPECT_EQ(testing::query_int(**store, "SELECT count(*) FROM shipping_failure_outbox WHERE state = 1"), 0);
  }
}

}  // namespace
}  // namespace brenvia::storage
