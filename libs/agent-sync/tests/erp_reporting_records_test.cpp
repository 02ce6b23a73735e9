// Reporting records: the value rules, the record of each kind as it is queued (golden payload and event id),
// and how invalid rows are told apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-json/tree.hpp"
#include "erp_reporting_records.hpp"

namespace brenvia::sync::reporting {
namespace {

using json::CanonicalTree;
using Reason = ErpInvalidRowReasonV1;

// Parses the JSON text into a row. A parse failure is recorded against the test along with the
// text and yields an empty row, so the caller still gets a value. EXPECT rather than ASSERT is
// used because this helper returns a value.
ErpRow row_of(const std::string& json_text) {
  auto tree = json::parse_tree_l(json_text);
  EXPECT_TRUE(tree) << json_text;
  return tree ? std::move(*tree) : ErpRow();
}

// The record's compact text, or "<column>:<reason>" for a failing row.
std::string converted(ReportingRecordKind kind, const std::string& row) {
  // A row that fails to parse arrives here empty. It then reaches convert and shows up as a column
  // failure rather than a crash.
  const ErpRow parsed = row_of(row);
  ReportingRecordWriter writer(kind);
  // convert returns a failure only for an invalid row. Its reason is printed by name when it is
  // REQUIRED_EMPTY, and as INVALID_VALUE for every other reason.
  if (const auto failure = writer.convert(parsed)) {
    return std::string(failure->column) + ":" +
           (failure->reason == Reason::REQUIRED_EMPTY ? "REQUIRED_EMPTY" : "INVALID_VALUE");
  }
  // write runs only after a successful convert, and it must succeed. The compact text it fills is
  // what the cases compare against.
  std::string text;
  EXPECT_TRUE(writer.write(text));
  return text;
}

// A catalogue row with the required columns and one more member (a JSON text without braces).
std::string catalogue_with(const std::string& extra) {
  // With an empty extra the row holds just the three required members. Otherwise extra follows a
  // comma: "spec":true gives
  // {"sourceCatalogItemId":"C1","sourceGoodsCode":"G1","goodsName":"阿莫西林","spec":true}.
  return R"({"sourceCatalogItemId":"C1","sourceGoodsCode":"G1","goodsName":"阿莫西林")" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

// One row, the kind it is converted as, and what converted must return. The name is printed when a
// case fails.
struct RuleCase {
  const char* name;
  ReportingRecordKind kind;
  std::string row;
  std::string expected;  // the record text or "<column>:<reason>"
};

// The expected texts show the record rules. Members are sorted by name, catalogue records always
// carry scopeCode (null when absent), null optional members are left out, and number values become
// strings.
TEST(ReportingRecords, ValueRulesAsTheRecordShowsThem) {
  // The expected catalogue record without sourceUpdatedAt. Timestamp cases append that member
  // after base because it sorts last: "sourceU" follows "sourceG".
  const std::string base = R"("goodsName":"阿莫西林","scopeCode":null,"sourceCatalogItemId":"C1","sourceGoodsCode":"G1")";
  // This purchase row is left without its closing brace so that cases can append members. Its
  // purchaseDate carries a time that the record cuts to the date. Cases that append purchaseQty a
  // second time expect the later value to be the one converted.
  const std::string purchase =
      R"({"sourceRecordId":"P1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","purchaseDate":"2024-02-29 10:00:00",)"
      R"("purchaseQty":"3")";
  // Worked rules from these cases. Keys and texts are trimmed; a tab in a key fails while controls
  // in text become spaces ("a\tb\nc" gives "a b c"). Fifteen integer digits fail, but leading
  // zeros do not count, so 000000000000001.5 becomes "1.5". " -0.00 " becomes "0" and -0.50
  // becomes "-0.5". A present but blank productionDate is REQUIRED_EMPTY, yet a blank unitPrice is
  // simply dropped. validUntil may equal productionDate but not precede it.
  const std::vector<RuleCase> cases = {
      {"number key", ReportingRecordKind::Catalogue, R"({"sourceCatalogItemId":12,"sourceGoodsCode":"G1","goodsName":"x"})",
       R"({"goodsName":"x","scopeCode":null,"sourceCatalogItemId":"12","sourceGoodsCode":"G1"})"},
      {"fraction key", ReportingRecordKind::Catalogue,
       R"({"sourceCatalogItemId":12.5,"sourceGoodsCode":"G1","goodsName":"x"})", "sourceCatalogItemId:INVALID_VALUE"},
      {"blank-padded key", ReportingRecordKind::Catalogue,
       "{\"sourceCatalogItemId\":\"  A-1\\t \",\"sourceGoodsCode\":\"G1\",\"goodsName\":\"x\"}",
       R"({"goodsName":"x","scopeCode":null,"sourceCatalogItemId":"A-1","sourceGoodsCode":"G1"})"},
      {"control in key", ReportingRecordKind::Catalogue,
       R"({"sourceCatalogItemId":"A\u0001B","sourceGoodsCode":"G1","goodsName":"x"})", "sourceCatalogItemId:INVALID_VALUE"},
      {"missing key", ReportingRecordKind::Catalogue, R"({"sourceGoodsCode":"G1","goodsName":"x"})",
       "sourceCatalogItemId:REQUIRED_EMPTY"},
      {"text controls", ReportingRecordKind::Catalogue,
       R"({"sourceCatalogItemId":"C1","sourceGoodsCode":"G1","goodsName":"a\tb\nc"})",
       R"({"goodsName":"a b c","scopeCode":null,"sourceCatalogItemId":"C1","sourceGoodsCode":"G1"})"},
      {"text too long", ReportingRecordKind::Catalogue,
       R"({"sourceCatalogItemId":"C1","sourceGoodsCode":"G1","goodsName":")" + std::string(300, 'a') + R"("})",
       "goodsName:INVALID_VALUE"},
      {"blank text", ReportingRecordKind::Catalogue,
       R"({"sourceCatalogItemId":"C1","sourceGoodsCode":"G1","goodsName":"   "})", "goodsName:REQUIRED_EMPTY"},
      {"optional left out, scope given", ReportingRecordKind::Catalogue,
       catalogue_with(R"("scopeCode":"S","manufacturer":null,"unit":12)"),
       R"({"goodsName":"阿莫西林","scopeCode":"S","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","unit":"12"})"},
      {"boolean text", ReportingRecordKind::Catalogue, catalogue_with(R"("spec":true)"), "spec:INVALID_VALUE"},
      {"timestamp blank", ReportingRecordKind::Catalogue, catalogue_with(R"("sourceUpdatedAt":"2024-03-05 08:30:00")"),
       "{" + base + R"(,"sourceUpdatedAt":"2024-03-05T08:30:00Z"})"},
      {"timestamp fraction", ReportingRecordKind::Catalogue,
       catalogue_with(R"("sourceUpdatedAt":"2024-03-05T08:30:00.000000")"),
       "{" + base + R"(,"sourceUpdatedAt":"2024-03-05T08:30:00.000000Z"})"},
      {"timestamp offset", ReportingRecordKind::Catalogue,
       catalogue_with(R"("sourceUpdatedAt":"2024-03-05 08:30:00+08:00")"),
       "{" + base + R"(,"sourceUpdatedAt":"2024-03-05T08:30:00+08:00"})"},
      {"timestamp fraction and offset", ReportingRecordKind::Catalogue,
       catalogue_with(R"("sourceUpdatedAt":"2024-03-05T08:30:00.123+08:00")"),
       "{" + base + R"(,"sourceUpdatedAt":"2024-03-05T08:30:00.123+08:00"})"},
      {"bare date is no timestamp", ReportingRecordKind::Catalogue,
       catalogue_with(R"("sourceUpdatedAt":"2024-03-05")"), "sourceUpdatedAt:INVALID_VALUE"},
      {"hour 24", ReportingRecordKind::Catalogue, catalogue_with(R"("sourceUpdatedAt":"2024-03-05T24:00:00")"),
       "sourceUpdatedAt:INVALID_VALUE"},
      {"date from timestamp", ReportingRecordKind::Purchase, purchase + "}",
       R"({"purchaseDate":"2024-02-29","purchaseQty":"3","sourceCatalogItemId":"C1","sourceGoodsCode":"G1",)"
       R"("sourceRecordId":"P1"})"},
      {"not a leap year", ReportingRecordKind::Purchase,
       R"({"sourceRecordId":"P1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","purchaseDate":"2023-02-29","purchaseQty":"3"})",
       "purchaseDate:INVALID_VALUE"},
      {"slashed date", ReportingRecordKind::Purchase,
       R"({"sourceRecordId":"P1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","purchaseDate":"2024/02/29","purchaseQty":"3"})",
       "purchaseDate:INVALID_VALUE"},
      {"plus sign", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":"+3"})", "purchaseQty:INVALID_VALUE"},
      {"seven fraction digits", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":"1.1234567"})",
       "purchaseQty:INVALID_VALUE"},
      {"fifteen integer digits", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":"123456789012345"})",
       "purchaseQty:INVALID_VALUE"},
      {"leading zeros", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":"000000000000001.5"})",
       R"({"purchaseDate":"2024-02-29","purchaseQty":"1.5","sourceCatalogItemId":"C1","sourceGoodsCode":"G1",)"
       R"("sourceRecordId":"P1"})"},
      {"negative zero", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":" -0.00 "})",
       R"({"purchaseDate":"2024-02-29","purchaseQty":"0","sourceCatalogItemId":"C1","sourceGoodsCode":"G1",)"
       R"("sourceRecordId":"P1"})"},
      {"number quantity", ReportingRecordKind::Purchase, purchase + R"(,"purchaseQty":-0.50})",
       R"({"purchaseDate":"2024-02-29","purchaseQty":"-0.5","sourceCatalogItemId":"C1","sourceGoodsCode":"G1",)"
       R"("sourceRecordId":"P1"})"},
      {"blank optional date", ReportingRecordKind::Purchase, purchase + R"(,"productionDate":""})",
       "productionDate:REQUIRED_EMPTY"},
      {"dates out of order", ReportingRecordKind::Purchase,
       purchase + R"(,"productionDate":"2024-05-01","validUntil":"2024-04-30"})", "validUntil:INVALID_VALUE"},
      {"equal dates", ReportingRecordKind::Purchase,
       purchase + R"(,"productionDate":"2024-05-01","validUntil":"2024-05-01 00:00:00"})",
       R"({"productionDate":"2024-05-01","purchaseDate":"2024-02-29","purchaseQty":"3","sourceCatalogItemId":"C1",)"
       R"("sourceGoodsCode":"G1","sourceRecordId":"P1","validUntil":"2024-05-01"})"},
      {"sales with blank price", ReportingRecordKind::Sales,
       R"({"sourceRecordId":"S1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","salesDate":"2024-03-01",)"
       R"("salesQty":"2.50","unitPrice":"","taxInclusiveAmount":"25.00","customerName":"北京仁和大药房"})",
       R"({"customerName":"北京仁和大药房","salesDate":"2024-03-01","salesQty":"2.5","sourceCatalogItemId":"C1",)"
       R"("sourceGoodsCode":"G1","sourceRecordId":"S1","taxInclusiveAmount":"25"})"},
      {"inventory item", ReportingRecordKind::Inventory,
       R"({"sourceRecordId":"I1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","stockQty":"10.000",)"
       R"("warehouseName":"一号仓","inboundDate":"2024-01-02"})",
       R"({"inboundDate":"2024-01-02","sourceCatalogItemId":"C1","sourceGoodsCode":"G1","sourceRecordId":"I1",)"
       R"("stockQty":"10","warehouseName":"一号仓"})"},
      {"inventory without quantity", ReportingRecordKind::Inventory,
       R"({"sourceRecordId":"I1","sourceCatalogItemId":"C1","sourceGoodsCode":"G1"})", "stockQty:REQUIRED_EMPTY"},
  };
  // Each case goes through converted. Its name labels a mismatch so the loop keeps going past it.
  for (const RuleCase& c : cases) EXPECT_EQ(converted(c.kind, c.row), c.expected) << c.name;
}

TEST(ReportingRecords, EventIdentityAndPayload) {
  // The extra member has no place in a catalogue record and does not appear in the payload below.
  const ErpRow row = row_of(R"({"sourceCatalogItemId":"C-001","sourceGoodsCode":"G1","goodsName":"阿莫西林胶囊","extra":1})");
  ReportingRecordWriter writer(ReportingRecordKind::Catalogue);
  // A null result from convert means the row is valid, so key and tree are filled.
  ASSERT_FALSE(writer.convert(row));
  EXPECT_EQ(writer.key(), "C-001");
  // Arguments: the kind, the client id, the sync round 42, the source name, the primary key, and
  // the converted record tree.
  auto event = build_reporting_event(ReportingRecordKind::Catalogue, "client-1", 42, "erpProductInfo", "C-001",
                                     writer.tree());
  ASSERT_TRUE(event);
  // A catalogue event id is the object type, the round and the SHA-256 hex of the key, joined by
  // colons. The same key in another round therefore gets another id.
  EXPECT_EQ(event->event_id, "ErpProductCatalogItem:42:" + *sha256_hex(std::string_view("C-001")));
  EXPECT_EQ(event->payload,
            R"({"goodsName":"阿莫西林胶囊","scopeCode":null,"sourceCatalogItemId":"C-001","sourceGoodsCode":"G1"})");
  EXPECT_EQ(event->key, "C-001");
  // source_key holds the configured source name, not the record key.
  EXPECT_EQ(event->source_key, "erpProductInfo");

  // The snapshot: items sorted by sourceRecordId, its id in the event id, the time in UTC.
  std::vector<CanonicalTree> items = {CanonicalTree(CanonicalTree::Object{{"sourceRecordId", CanonicalTree(std::string("b"))}}),
                                      CanonicalTree(CanonicalTree::Object{{"sourceRecordId", CanonicalTree(std::string("a"))}})};
  // Arguments: round 7, the snapshot id, the time as Unix seconds, and the items. 1796000000
  // appears in the payload as 2026-11-30T00:53:20Z.
  const CanonicalTree snapshot = inventory_snapshot(7, "0b0e4a8e-1c0f-4a43-9a55-2f0f1f0c9a11", 1796000000, std::move(items));
  auto snap = build_reporting_event(ReportingRecordKind::Inventory, "client-1", 7, "erpInventory",
                                    "0b0e4a8e-1c0f-4a43-9a55-2f0f1f0c9a11", snapshot);
  ASSERT_TRUE(snap);
  // Unlike a catalogue item, the snapshot's event id uses its id directly and does not hash it.
  EXPECT_EQ(snap->event_id, "ErpInventorySnapshot:7:0b0e4a8e-1c0f-4a43-9a55-2f0f1f0c9a11");
  // The payload members are sorted by name, records are sorted by sourceRecordId, and isComplete
  // and schemaVersion are fixed.
  EXPECT_EQ(snap->payload,
            R"({"isComplete":true,"records":[{"sourceRecordId":"a"},{"sourceRecordId":"b"}],"schemaVersion":1,)"
            R"("snapshotAt":"2026-11-30T00:53:20Z","snapshotId":"0b0e4a8e-1c0f-4a43-9a55-2f0f1f0c9a11","syncRound":7})");
  // Two snapshots of the same items have the same content hash.
  const CanonicalTree other = inventory_snapshot(8, "ffffffff-1c0f-4a43-9a55-2f0f1f0c9a11", 1796009999,
                                                 *snapshot.find("records")->as_array());
  // The content hash leaves out round, id and time, so an unchanged stock is seen as unchanged
  // even though each round makes a new snapshot.
  EXPECT_EQ(upload_baseline_identity(other), upload_baseline_identity(snapshot));
}

// The row is named by its trimmed sourceGoodsCode. A blank code falls back to sourceRecordId, and
// a catalogue id given as a number is printed as text. A row with none of these is named by its
// index plus one, so index 2 is labelled row 3.
TEST(ReportingRecords, InvalidRowIdentifier) {
  EXPECT_EQ(invalid_row_identifier(row_of(R"({"sourceGoodsCode":" G7 ","sourceRecordId":"R1"})"), 0), "G7");
  EXPECT_EQ(invalid_row_identifier(row_of(R"({"sourceGoodsCode":"","sourceRecordId":"R1"})"), 0), "R1");
  EXPECT_EQ(invalid_row_identifier(row_of(R"({"sourceCatalogItemId":9})"), 0), "9");
  EXPECT_EQ(invalid_row_identifier(row_of(R"({"goodsName":"x"})"), 2), "第 3 行");
}

TEST(ReportingRecords, TooManyRowsError) {
  // The row-cap error is filed as an SQL failure, and its fixed message states the 1000000 limit.
  const AgentError error = too_many_rows_error();
  EXPECT_EQ(error.code, AgentErrorCode::ERP_SQL_FAILED);
  EXPECT_EQ(error.message, "SQL 返回超过 1000000 行，请缩小查询范围");
}

}  // namespace
}  // namespace brenvia::sync::reporting
