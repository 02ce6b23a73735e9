/*
 * Tests the shipping-failure outbox: how a ShippingClientFailureRequestV1 is written to JSON and
 * read back, the field rules of that request, and the store calls that insert, claim, retry,
 * delete, abandon and look up rows. The fixture wraps the store calls with a default device and
 * shipment, and it reads columns the API does not return straight from the shipping_failure_outbox
 * table. Several tests rewrite rows with raw SQL first, to fix the order of creation times, push a
 * count near its limit or corrupt a stored payload. They then check how the claim and settle calls
 * deal with those rows.
 */
#include "agent-storage/shipping_failure_outbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent-core/crypto.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;
using Stage = ShippingClientFailureStageV1;

// A colon and a dot are accepted in a device id, while a blank is refused.
constexpr const char* kDevice = "device:01.main";
// Twenty-six characters; the argument-check test shows that one character fewer is refused.
constexpr const char* kShipment = "01HZX3Y8K6Q9T2VB7N4M5P0RSW";
constexpr const char* kRun = "01HZX3Y8K6Q9T2VB7N4M5P0RSA";

// Builds 64 copies of one character, the length of a hex SHA-256 digest. A lower-case hex digit
// gives a valid event id; event('A') is upper case and fails the event id rule.
std::string event(char c) { return std::string(64, c); }

// A request that passes every field rule, with a parcel id and a code that fits the PDF_RENDER
// stage. Tests change one field of it to probe a single rule.
ShippingClientFailureRequestV1 payload(std::string event_id = event('a')) {
  ShippingClientFailureRequestV1 p;
  p.event_id = std::move(event_id);
  p.run_id = kRun;
  p.bridge_session_id = "bridge_session-1";
  p.parcel_unique_id = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  p.stage = Stage::PDF_RENDER;
  p.error_code = "LABEL_TEXT_OVERFLOW";
  return p;
}

class ShippingFailureOutboxTest : public StoreTest {
 protected:
  StorageResult<bool> insert(const ShippingClientFailureRequestV1& p, std::string_view shipment = kShipment,
                             std::string_view device = kDevice) {
    return insert_shipping_failure(store(), device, shipment, p);
  }
  // On a failed claim it records a test failure and returns an empty vector, so the caller's size
  // checks fail rather than dereference an error.
  std::vector<DueShippingFailure> due(std::int64_t now, std::uint32_t limit = 100, std::string_view device = kDevice) {
    auto fetched = claim_due_shipping_failures(store(), device, now, limit);
    EXPECT_TRUE(fetched) << fetched.error().display();
    return fetched ? *fetched : std::vector<DueShippingFailure>{};
  }
  std::int64_t count(std::string_view where) {
    return testing::query_int(store(), "SELECT count(*) FROM shipping_failure_outbox WHERE " + std::string(where));
  }
  std::string row_text(std::string_view column, char event_char) {
    return testing::query_text(store(), "SELECT " + std::string(column) +
                                            " FROM shipping_failure_outbox WHERE event_id = '" + event(event_char) + "'")
        .value_or("<none>");
  }
};

// The writer emits the six keys in one fixed order and writes an absent parcel as null. The reader
// also accepts the keys in any order, a missing parcel key, trailing whitespace and a positional
// array.
TEST(ShippingClientFailureRequestV1, WritesSixKeysInOrderAndReadsEitherForm) {
  auto text = write_shipping_failure_request(payload());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"eventId":")" + event('a') + R"(","runId":"01HZX3Y8K6Q9T2VB7N4M5P0RSA",)"
                   R"("bridgeSessionId":"bridge_session-1","parcelUniqueId":"7ZZZZZZZZZZZZZZZZZZZZZZZZZ",)"
                   R"("stage":"PDF_RENDER","errorCode":"LABEL_TEXT_OVERFLOW"})");

  auto no_parcel = payload();
  no_parcel.parcel_unique_id.reset();
  auto written = write_shipping_failure_request(no_parcel);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("parcelUniqueId":null,)"), std::string::npos);
  // Keys shuffled and parcelUniqueId left out still read as the request with no parcel.
  const std::string missing_key = R"({"stage":"PDF_RENDER","errorCode":"LABEL_TEXT_OVERFLOW","eventId":")" +
                                  event('a') + R"(","runId":")" + kRun + R"(","bridgeSessionId":"bridge_session-1"})";
  EXPECT_EQ(read_shipping_failure_request(missing_key).value(), no_parcel);
  EXPECT_EQ(read_shipping_failure_request(*written + " \r\n\t").value(), no_parcel);
  // The array form is positional: six values in the writer's key order, with null for the absent
  // parcel.
  const std::string array = "[\"" + event('a') + "\",\"" + kRun +
                            R"(","bridge_session-1",null,"PDF_RENDER","LABEL_TEXT_OVERFLOW"])";
  EXPECT_EQ(read_shipping_failure_request(array).value(), no_parcel);

  // Refused, in order: an unknown key, eventId given twice with another value, parcelUniqueId
  // given twice, trailing non-space text, an array of five values, and a stage name in lower case.
  const std::string refused[] = {
      written->substr(0, written->size() - 1) + R"(,"note":"x"})",
      written->substr(0, written->size() - 1) + R"(,"eventId":")" + event('b') + "\"}",
      written->substr(0, written->size() - 1) + R"(,"parcelUniqueId":null})",
      *written + "x",
      "[\"" + event('a') + "\",\"" + kRun + R"(","bridge_session-1",null,"PDF_RENDER"])",
      R"({"eventId":")" + event('a') + R"(","runId":")" + kRun +
          R"(","bridgeSessionId":"b","stage":"pdf_render","errorCode":"LABEL_TEXT_OVERFLOW"})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_shipping_failure_request(text)) << text;
}

// Each case changes one field of the valid payload. Together they show that the run id refuses I,
// L, O, U, lower case and a leading 8, that a session id may be 64 characters without a dot, that
// a parcel id of 25 is too short, and that the error code must belong to the stage.
TEST(ShippingClientFailureRequestV1, FieldRules) {
  struct Case {
    const char* what;
    // A plain function pointer, so each change must be a lambda without captures.
    void (*change)(ShippingClientFailureRequestV1&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](ShippingClientFailureRequestV1&) {}, true},
      {"event id upper case", [](ShippingClientFailureRequestV1& p) { p.event_id[3] = 'A'; }, false},
      {"event id of 63", [](ShippingClientFailureRequestV1& p) { p.event_id.pop_back(); }, false},
      {"run id with I", [](ShippingClientFailureRequestV1& p) { p.run_id[5] = 'I'; }, false},
      {"run id with L", [](ShippingClientFailureRequestV1& p) { p.run_id[5] = 'L'; }, false},
      {"run id with O", [](ShippingClientFailureRequestV1& p) { p.run_id[5] = 'O'; }, false},
      {"run id with U", [](ShippingClientFailureRequestV1& p) { p.run_id[5] = 'U'; }, false},
      {"run id starting with 8", [](ShippingClientFailureRequestV1& p) { p.run_id[0] = '8'; }, false},
      {"run id lower case", [](ShippingClientFailureRequestV1& p) { p.run_id[5] = 'z'; }, false},
      {"session of 64", [](ShippingClientFailureRequestV1& p) { p.bridge_session_id = std::string(64, 's'); }, true},
      {"session of 65", [](ShippingClientFailureRequestV1& p) { p.bridge_session_id = std::string(65, 's'); }, false},
      {"session with dot", [](ShippingClientFailureRequestV1& p) { p.bridge_session_id = "a.b"; }, false},
      {"no parcel", [](ShippingClientFailureRequestV1& p) { p.parcel_unique_id.reset(); }, true},
      {"parcel of 25", [](ShippingClientFailureRequestV1& p) { p.parcel_unique_id->pop_back(); }, false},
      {"render failed at render", [](ShippingClientFailureRequestV1& p) { p.error_code = "LABEL_RENDER_FAILED"; },
       true},
      {"render failed at rasterize", [](ShippingClientFailureRequestV1& p) {
         p.stage = Stage::RASTERIZE;
         p.error_code = "LABEL_RENDER_FAILED";
       }, false},
      {"rasterize", [](ShippingClientFailureRequestV1& p) {
         p.stage = Stage::RASTERIZE;
         p.error_code = "LABEL_RASTERIZE_FAILED";
       }, true},
      {"page validation", [](ShippingClientFailureRequestV1& p) {
         p.stage = Stage::PAGE_VALIDATION;
         p.error_code = "LABEL_DIMENSIONS_INVALID";
       }, true},
      {"download with configuration code", [](ShippingClientFailureRequestV1& p) {
         p.stage = Stage::LABEL_DOWNLOAD;
         p.error_code = "PRINT_CONFIGURATION_INVALID";
       }, false},
  };
  for (const Case& c : cases) {
    auto p = payload();
    c.change(p);
    EXPECT_EQ(validate_shipping_client_failure(p), c.valid) << c.what;
  }
}

// A new row returns true and holds the writer's exact text with the SHA-256 of that text. It
// starts pending with no attempts, due at 0, with equal creation and update times above the
// threshold. An identical insert returns false and adds no row.
TEST_F(ShippingFailureOutboxTest, InsertStoresThePayloadTextAndItsHashOnce) {
  ASSERT_EQ(insert(payload()).value(), true);
  const std::string text = *write_shipping_failure_request(payload());
  EXPECT_EQ(row_text("payload_json", 'a'), text);
  EXPECT_EQ(row_text("payload_sha256", 'a'), sha256_hex(text).value());
  EXPECT_EQ(count("state = 0 AND attempts = 0 AND next_attempt_unix = 0 AND last_error_code IS NULL"), 1);
  EXPECT_EQ(count("created_at_unix > 1600000000 AND created_at_unix = updated_at_unix"), 1);

  EXPECT_EQ(insert(payload()).value(), false);
  EXPECT_EQ(count("1"), 1);

  auto other_code = payload();
  other_code.error_code = "LABEL_RENDER_FAILED";
  const std::string other_shipment = "01HZX3Y8K6Q9T2VB7N4M5P0RSB";
  // Both inserts run when the list is built. A different error code, or the same payload under
  // another shipment, reuses event id a, so each one is a conflict and the stored text stays as it
  // was.
  for (auto conflict : {insert(other_code), insert(payload(), other_shipment)}) {
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), StorageError::event_payload_conflict());
  }
  EXPECT_EQ(row_text("payload_json", 'a'), text);
  // The same event id belongs to each device separately.
  EXPECT_EQ(insert(payload(), kShipment, "device-2").value(), true);
}

// Every outcome in the table is computed when the array is built, so all six inserts run before
// any check. The final count of 0 shows that no rejected insert left a row behind.
TEST_F(ShippingFailureOutboxTest, ArgumentChecksNameTheField) {
  auto bad_payload = payload();
  bad_payload.run_id[0] = '8';
  struct Case {
    const char* what;
    StorageResult<bool> outcome;
    const char* field;
  };
  // A blank in the shipment id is reported as shipment_unique_id, but a shipment id one character
  // short is reported as shipping_failure.
  Case cases[] = {
      {"empty device", insert(payload(), kShipment, ""), "device_unique_id"},
      {"device of 97", insert(payload(), kShipment, std::string(97, 'd')), "device_unique_id"},
      {"device with blank", insert(payload(), kShipment, "device 1"), "device_unique_id"},
      {"shipment with blank", insert(payload(), "01HZX3Y8K6Q9T2VB7N4M5P0RS "), "shipment_unique_id"},
      {"shipment of 25", insert(payload(), "01HZX3Y8K6Q9T2VB7N4M5P0RS"), "shipping_failure"},
      {"invalid payload", insert(bad_payload), "shipping_failure"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_EQ(c.outcome.error(), StorageError::invalid_field(c.field)) << c.what;
  }
  EXPECT_EQ(count("1"), 0);

  EXPECT_EQ(claim_due_shipping_failures(store(), kDevice, -1, 1).error(), StorageError::invalid_field("now_unix"));
  EXPECT_EQ(claim_due_shipping_failures(store(), kDevice, 0, 0).error(), StorageError::invalid_field("limit"));
  EXPECT_EQ(claim_due_shipping_failures(store(), kDevice, 0, 101).error(), StorageError::invalid_field("limit"));
  EXPECT_TRUE(claim_due_shipping_failures(store(), kDevice, 0, 100));
  EXPECT_EQ(delete_shipping_failure(store(), kDevice, event('A')).error(), StorageError::invalid_field("event_id"));
  EXPECT_EQ(retry_shipping_failure(store(), kDevice, event('a'), -1, "BACKEND_UNAVAILABLE").error(),
            StorageError::invalid_field("next_attempt_unix"));
  // The settle calls check their error code against their own list: BACKEND_UNAVAILABLE is allowed
  // there but PRINTER_UNAVAILABLE is not, and abandon refuses the payload code
  // LABEL_TEXT_OVERFLOW.
  EXPECT_EQ(retry_shipping_failure(store(), kDevice, event('a'), 5, "PRINTER_UNAVAILABLE").error(),
            StorageError::invalid_field("error_code"));
  EXPECT_EQ(abandon_shipping_failure(store(), "", event('a'), "BACKEND_UNAVAILABLE").error(),
            StorageError::invalid_field("device_unique_id"));
  EXPECT_EQ(abandon_shipping_failure(store(), kDevice, event('a'), "LABEL_TEXT_OVERFLOW").error(),
            StorageError::invalid_field("error_code"));
}

// The rows are inserted as c, b, a, d. After the UPDATE, b and c were created at 100 and a and d
// at 200, so the claim at 0 gives b, c, a, d.
TEST_F(ShippingFailureOutboxTest, DueRowsComeOutInOrderAndStayUntilSettled) {
  for (char c : {'c', 'b', 'a', 'd'}) ASSERT_TRUE(insert(payload(event(c))));
  // Equal due times: by creation time, then by event id.
  testing::exec(store(), "UPDATE shipping_failure_outbox SET created_at_unix = 200; UPDATE shipping_failure_outbox "
                         "SET created_at_unix = 100 WHERE event_id IN ('" + event('b') + "', '" + event('c') + "')");
  auto rows = due(0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].payload.event_id, event('b'));
  EXPECT_EQ(rows[1].payload.event_id, event('c'));
  EXPECT_EQ(rows[2].payload.event_id, event('a'));
  EXPECT_EQ(rows[3].payload.event_id, event('d'));
  EXPECT_EQ(rows[0], (DueShippingFailure{kDevice, kShipment, payload(event('b')), std::nullopt, 0, 0}));
  // Claiming does not lease a row, so a second claim with limit 2 gets b and c again.
  EXPECT_EQ(due(0, 2).size(), 2u);  // not leased: the same rows again

  // The retry moves b to due at 50 and sets attempts to 1, c is deleted, and abandoning a closes
  // it with state 1. The abandon counts an attempt as well.
  ASSERT_TRUE(retry_shipping_failure(store(), kDevice, event('b'), 50, "BACKEND_UNAVAILABLE"));
  ASSERT_TRUE(delete_shipping_failure(store(), kDevice, event('c')));
  ASSERT_TRUE(abandon_shipping_failure(store(), kDevice, event('a'), "BACKEND_REQUEST_REJECTED"));
  // At 49 only d is due, because b waits until 50.
  rows = due(49);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload.event_id, event('d'));
  // At 50 both are due, and d (due at 0) comes before b (due at 50) even though b was created
  // first. The due time orders rows before the creation time does.
  rows = due(50);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].payload.event_id, event('b'));
  EXPECT_EQ(rows[1].attempts, 1u);
  EXPECT_EQ(rows[1].next_attempt_unix, 50);
  EXPECT_EQ(rows[1].last_error_code, "BACKEND_UNAVAILABLE");
  EXPECT_EQ(count("event_id = '" + event('a') + "' AND state = 1 AND attempts = 1 AND "
                  "last_error_code = 'BACKEND_REQUEST_REJECTED'"),
            1);

  // Other devices see none of it and change none of it.
  EXPECT_TRUE(due(1000, 100, "device-2").empty());
  ASSERT_TRUE(delete_shipping_failure(store(), "device-2", event('d')));
  ASSERT_TRUE(abandon_shipping_failure(store(), "device-2", event('d'), "COMMAND_CONFLICT"));
  EXPECT_EQ(count("event_id = '" + event('d') + "' AND state = 0 AND attempts = 0"), 1);
}

// next_due turns an error into -1 and writes turns one into 0. Either way the comparison fails
// instead of dereferencing the error.
TEST_F(ShippingFailureOutboxTest, NextDueIsTheEarliestPendingRowOfTheDeviceAndEveryWriteCounts) {
  const auto next_due = [&](std::string_view device = kDevice) {
    auto next = next_shipping_failure_due(store(), device);
    EXPECT_TRUE(next) << next.error().display();
    return next ? *next : std::optional<std::int64_t>(-1);
  };
  const auto writes = [&] {
    auto count = store_write_count(store());
    EXPECT_TRUE(count) << count.error().display();
    return count ? *count : 0;
  };
  // An empty outbox has no next due time.
  EXPECT_EQ(next_due(), std::nullopt);
  std::uint64_t seen = writes();
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(insert(payload(event(c))));
  EXPECT_GT(writes(), seen);
  ASSERT_TRUE(retry_shipping_failure(store(), kDevice, event('a'), 70, "BACKEND_UNAVAILABLE"));
  ASSERT_TRUE(retry_shipping_failure(store(), kDevice, event('b'), 40, "BACKEND_UNAVAILABLE"));
  // Row a is due at 70 and b at 40. c is abandoned, so it is closed and no longer counts even
  // though its due time is still 0.
  ASSERT_TRUE(abandon_shipping_failure(store(), kDevice, event('c'), "BACKEND_REQUEST_REJECTED"));
  // The closed row (due at 0) no longer counts; nor does another device's.
  EXPECT_EQ(next_due(), 40);
  EXPECT_EQ(next_due("device-2"), std::nullopt);

  // Reads leave the count alone; each settlement moves it.
  seen = writes();
  // Nothing is due before 40, so this claim returns nothing.
  EXPECT_TRUE(due(39).empty());
  (void)next_due();
  EXPECT_EQ(writes(), seen);
  ASSERT_TRUE(delete_shipping_failure(store(), kDevice, event('b')));
  EXPECT_GT(writes(), seen);
  // With b deleted, the earliest pending row left is a at 70.
  EXPECT_EQ(next_due(), 70);
  EXPECT_EQ(next_shipping_failure_due(store(), "").error(), StorageError::invalid_field("device_unique_id"));
}

// After the abandon, state, attempts, due time, error code and update time are saved as one JSON
// array. Delete, retry and abandon on the closed row, and delete and retry on ids never stored,
// all succeed and leave that array unchanged.
TEST_F(ShippingFailureOutboxTest, SettlingClosedOrMissingRowsChangesNothing) {
  ASSERT_TRUE(insert(payload()));
  ASSERT_TRUE(abandon_shipping_failure(store(), kDevice, event('a'), "AUTHORIZATION_REJECTED"));
  const auto before = testing::query_text(store(), "SELECT json_array(state, attempts, next_attempt_unix, "
                                                   "last_error_code, updated_at_unix) FROM shipping_failure_outbox");
  EXPECT_TRUE(delete_shipping_failure(store(), kDevice, event('a')));
  EXPECT_TRUE(retry_shipping_failure(store(), kDevice, event('a'), 9, "BACKEND_UNAVAILABLE"));
  EXPECT_TRUE(abandon_shipping_failure(store(), kDevice, event('a'), "BACKEND_UNAVAILABLE"));
  for (char missing : {'e', 'f'}) {
    EXPECT_TRUE(delete_shipping_failure(store(), kDevice, event(missing)));
    EXPECT_TRUE(retry_shipping_failure(store(), kDevice, event(missing), 9, "BACKEND_UNAVAILABLE"));
  }
  EXPECT_EQ(testing::query_text(store(), "SELECT json_array(state, attempts, next_attempt_unix, last_error_code, "
                                         "updated_at_unix) FROM shipping_failure_outbox"),
            before);

  // A closed row keeps its key: the same content is "already stored", other content conflicts; only a deleted
  // event id can be stored again.
  EXPECT_EQ(insert(payload()).value(), false);
  EXPECT_EQ(count("state = 1"), 1);
  auto other = payload();
  other.bridge_session_id = "other";
  EXPECT_EQ(insert(other).error(), StorageError::event_payload_conflict());
  // Storing and then deleting b frees its id, so the same insert stores it again and returns true.
  ASSERT_TRUE(insert(payload(event('b'))));
  ASSERT_TRUE(delete_shipping_failure(store(), kDevice, event('b')));
  EXPECT_EQ(insert(payload(event('b'))).value(), true);
}

// With this insert, a failure is written only when the device has no pending row for the same
// failure. A new event id or bridge session does not make it a new failure.
TEST_F(ShippingFailureOutboxTest, ARepeatedFailureIsStoredOnceWhileItsReportIsUnsent) {
  const auto once = [&](const ShippingClientFailureRequestV1& p, std::string_view shipment = kShipment,
                        std::string_view device = kDevice) {
    return insert_shipping_failure_unless_pending(store(), device, shipment, p);
  };
  ASSERT_EQ(once(payload(event('a'))).value(), true);
  // The same failure again under a new event id (another bridge session too): nothing more is written.
  auto again = payload(event('b'));
  again.bridge_session_id = "bridge_session-2";
  EXPECT_EQ(once(again).value(), false);
  EXPECT_EQ(count("1"), 1);
  // The very event again is still "already stored", and other content under its id still conflicts.
  EXPECT_EQ(once(payload(event('a'))).value(), false);
  auto conflicting = payload(event('a'));
  conflicting.error_code = "LABEL_RENDER_FAILED";
  EXPECT_EQ(once(conflicting).error(), StorageError::event_payload_conflict());

  // Anything that tells another failure is its own row.
  struct Case {
    const char* name;
    char event_char;
    std::function<void(ShippingClientFailureRequestV1&)> change;
    std::string shipment = kShipment;
    std::string device = kDevice;
  };
  // Each case differs from row a in one way: the run, the parcel or its absence, the error code,
  // the stage, the shipment or the device. That is enough for a row of its own. A case with no
  // change function varies only the shipment or the device.
  const std::vector<Case> others = {
      {"another run", 'c', [](auto& p) { p.run_id = "01HZX3Y8K6Q9T2VB7N4M5P0RSB"; }},
      {"another parcel", 'd', [](auto& p) { p.parcel_unique_id = "7ZZZZZZZZZZZZZZZZZZZZZZZZY"; }},
      {"no parcel", 'e', [](auto& p) { p.parcel_unique_id.reset(); }},
      {"another code of the stage", 'f', [](auto& p) { p.error_code = "LABEL_RENDER_FAILED"; }},
      {"another stage",
       '1',
       [](auto& p) {
         p.stage = Stage::RASTERIZE;
         p.error_code = "LABEL_RASTERIZE_FAILED";
       }},
      {"another shipment", '2', {}, "01HZX3Y8K6Q9T2VB7N4M5P0RSX"},
      {"another device", '3', {}, kShipment, "device-2"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    auto p = payload(event(c.event_char));
    if (c.change) c.change(p);
    EXPECT_EQ(once(p, c.shipment, c.device).value(), true);
  }
  EXPECT_EQ(count("1"), 1 + static_cast<std::int64_t>(others.size()));

  // Once the report is delivered, or given up, the failure is stored again; a retried one still counts as unsent.
  ASSERT_TRUE(retry_shipping_failure(store(), kDevice, event('a'), 4'000'000'000, "BACKEND_UNAVAILABLE"));
  // The retry leaves a pending, due at 4'000'000'000, so event 4 is held back. Deleting a lets 5
  // in. Abandoning 5 lets 6 in, and then 6, still pending, holds back 7.
  EXPECT_EQ(once(payload(event('4'))).value(), false);
  ASSERT_TRUE(delete_shipping_failure(store(), kDevice, event('a')));
  EXPECT_EQ(once(payload(event('5'))).value(), true);
  ASSERT_TRUE(abandon_shipping_failure(store(), kDevice, event('5'), "BACKEND_REQUEST_REJECTED"));
  EXPECT_EQ(once(payload(event('6'))).value(), true);
  EXPECT_EQ(once(payload(event('7'))).value(), false);
  // The plain insert keeps every event.
  EXPECT_EQ(insert(payload(event('8'))).value(), true);

  // A stored payload that no longer reads back does not hold a new failure up.
  testing::exec(store(), "UPDATE shipping_failure_outbox SET payload_json = '{}' WHERE state = 0 AND event_id IN ('" +
                             event('6') + "', '" + event('8') + "')");
  // Rows 6 and 8 are still pending but their text is now '{}', and a new failure is stored even
  // though both matched it before.
  EXPECT_EQ(once(payload(event('9'))).value(), true);
}

// Two retries from 4294967294 leave attempts at 4294967295 rather than wrapping past it, and a
// later abandon leaves it there too.
TEST_F(ShippingFailureOutboxTest, RetryCountStopsAtTheLargestUnsigned32BitValue) {
  ASSERT_TRUE(insert(payload()));
  testing::exec(store(), "UPDATE shipping_failure_outbox SET attempts = 4294967294");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(retry_shipping_failure(store(), kDevice, event('a'), 0, "COMMAND_CONFLICT"));
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM shipping_failure_outbox"), 4294967295);
  ASSERT_TRUE(abandon_shipping_failure(store(), kDevice, event('a'), "COMMAND_CONFLICT"));
  EXPECT_EQ(testing::query_int(store(), "SELECT attempts FROM shipping_failure_outbox"), 4294967295);
}

TEST_F(ShippingFailureOutboxTest, DueRowsThatNoLongerReadBackAreClosedAndRecorded) {
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) ASSERT_TRUE(insert(payload(event(c))));
  // unicode() gives the code point of the first character, so rows a to f are created at 197 to
  // 202 and come out of a claim in that order.
  testing::exec(store(), "UPDATE shipping_failure_outbox SET created_at_unix = 100 + unicode(event_id)");
  const std::string text_a = *write_shipping_failure_request(payload(event('a')));
  // Replaces a row's payload text. When rehash is false the old hash stays, so the text and its
  // hash no longer match.
  auto set_payload = [&](char c, const std::string& text, bool rehash) {
    auto done = with_store(store(), [&](Connection& db) {
      return execute_statement(db,
                               "UPDATE shipping_failure_outbox SET payload_json = ?1, payload_sha256 = "
                               "CASE WHEN ?3 THEN ?2 ELSE payload_sha256 END WHERE event_id = ?4",
                               text, sha256_hex(text).value(), rehash, event(c));
    });
    ASSERT_TRUE(done) << done.error().display();
  };
  // a: an extra key; b: eventId twice; c: names event a; d: text changed but hash not; e: breaks a field rule.
  set_payload('a', text_a.substr(0, text_a.size() - 1) + R"(,"note":1})", true);
  const std::string text_b = *write_shipping_failure_request(payload(event('b')));
  set_payload('b', text_b.substr(0, text_b.size() - 1) + R"(,"eventId":")" + event('b') + "\"}", true);
  set_payload('c', text_a, true);
  // Row d gets its own valid text with a leading space and the hash of the old text, so only the
  // hash check rejects it.
  set_payload('d', " " + *write_shipping_failure_request(payload(event('d'))), false);
  auto bad = payload(event('e'));
  bad.error_code = "LABEL_DOWNLOAD_FAILED";
  // LABEL_DOWNLOAD_FAILED does not belong to the PDF_RENDER stage, so row e breaks a field rule.
  set_payload('e', *write_shipping_failure_request(bad), true);

  // With limit 1 and the invalid row first, nothing is returned, and the next fetch goes on.
  EXPECT_TRUE(due(10, 1).empty());
  EXPECT_EQ(count("state = 1"), 1);
  auto rest = due(10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload, payload(event('f')));
  // The five bad rows are closed with OUTBOX_PAYLOAD_INVALID and keep 0 attempts, and only f comes
  // back. Each is also recorded as a diagnostic event at the claim's now value of 10. Unlike a
  // claim that closes nothing, this one writes to the store.
  EXPECT_EQ(count("state = 1 AND last_error_code = 'OUTBOX_PAYLOAD_INVALID' AND attempts = 0"), 5);
  EXPECT_EQ(testing::query_int(store(), "SELECT count(*) FROM diagnostic_events WHERE occurred_at_unix = 10 AND "
                                        "severity = 4 AND module = 'SHIPPING' AND stage = 'FAILURE_REPORT' AND "
                                        "result = 'REJECTED' AND error_code = 'OUTBOX_PAYLOAD_INVALID'"),
            5);
}

}  // namespace
}  // namespace brenvia::storage
