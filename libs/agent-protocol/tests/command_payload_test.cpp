/*
 * Tests how MiddlewareDeviceCommandPayloadV1 reads and writes JSON. The payload is an untagged
 * union: reading tries its records in index order and keeps the first that reads, so an array may
 * land on an earlier record than the one it was written from. The tests check which record each
 * text picks, that the object and array forms of each record read to the same value and write back
 * the exact object text, and the refusal texts and enumeration texts. They also check which
 * payload records command_payload_fits_kind allows for a kind.
 */
#include "agent-protocol/command_payload.hpp"
#include "payload_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvia {
namespace {

using json::ErrorKind;
using Payload = MiddlewareDeviceCommandPayloadV1;

// The error's expected text when no record reads the input.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum MiddlewareDeviceCommandPayloadV1";

using testing::on_payload;
using testing::refusal;

// The trial's pick, or -1 when nothing read.
int pick(std::string_view text) {
  // The union's alternative index is the record that read; a failed read gives -1, so failures sit
  // in the same table as picks.
  auto r = json::from_json<Payload>(text);
  return r ? static_cast<int>(r->index()) : -1;
}

// One valid preview source, reused whole by the preview and test print cases so that only the
// surrounding text differs.
constexpr std::string_view kPreviewSource =
    R"({"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S1","parcelUniqueId":"P1","sourceSnapshotId":"snap",)"
    R"("sourcePdfSha256":"ab","renderer":{"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150",)"
    R"("layoutVersion":1,"inputContractVersion":2,"fontVersion":3}})";

// Splices kPreviewSource between two fragments; for example, with_source("[2,", "]") builds the
// array form of record 1.
std::string with_source(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kPreviewSource) + std::string(after);
}

TEST(CommandPayloadTrial, PicksTheFirstRecordThatReadsWhateverTheShape) {
  struct Case {
    std::string text;
    int index;  // alternative, -1: no record reads
  };
  // Worked picks: "{}" and "[]" both go to record 0, since the empty record reads either form.
  // ["S1","P1"] goes to 7 because ReprintParcelPayload is tried before the cancel and source
  // selection records. ["productInfo"] goes to 10 because RecoveryResolutionPayload may leave off
  // its second element and is tried before 13.
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {" { } ", 0},
      {"null", -1},
      {"true", -1},
      {"7", -1},
      {"1.5", -1},
      {R"("x")", -1},
      {R"({"a":1})", -1},
      {R"({"a":null})", -1},
      {R"(["S1","P1"])", 7},                 // two texts: ReprintParcelPayload, never CancelShipmentPayload
      {R"(["productInfo"])", 10},            // one text: RecoveryResolutionPayload
      {R"(["erpSales","C-1"])", 7},          // an ERP source selection in array form is a reprint
      {R"(["RECENT_24_HOURS"])", 10},
      {"[7]", 9},                            // one unsigned integer: ApplyPrintProfilePayload
      {R"({"revisionVersion":7})", 9},
      {R"({"revisionVersion":-1})", -1},
      {R"({"revisionVersion":4294967296})", -1},
      {R"({"revisionVersion":1.5})", -1},
      {R"([["S1","S2"]])", 6},               // one list of texts: ProcessShipmentPayload
      {R"([[]])", 6},
      {R"({"shipmentUniqueId":"s"})", -1},   // half of two records is neither
      {R"({"sourceKey":{"erpSales":null}})", 13},
      {R"({"sourceKey":"erpSales"})", 13},
      {R"({"testId":"x"})", 14},
      {R"({"testId":null,"testId":"x"})", -1},
      {R"({"recoveryAuthorizationId":"R"})", 10},
      {R"({"scope":"RECENT_24_HOURS"})", 12},
      {R"({"filter":{},"page":1,"pageSize":50})", 11},
      {R"({"shipmentUniqueId":"S","reason":"r"})", 8},
      {with_source(R"({"schemaVersion":2,"source":)", "}"), 1},
      {with_source(R"([2,)", "]"), 1},
      {with_source(R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":{"schemaVersion":1,"source":)", "}}"), 2},
  };
  // The -1 rows show that out-of-range or fractional integers, duplicate keys and half of a record
  // fail every record rather than falling through to another one.
  for (const Case& c : cases) EXPECT_EQ(pick(c.text), c.index) << c.text;
}

TEST(CommandPayloadTrial, FailureIsTheUnionErrorAndMalformedJsonFailsBeforeAnyTrial) {
  auto none = json::from_json<Payload>(R"({"a":1})");
  // A text that no record reads fails with one custom error carrying kNoVariant, not with the
  // error of the last record tried.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::custom);
  EXPECT_EQ(none.error().expected, kNoVariant);

  // The trailing comma makes the text invalid JSON, so the failure is a syntax error raised before
  // any record is tried.
  auto malformed = json::from_json<Payload>(R"({"testId":"x",})");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ErrorKind::syntax);

  // read_command_payload reads from an already parsed tree and picks ReprintParcelPayload for the
  // two-text array, as the text path does.
  auto tree = json::parse_tree_k(R"(["S1","P1"])");
  ASSERT_TRUE(tree);
  auto buffered = read_command_payload(*tree);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(std::get<ReprintParcelPayload>(*buffered), (ReprintParcelPayload{"S1", "P1"}));
}

// `text` read by the record that `like` holds (an array form that the trial would give to an earlier record).
std::optional<Payload> same_record(const Payload& like, std::string_view text) {
  // Visits the held alternative only to learn its type, then reads text with that one record,
  // bypassing the trial.
  return std::visit(
      [&](const auto& held) -> std::optional<Payload> {
        auto r = on_payload<std::decay_t<decltype(held)>>(text);
        if (!r) return std::nullopt;
        return Payload(std::move(*r));
      },
      static_cast<const Payload::variant&>(like));
}

// Every payload record in object and in array form: both read to the same value, and it is written back
// byte for byte in the pipe form.
TEST(CommandPayloadRecords, ObjectAndArrayFormsReadAlikeAndWriteCompactly) {
  struct Case {
    int index;
    std::string object;
    std::string array;
    std::string written;  // "" = the object text as given
  };
  // written is empty when the object text writes back unchanged. Case 1 differs because its
  // profilePreview null is left out on writing. Case 3's array gives the mode as a one-key map,
  // yet the value writes back as plain text. Case 9 uses 4294967295, the top of u32.
  const Case cases[] = {
      {0, "{}", "[]", ""},
      {1, with_source(R"({"schemaVersion":2,"source":)", R"(,"profilePreview":null})"), with_source("[2,", ",null]"),
       with_source(R"({"schemaVersion":2,"source":)", "}")},
      {2, with_source(R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":{"schemaVersion":1,"source":)", "}}"),
       with_source(R"(["SF","T1",3,[1,)", "]]"), ""},
      {3, R"({"mode":"PRINT_ONLY","items":[{"accountUniqueId":"A","sourceOrderRef":"O","shipmentUniqueId":null}]})",
       R"([{"PRINT_ONLY":null},[["A","O",null]]])", ""},
      {4, R"({"accountUniqueId":"A","sourceOrderRef":"O","testRunId":"T"})", R"(["A","O","T"])", ""},
      {5, R"({"action":"BACKFILL","items":[{"accountUniqueId":"A","sourceOrderRef":"O","shipmentUniqueId":"S","testRunId":null}]})",
       R"(["BACKFILL",[["A","O","S",null]]])", ""},
      {6, R"({"shipmentUniqueIds":["S1","S2"]})", R"([["S1","S2"]])", ""},
      {7, R"({"shipmentUniqueId":"S1","parcelUniqueId":"P1"})", R"(["S1","P1"])", ""},
      {8, R"({"shipmentUniqueId":"S1","reason":"why"})", R"(["S1","why"])", ""},
      {9, R"({"revisionVersion":4294967295})", "[4294967295]", ""},
      {10, R"({"recoveryAuthorizationId":"R","shipmentUniqueId":"S"})", R"(["R","S"])", ""},
      {11, R"({"filter":{"module":"SYNC","level":"WARNING","result":"SUCCESS","from":"f","to":"t","correlationId":"c"},"page":1,"pageSize":50})",
       R"([["SYNC","WARNING","SUCCESS","f","t","c"],1,50])", ""},
      {12, R"({"scope":"RECENT_24_HOURS"})", R"([{"RECENT_24_HOURS":null}])", ""},
      {13, R"({"sourceKey":"erpCustomerDocument","sourceCustomerId":"C-1"})", R"(["erpCustomerDocument","C-1"])", ""},
      {14, R"({"testId":"01J0000000000000000000000A"})", R"(["01J0000000000000000000000A"])", ""},
  };
  for (const Case& c : cases) {
    // The object decides the record through the trial, and the array is then read by that record
    // alone, since the trial could give it to an earlier record.
    auto from_object = json::from_json<Payload>(c.object);
    ASSERT_TRUE(from_object) << c.object << ": " << from_object.error().message();
    EXPECT_EQ(static_cast<int>(from_object->index()), c.index) << c.object;
    auto from_array = same_record(*from_object, c.array);
    ASSERT_TRUE(from_array) << c.array;
    EXPECT_EQ(*from_array, *from_object) << c.array;
    // For every case here, writing yields the object form, never the array form.
    auto written = json::to_json(*from_object);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.written.empty() ? c.object : c.written);
  }
}

TEST(CommandPayloadRecords, OptionalMembersAreNullOrLeftOutAsThePipeFormSays) {
  // Absent optionals are written differently by record: a recovery resolution leaves out
  // shipmentUniqueId, a test order writes testRunId as null, and an empty filter writes each
  // member as null.
  EXPECT_EQ(*json::to_json(Payload(RecoveryResolutionPayload{"R", std::nullopt})), R"({"recoveryAuthorizationId":"R"})");
  EXPECT_EQ(*json::to_json(Payload(ErpSourceSelectionV1{ErpSourceKeyV1::erpSales, std::nullopt})),
            R"({"sourceKey":"erpSales"})");
  EXPECT_EQ(*json::to_json(Payload(ProcessTestOrderPayload{"A", "O", std::nullopt})),
            R"({"accountUniqueId":"A","sourceOrderRef":"O","testRunId":null})");
  EXPECT_EQ(*json::to_json(Payload(ReadDiagnosticsPayload{{}, 0, 0})),
            R"({"filter":{"module":null,"level":null,"result":null,"from":null,"to":null,"correlationId":null},"page":0,"pageSize":0})");
  EXPECT_EQ(*json::to_json(Payload(EmptyCommandPayload{})), "{}");
}

TEST(CommandPayloadRecords, ArraysMayLeaveOffOnlyTheFieldsThatSaySo) {
  // Records whose trailing member may be left off read short arrays. TestBatchItemV1 still needs
  // all four elements, nulls included; three are refused in the refusal table.
  auto recovery = on_payload<RecoveryResolutionPayload>(R"(["R"])");
  ASSERT_TRUE(recovery);
  EXPECT_EQ(*recovery, (RecoveryResolutionPayload{"R", std::nullopt}));
  auto source = on_payload<ErpSourceSelectionV1>(R"(["erpSales"])");
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, (ErpSourceSelectionV1{ErpSourceKeyV1::erpSales, std::nullopt}));
  auto item = on_payload<TestBatchItemV1>(R"(["A","O",null,null])");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (TestBatchItemV1{"A", "O", std::nullopt, std::nullopt}));
  // The filter reads from an empty object with every member at its default.
  auto filter = on_payload<DiagnosticQueryFilterV1>("{}");
  ASSERT_TRUE(filter);
  EXPECT_EQ(*filter, DiagnosticQueryFilterV1{});
}

TEST(CommandPayloadRecords, RefusalsCarryTheirKeysListsAndExpectedTexts) {
  // got is computed while the table is built, so every refusal runs even when an earlier row fails
  // its comparison.
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A missing field is reported as the first one absent in declaration order; for example,
  // ReadDiagnosticsPayload with only pageSize names filter, not page. An unknown key lists every
  // field the record accepts.
  const Case cases[] = {
      // Keys: unknown, duplicate (null first included), missing in declaration order.
      {refusal<ErpSourceSelectionV1>(R"({"sourceKey":"erpSales","sourceCustomerId":"C","x":1})"),
       "unknown field `x`, expected one of `sourceKey` or `sourceCustomerId`"},
      {refusal<EmptyCommandPayload>(R"({"a":1})"), "unknown field `a`, there are no fields"},
      {refusal<EmptyCommandPayload>("[1]"), "invalid length 1, expected 0 elements in sequence"},
      {refusal<EmptyCommandPayload>("null"), "invalid type: null, expected struct EmptyCommandPayload"},
      {refusal<ErpSourceSelectionV1>(R"({"sourceKey":"erpSales","sourceCustomerId":null,"sourceCustomerId":"C"})"),
       "duplicate field `sourceCustomerId`"},
      {refusal<ErpConnectionTestSelectionV1>(R"({"testId":"x","testId":"x"})"), "duplicate field `testId`"},
      {refusal<ErpConnectionTestSelectionV1>("{}"), "missing field `testId`"},
      {refusal<ApplyPrintProfilePayload>(R"({"version":3})"), "unknown field `version`, expected `revisionVersion`"},
      {refusal<GenerateDiagnosticPackagePayload>(R"({"scope":"RECENT_24_HOURS","scope":"RECENT_24_HOURS"})"),
       "duplicate field `scope`"},
      {refusal<RecoveryResolutionPayload>(R"({"shipmentUniqueId":"S"})"), "missing field `recoveryAuthorizationId`"},
      {refusal<TestBatchPayload>("{}"), "missing field `action`"},
      {refusal<ProcessSelectedCandidatesPayload>(R"({"items":[]})"), "missing field `mode`"},
      {refusal<ReadDiagnosticsPayload>(R"({"pageSize":1})"), "missing field `filter`"},
      {refusal<TestPrintPayload>(R"({"providerCode":"SF","officialTemplateCode":"T","profileVersion":1})"),
       "missing field `preview`"},
      {refusal<TestPrintPayload>(R"({"schemaVersion":1})"),
       "unknown field `schemaVersion`, expected one of `providerCode`, `officialTemplateCode`, `profileVersion`, or `preview`"},
      // Array forms.
      {refusal<TestBatchItemV1>(R"(["A","O",null])"), "invalid length 3, expected struct TestBatchItemV1 with 4 elements"},
      {refusal<ReprintParcelPayload>(R"(["S"])"), "invalid length 1, expected struct ReprintParcelPayload with 2 elements"},
      {refusal<ReprintParcelPayload>(R"(["S","P","x"])"), "invalid length 3, expected 2 elements in sequence"},
      {refusal<ApplyPrintProfilePayload>("[]"), "invalid length 0, expected struct ApplyPrintProfilePayload with 1 element"},
      {refusal<RecoveryResolutionPayload>("[]"),
       "invalid length 0, expected struct RecoveryResolutionPayload with 2 elements"},
      {refusal<ReprintParcelPayload>(R"("S1")"), "invalid type: string, expected struct ReprintParcelPayload"},
      // Values: texts, lists, integer widths.
      {refusal<TestBatchPayload>(R"({"action":"BACKFILL","items":null})"), "invalid type: null, expected a sequence"},
      {refusal<ProcessShipmentPayload>(R"({"shipmentUniqueIds":"S1"})"),
       "invalid type: string, expected a sequence"},
      {refusal<ProcessShipmentPayload>(R"({"shipmentUniqueIds":["S1",2]})"), "invalid type: integer `2`, expected a string"},
      {refusal<ProcessShipmentPayload>(R"({"shipmentUniqueIds":["S1",null]})"), "invalid type: null, expected a string"},
      {refusal<ApplyPrintProfilePayload>(R"({"revisionVersion":"3"})"), "invalid type: string, expected u32"},
      {refusal<ApplyPrintProfilePayload>(R"({"revisionVersion":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {refusal<ApplyPrintProfilePayload>(R"({"revisionVersion":-1})"), "invalid value: integer `-1`, expected u32"},
      {refusal<ApplyPrintProfilePayload>(R"({"revisionVersion":2.0})"),
       "invalid type: floating point `2.0`, expected u32"},
      {refusal<ReadDiagnosticsPayload>(R"({"filter":{},"page":1.5,"pageSize":1})"),
       "invalid type: floating point `1.5`, expected u32"},
      // A failing item fails the list and the record.
      {refusal<TestBatchPayload>(R"({"action":"BACKFILL","items":[{"accountUniqueId":"A"}]})"),
       "missing field `sourceOrderRef`"},
      // Enumerations: the string-or-map rule of the payloads.
      {refusal<ErpSourceSelectionV1>(R"({"sourceKey":"ErpSales"})"),
       "unknown variant `ErpSales`, expected one of `productInfo`, `productStock`, `productPrice`, `erpProductInfo`, "
       "`erpPurchase`, `erpSales`, `erpInventory`, `orderReview`, `orderReviewStation`, `erpCustomer`, or "
       "`erpCustomerDocument`"},
      {refusal<DiagnosticQueryFilterV1>(R"({"level":"warning"})"),
       "unknown variant `warning`, expected one of `ERROR`, `WARNING`, `INFO`, or `DEBUG`"},
      {refusal<GenerateDiagnosticPackagePayload>(R"({"scope":"RECENT_7_DAYS"})"),
       "unknown variant `RECENT_7_DAYS`, expected `RECENT_24_HOURS`"},
      {refusal<DiagnosticQueryFilterV1>(R"({"module":{"SYNC":0}})"), "invalid type: integer `0`, expected unit"},
      {refusal<DiagnosticQueryFilterV1>(R"({"level":{"ERROR":{}}})"), "invalid type: map, expected unit"},
      {refusal<DiagnosticQueryFilterV1>(R"({"module":{}})"), "invalid value: map, expected map with a single key"},
      {refusal<DiagnosticQueryFilterV1>(R"({"module":{"SYNC":null,"BRIDGE":null}})"),
       "invalid value: map, expected map with a single key"},
      {refusal<DiagnosticQueryFilterV1>(R"({"module":["SYNC"]})"), "invalid type: sequence, expected string or map"},
      {refusal<DiagnosticQueryFilterV1>(R"({"module":3})"), "invalid type: integer `3`, expected string or map"},
  };
  // Short arrays name the record and its full element count: ["S"] for ReprintParcelPayload
  // expects a struct with 2 elements, while an overlong array expects "2 elements in sequence".
  // RecoveryResolutionPayload still asks for 2 though its second may be left off. An integral
  // float such as 2.0 is refused as floating point, not taken as an integer.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandPayloadRecords, EnumerationsReadTheTextAndTheOneKeyMapAlike) {
  // A bare text and a one-key map whose value is null read to the same value.
  auto text = on_payload<DiagnosticQueryFilterV1>(R"({"module":"SYNC","result":"SUCCESS"})");
  auto map = on_payload<DiagnosticQueryFilterV1>(R"({"module":{"SYNC":null},"result":{"SUCCESS":null}})");
  ASSERT_TRUE(text);
  ASSERT_TRUE(map);
  EXPECT_EQ(*text, *map);
  EXPECT_EQ(text->module, DiagnosticModuleV1::SYNC);
  EXPECT_EQ(text->result, DiagnosticResultV1::SUCCESS);
  auto key = on_payload<ErpSourceSelectionV1>(R"({"sourceKey":{"erpSales":null}})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->source_key, ErpSourceKeyV1::erpSales);
  // Text lookup is case-sensitive both ways: ErpSales finds no key.
  EXPECT_EQ(erp_source_key_text(ErpSourceKeyV1::erpCustomerDocument), "erpCustomerDocument");
  EXPECT_EQ(erp_source_key_from_text("erpSales"), ErpSourceKeyV1::erpSales);
  EXPECT_EQ(erp_source_key_from_text("ErpSales"), std::nullopt);
}

TEST(CommandPayloadRecords, TextsAndNumbersInRangeReadWithoutJudgement) {
  // Reading checks only type and range, so empty ids, version 0, page 0 and the top u32 page size
  // all read.
  auto empty = on_payload<ReprintParcelPayload>(R"({"shipmentUniqueId":"","parcelUniqueId":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (ReprintParcelPayload{"", ""}));
  auto zero = on_payload<ApplyPrintProfilePayload>(R"({"revisionVersion":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->revision_version, 0u);
  auto page = on_payload<ReadDiagnosticsPayload>(R"({"filter":{},"page":0,"pageSize":4294967295})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page_size, 4294967295u);
}

TEST(MiddlewareDeviceCommandKind, TextsMatchExactlyAndRefusalsListAllNineteen) {
  // TEST_PRINT sits at index 4 and GENERATE_DIAGNOSTIC_PACKAGE at 18, the last of 19 texts; the
  // one-key map form reads like the text.
  auto test_print = json::from_json<MiddlewareDeviceCommandKind>(R"("TEST_PRINT")");
  ASSERT_TRUE(test_print);
  EXPECT_EQ(static_cast<int>(*test_print), 4);
  auto package = json::from_json<MiddlewareDeviceCommandKind>(R"({"GENERATE_DIAGNOSTIC_PACKAGE":null})");
  ASSERT_TRUE(package);
  EXPECT_EQ(static_cast<int>(*package), 18);
  // Built from the enum's own texts, so each refusal's names are compared against the full list in
  // order.
  const std::vector<std::string> all(json_enum_texts(json::Tag<MiddlewareDeviceCommandKind>{}).begin(),
                                     json_enum_texts(json::Tag<MiddlewareDeviceCommandKind>{}).end());
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front(), "START_AUTO");
  EXPECT_EQ(all.back(), "GENERATE_DIAGNOSTIC_PACKAGE");
  // Lowercase, a trailing space and the empty text are all refused, and each error lists all 19
  // names.
  for (std::string_view text : {R"("test_print")", R"("TEST_PRINT ")", R"("")"}) {
    auto r = json::from_json<MiddlewareDeviceCommandKind>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::unknown_variant) << text;
    EXPECT_EQ(r.error().names, all) << text;
  }
}

TEST(DeviceCommandStatus, TextsInIndexOrderAndExactMatching) {
  // RESULT_UNKNOWN is the sixth status, index 5. DONE is not a status, and its error lists the six
  // in index order.
  auto expired = json::from_json<DeviceCommandStatus>(R"("EXPIRED")");
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, DeviceCommandStatus::EXPIRED);
  auto unknown = json::from_json<DeviceCommandStatus>(R"({"RESULT_UNKNOWN":null})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(static_cast<int>(*unknown), 5);
  auto done = json::from_json<DeviceCommandStatus>(R"("DONE")");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::unknown_variant);
  EXPECT_EQ(done.error().names,
            (std::vector<std::string>{"CREATED", "CLAIMED", "APPLIED", "REJECTED", "EXPIRED", "RESULT_UNKNOWN"}));
  EXPECT_EQ(device_command_status_text(DeviceCommandStatus::CLAIMED), "CLAIMED");
  // from_text matches exactly, so lowercase applied gives nothing.
  EXPECT_EQ(device_command_status_from_text("applied"), std::nullopt);
}

TEST(CommandPayloadFitsKind, EachKindRunsOnlyWithItsOwnRecord) {
  using K = MiddlewareDeviceCommandKind;
  const Payload empty = EmptyCommandPayload{};
  const Payload source = ErpSourceSelectionV1{ErpSourceKeyV1::erpSales, std::nullopt};
  const Payload test = ErpConnectionTestSelectionV1{"x"};
  const Payload reprint = ReprintParcelPayload{"S", "P"};
  struct Case {
    K kind;
    const Payload* payload;
    bool fits;
  };
  // In these rows, START_AUTO and STOP_AUTO accept the reprint and source payloads.
  // REFRESH_PRINTERS accepts the empty payload but not a source selection, and MANUAL_SYNC the
  // empty and source payloads but not a connection test. CANCEL_SHIPMENT refuses a reprint
  // payload.
  const Case cases[] = {
      {K::START_AUTO, &reprint, true},           {K::STOP_AUTO, &source, true},
      {K::REFRESH_PRINTERS, &empty, true},       {K::REFRESH_PRINTERS, &source, false},
      {K::MANUAL_SYNC, &empty, true},            {K::MANUAL_SYNC, &source, true},
      {K::MANUAL_SYNC, &test, false},            {K::PREVIEW_ERP_SOURCE, &source, true},
      {K::PREVIEW_ERP_SOURCE, &empty, false},    {K::TEST_ERP_CONNECTION, &test, true},
      {K::TEST_ERP_STAGING_CONNECTION, &test, true}, {K::REPRINT_PARCEL, &reprint, true},
      {K::CANCEL_SHIPMENT, &reprint, false},     {K::APPLY_PRINT_PROFILE, &empty, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_payload_fits_kind(c.kind, *c.payload), c.fits) << static_cast<int>(c.kind);
  }
  // A REFRESH_PRINTERS command whose payload is a source selection reads, and is not run.
  auto odd = json::from_json<Payload>(R"({"sourceKey":"erpSales"})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(command_payload_fits_kind(K::REFRESH_PRINTERS, *odd));
}

}  // namespace
}  // namespace brenvia
