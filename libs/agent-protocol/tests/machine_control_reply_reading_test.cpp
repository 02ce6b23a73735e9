// The clients' reading of a control-pipe reply: every body put into a full reply kind-first and body-first
// (a SHIPPING body at both levels) and read through the clients' entry. The orders agree except in the
// named asymmetries, each a row of its own with its body-first outcome.
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include "reply_orders.hpp"
#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia {
namespace {

using testing::every_order;
using testing::every_shipping_order;
using testing::kind_and_body;
using testing::Order;
using testing::PlacedReply;
using testing::reply_around;
using testing::verdict;

// One table entry: a result kind and its body text, the verdict every placing must give, and an
// optional outcome that replaces that verdict only for placings where the body came before the
// kind.
struct Row {
  std::string_view kind;  // a result kind, or with `shipping` a shipping result kind
  std::string body;
  std::string expect;                              // "ok" or the verdict, in every order
  std::optional<std::string> body_first = std::nullopt;  // a named asymmetry: the outcome when a body came first
  // When set, run_rows places the body with every_shipping_order, so it sits inside a SHIPPING
  // body at both levels; plain rows use every_order.
  bool shipping = false;
};

// Builds a Row with shipping set, so shipping tables list kind, body, verdict and body-first
// outcome in the same positions as plain rows.
Row shipping_row(std::string_view kind, std::string body, std::string expect,
                 std::optional<std::string> body_first = std::nullopt) {
  // Positional fields follow Row's declaration order; the strings and the optional are moved in,
  // not copied.
  return Row{kind, std::move(body), std::move(expect), std::move(body_first), true};
}

// Runs one table: each row in every order; a row that reads gives one value in all of them.
void run_rows(const std::vector<Row>& rows) {
  // Each row is checked on its own; nothing read for one row is compared with another row.
  for (const Row& row : rows) {
    // Each placed reply carries its full text and a body_first flag; run_rows reads both and
    // nothing else.
    const auto placed = row.shipping ? every_shipping_order(row.kind, row.body) : every_order(row.kind, row.body);
    // Holds the value of the first placing that read, so a row expected to read "ok" must give one
    // and the same value in every order.
    std::optional<MachineControlRpcResponseV1> first;
    for (const PlacedReply& reply : placed) {
      // Every placing goes through the clients' single entry, with no per-order reader.
      auto read = read_machine_control_response(reply.text);
      // The body-first outcome applies only when both the placing and the row say so; e.g. the
      // deep row expects "ok" kind-first and "nesting limit exceeded" when the body came first.
      const std::string& want = reply.body_first && row.body_first ? *row.body_first : row.expect;
      // Streams the placed text so a failing verdict shows which order produced it.
      EXPECT_EQ(verdict(read), want) << reply.text;
      // A refused read has no value to compare, so only readable placings take part in the
      // equality check.
      if (!read) continue;
      // The first success is moved into first; every later success must compare equal to it with
      // the value type's own operator==.
      if (first) EXPECT_TRUE(*read == *first) << "orders read different values: " << reply.text;
      else first = std::move(*read);
    }
  }
}

// Gives depth opening brackets then depth closing brackets; nested_arrays(3) is "[[[]]]", empty
// arrays nested three deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The expected-type part of the verdict when an ERROR body is neither an object nor a non-integer
// number; rows prepend "invalid type ".
constexpr std::string_view kErrorExpected = "struct variant MachineControlRpcResultV1::Error";
// The verdict when a claim item's payload matches no payload record; the null payload and the
// unknown-member payload both end here.
const std::string kPayloadMismatch =
    "custom data did not match any variant of untagged enum MiddlewareDeviceCommandPayloadV1";

// A complete preview artifact body with pageWidthMm spliced in verbatim, so a row can put a float
// spelling, an overflowing number or a quoted string in that one place.
std::string artifact_body(std::string_view width) {
  return R"({"artifactId":"A","sha256":"h","sizeBytes":10,"pageCount":1,"pageWidthMm":)" + std::string(width) +
         R"(,"pageHeightMm":130.5,"sourceSnapshotId":"s","providerCode":"SF","officialTemplateCode":"t",)"
         R"("paperSpecKey":"76x130","layoutVersion":1,"inputContractVersion":1,"fontVersion":1,"expiresAt":"E"})";
}

// Covers ERROR bodies, kinds with no body or a scalar body, preview floats, and the checks a held
// body gets that text reading skips.
TEST(ClientReplyReading, EnvelopeBodiesAndBodilessKinds) {
  // An ERROR body whose unknown member nests 200 arrays deep; it reads kind-first, but when the
  // body came first it is refused at the nesting limit.
  const std::string deep = R"({"error_code":"X","skipped":)" + nested_arrays(200) + "}";
  // Every row here is a plain result kind, so every_order places each body kind-first and
  // body-first.
  run_rows({
      {"ERROR", R"({"error_code":"X","backend_code":-1,"trace_id":"t","other":[{"a":null}]})", "ok"},
      {"ERROR", R"({"backend_code":-1})", "missing field error_code"},
      {"ERROR", R"({"error_code":"X","backend_code":2147483648})", "invalid value i32"},
      {"ERROR", R"({"error_code":"X","backend_code":1.0})", "invalid type i32"},
      // A non-integer number where the body stands reads as a body without error_code, on every road.
      {"ERROR", "1.5", "missing field error_code"},
      {"ERROR", "-2e3", "missing field error_code"},
      {"ERROR", "5", "invalid type " + std::string(kErrorExpected)},
      {"ERROR", "null", "invalid type " + std::string(kErrorExpected)},
      {"ERROR", R"(["X"])", "invalid type " + std::string(kErrorExpected)},
      {"MANUAL_SYNC_ACCEPTED", "null", "ok"},
      {"MANUAL_SYNC_ACCEPTED", "{}", "invalid type unit variant MachineControlRpcResultV1::ManualSyncAccepted"},
      {"PRINT_RECOVERY_ACCEPTED", "false", "invalid type unit variant MachineControlRpcResultV1::PrintRecoveryAccepted"},
      {"PRINT_ATTEMPT_RECOVERY", "null", "ok"},
      {"INCOMPLETE_PRINT_ATTEMPTS", "true", "ok"},
      {"INCOMPLETE_PRINT_ATTEMPTS", "1", "invalid type a boolean"},
      {"PRINT_ATTEMPT_RECOVERIES", "null", "invalid type a sequence"},
      // The service's own floats read alike whichever came first.
      {"LABEL_PDF_PREVIEW_ARTIFACT", artifact_body("75.0"), "ok"},
      {"LABEL_PDF_PREVIEW_ARTIFACT", artifact_body("7.5e1"), "ok"},
      {"LABEL_PDF_PREVIEW_ARTIFACT", artifact_body("1e400"), "invalid value f64"},
      {"LABEL_PDF_PREVIEW_ARTIFACT", artifact_body("\"75\""), "invalid type f64"},
      // Skipped members are only checked for form when read straight from the text; a held body is
      // checked whole (depth, UTF-8, surrogates).
      {"ERROR", deep, "ok", "nesting limit exceeded"},
      {"ERROR", R"({"error_code":"X","skipped":"\ud800"})", "ok", "syntax error lone surrogate in hex escape"},
      {"ERROR", "{\"error_code\":\"X\",\"skipped\":\"\xC3\x28\"}", "ok", "syntax error invalid unicode code point"},
  });
  // A reply must be one value: a second one, or the reply's own errors, fail whatever the body.
  for (std::string_view text : {std::string_view(R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED"}} {})"),
                                std::string_view(R"({"protocolVersion":1,"result":{"kind":"MANUAL_SYNC_ACCEPTED"},"x":1})"),
                                std::string_view(R"({"result":{"kind":"MANUAL_SYNC_ACCEPTED"}})")}) {
    // A trailing second value, an unknown member on the reply itself and a missing protocolVersion
    // are each refused, whatever the body would give.
    EXPECT_FALSE(read_machine_control_response(text)) << text;
  }
  // The whole reply also reads as an array, [protocolVersion, [kind, body]], with the ERROR body
  // an object inside it.
  auto array_form = read_machine_control_response(R"([1,["ERROR",{"error_code":"X"}]])");
  // On failure the assert prints the reader's message, and the pointer below is not reached.
  ASSERT_TRUE(array_form) << array_form.error().message();
  // The ERROR kind gives an AgentErrorBody, so body_if yields that record and its error_code is
  // the "X" sent.
  EXPECT_EQ(array_form->result.body_if<AgentErrorBody>()->error_code, "X");
}

// A preview artifact read in every order keeps its exact width and height, not only an equal
// verdict.
TEST(ClientReplyReading, ArtifactFloatsKeepTheirValueInBothOrders) {
  // artifact_body("75.0") writes 75.0 as the width, which the test then compares exactly.
  for (const auto& reply : every_order("LABEL_PDF_PREVIEW_ARTIFACT", artifact_body("75.0"))) {
    auto read = read_machine_control_response(reply.text);
    ASSERT_TRUE(read) << reply.text << "\n" << read.error().message();
    // body_if gives null when the body held is not a preview artifact; the next assert stops
    // before that null is used.
    const auto* artifact = read->result.body_if<LabelPdfPreviewArtifactV1>();
    ASSERT_NE(artifact, nullptr);
    // Exact equality is sound here because 75.0 and 130.5 are exactly representable as binary
    // doubles.
    EXPECT_EQ(artifact->page_width_mm, 75.0);
    EXPECT_EQ(artifact->page_height_mm, 130.5);
  }
}

// Covers the background status in object and array forms and its nested print-check notice,
// including the orders where they differ.
TEST(ClientReplyReading, ServiceStatusAndNotice) {
  // A notice in object form whose outcome is null; it reads "ok" when placed as printCheckNotice.
  const std::string notice = R"({"attemptId":"a","waybillNo":"w","state":"APPLIED","outcome":null})";
  // The three members every object-form status needs; rows wrap it in braces and append one
  // further member to test that member alone.
  const std::string base = R"("statusCode":3,"maintenancePending":false,"maintenanceReady":true)";
  // Row values probe the field types: statusCode 256 overflows u8, 1.5 is not an integer, and null
  // is refused for the sequence and u32 members.
  run_rows({
      {"BACKGROUND_STATUS", "{" + base + "}", "ok"},
      {"BACKGROUND_STATUS", R"({"maintenancePending":false})", "missing field statusCode"},
      {"BACKGROUND_STATUS", R"({"statusCode":256,"maintenancePending":false,"maintenanceReady":true})", "invalid value u8"},
      {"BACKGROUND_STATUS", R"({"statusCode":1.5,"maintenancePending":false,"maintenanceReady":true})", "invalid type u8"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"printChecks":null})", "invalid type a sequence"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"printCheckTotal":null})", "invalid type u32"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"serviceState":1})", "unknown field serviceState"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"printCheckNotice":)" + notice + "}", "ok"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"printCheckNotice":{"attemptId":"a","waybillNo":"w","state":"applied"}})",
       "unknown variant applied"},
      {"BACKGROUND_STATUS", "{" + base + R"(,"printCheckNotice":{"attemptId":"a","waybillNo":"w","state":"APPLIED","x":1}})",
       "unknown field x"},
      // The array forms: five to eight status elements, exactly four notice elements.
      {"BACKGROUND_STATUS", R"([null,3,null,false,true])", "ok"},
      {"BACKGROUND_STATUS", R"(["前台",3,"R1",false,true,[],25,["a","w",{"APPLIED":null},"NOT_OUTPUT"]])", "ok"},
      {"BACKGROUND_STATUS", R"([null,3,null,false])", "invalid length 4 struct ServiceBackgroundStatusV1 with 8 elements"},
      {"BACKGROUND_STATUS", R"([null,3])", "invalid length 2 struct ServiceBackgroundStatusV1 with 8 elements"},
      {"BACKGROUND_STATUS", R"([])", "invalid length 0 struct ServiceBackgroundStatusV1 with 8 elements"},
      {"BACKGROUND_STATUS", R"([null,3,null,false,true,[],0,["a","w","APPLIED"]])",
       "invalid length 3 struct PrintCheckNoticeV1 with 4 elements"},
      // Over-long arrays: the text reader stops at the extra element, a held tree counts them all.
      {"BACKGROUND_STATUS", R"([null,3,null,false,true,[],0,null,1])", "trailing characters",
       "invalid length 9 8 elements in sequence"},
      // {"X":{}} as an enumeration value only from a held tree.
      {"BACKGROUND_STATUS", "{" + base + R"(,"printCheckNotice":["a","w",{"APPLIED":{}},null]})",
       "invalid type unit", "ok"},
  });
  // Builds a body-first reply around the shortest array form, five elements, and reads it through
  // the clients' entry.
  auto read = read_machine_control_response(reply_around(kind_and_body("BACKGROUND_STATUS", "[null,3,null,false,true]", Order::body_first)));
  ASSERT_TRUE(read);
  // body_if gives null unless the body read as a ServiceBackgroundStatusV1; the assert below stops
  // there if not.
  const auto* status = read->result.body_if<ServiceBackgroundStatusV1>();
  ASSERT_NE(status, nullptr);
  // The five elements fill the first five fields; the last three take their defaults of an empty
  // list, 0 and nullopt.
  EXPECT_EQ(*status, (ServiceBackgroundStatusV1{std::nullopt, 3, std::nullopt, false, true, {}, 0, std::nullopt}));
}

// Covers heartbeat, claim and ack records as the clients read them, objects and arrays, including
// the claim item rules.
TEST(ClientReplyReading, ForwardedDeviceRecordsInTheClientsForms) {
  // A readable claim item in object form; one row puts it on both sides of a bad item to show that
  // a single bad item fails the whole reply.
  const std::string item = R"({"commandId":"C","requestId":"Q","kind":"START_AUTO","payload":{}})";
  // Wraps comma-separated items in a claim body with serverTime "T"; claim("") gives an empty
  // items array, which reads.
  auto claim = [](const std::string& items) { return R"({"items":[)" + items + R"(],"serverTime":"T"})"; };
  // Integer fields refuse 30.0 and values past u32, and an unknown member is refused by name.
  run_rows({
      {"HEARTBEAT", R"({"serverTime":"T","heartbeatIntervalSeconds":30,"onlineWindowSeconds":90})", "ok"},
      {"HEARTBEAT", R"({"serverTime":"T","heartbeatIntervalSeconds":30.0,"onlineWindowSeconds":90})", "invalid type u32"},
      {"HEARTBEAT", R"({"serverTime":"T","heartbeatIntervalSeconds":4294967296,"onlineWindowSeconds":90})",
       "invalid value u32"},
      {"HEARTBEAT", R"({"serverTime":"T","heartbeatIntervalSeconds":1,"onlineWindowSeconds":1,"signals":null})",
       "invalid type a sequence"},
      {"HEARTBEAT", R"({"serverTime":"T","heartbeatIntervalSeconds":1,"onlineWindowSeconds":1,"tenth":1})",
       "unknown field tenth"},
      {"HEARTBEAT", R"(["T",30,90,null])", "ok"},
      {"HEARTBEAT", R"(["T",30,90,"R",18446744073709551615,null,null,true,["GOODS_SYNC"]])", "ok"},
      {"HEARTBEAT", R"(["T",30,90])", "invalid length 3 struct MiddlewareDeviceHeartbeatOutV1 with 9 elements"},
      {"HEARTBEAT", R"(["T",30,90,null,null,null,null,null,[],0])", "trailing characters",
       "invalid length 10 9 elements in sequence"},
      {"CLAIM", claim(""), "ok"},
      {"CLAIM", R"({"serverTime":"T"})", "missing field items"},
      {"CLAIM", R"({"items":null,"serverTime":"T"})", "invalid type a sequence"},
      {"CLAIM", R"([[],"T"])", "ok"},
      {"CLAIM", R"([[]])", "invalid length 1 struct MiddlewareDeviceCommandClaimOutV1 with 2 elements"},
      {"CLAIM", claim(R"(["C","Q","REPRINT_PARCEL",null,["S1","P1"],null])"), "ok"},
      {"CLAIM", claim(R"(["C","Q","START_AUTO",null,{}])"),
       "invalid length 5 struct MiddlewareDeviceCommandClaimItemV1 with 6 elements"},
      {"CLAIM", claim(R"({"payload":[],"kind":"STOP_AUTO","requestId":"Q","commandId":"C"})"), "ok"},
      // An item that does not read fails the whole reply: unknown key, no payload record, null payload.
      {"CLAIM", claim(item + "," + R"({"commandId":"C2","requestId":"Q","kind":"START_AUTO","payload":{},"x":1})" + "," + item),
       "unknown field x"},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":"START_AUTO","payload":{"nothing":1}})"), kPayloadMismatch},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":"START_AUTO","payload":null})"), kPayloadMismatch},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":"START_AUTO"})"), "missing field payload"},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":"start_auto","payload":{}})"), "unknown variant start_auto"},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","expectedRunId":null,"expectedRunId":"R","kind":"START_AUTO","payload":{}})"),
       "duplicate field expectedRunId"},
      // The kind as {"X":{}} only on the held road.
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":{"START_AUTO":{}},"payload":{}})"), "invalid type unit", "ok"},
      {"CLAIM", claim(R"({"commandId":"C","requestId":"Q","kind":{"START_AUTO":null},"payload":{}})"), "ok"},
      {"ACK", R"({"commandId":"C","status":"APPLIED","resultCode":"OK","finishedAt":"T"})", "ok"},
      {"ACK", R"(["C","RESULT_UNKNOWN","OK","T"])", "ok"},
      {"ACK", R"(["C","APPLIED","OK"])", "invalid length 3 struct MiddlewareDeviceCommandAckOutV1 with 4 elements"},
      {"ACK", R"({"commandId":"C","status":"APPLIED","resultCode":"OK","finishedAt":null})", "invalid type a string"},
      {"ACK", R"({"commandId":"C","status":"DONE","resultCode":"OK","finishedAt":"T"})", "unknown variant DONE"},
  });
}

// json::from_json on these records refuses the array forms, and it keeps a claim item whose
// payload does not read instead of failing the claim.
TEST(ClientReplyReading, TheServiceStillReadsTheCloudsRepliesItsOwnWay) {
  // Objects only, and an item that does not read is set aside with its id.
  EXPECT_FALSE(json::from_json<MiddlewareDeviceHeartbeatOutV1>(R"(["T",30,90,null])"));
  // The same four-element ack array reads "ok" through the clients' entry in the table above; here
  // it is refused.
  EXPECT_FALSE(json::from_json<MiddlewareDeviceCommandAckOutV1>(R"(["C","APPLIED","OK","T"])"));
  // This claim's only item has a payload that matches no record; through the clients' entry that
  // fails the reply with kPayloadMismatch.
  auto claim = json::from_json<MiddlewareDeviceCommandClaimOutV1>(
      R"({"items":[{"commandId":"C1","requestId":"Q","kind":"START_AUTO","payload":{"nothing":1}}],"serverTime":"T"})");
  // The claim itself reads; only the bad item is set apart.
  ASSERT_TRUE(claim) << claim.error().message();
  // The bad item goes to unreadable with its command id kept, and nothing lands in readable.
  EXPECT_TRUE(claim->items.readable.empty());
  ASSERT_EQ(claim->items.unreadable.size(), 1u);
  EXPECT_EQ(claim->items.unreadable[0].command_id, "C1");
}

// Covers shipping results placed inside a SHIPPING body, and then the SHIPPING body's own kind and
// response members.
TEST(ClientReplyReading, ShippingResultsAtBothLevels) {
  // The expected-type text when a RECOVERY_AUTHORIZATION_EXECUTED body is an integer or a string;
  // a non-integer number instead reads as an object missing its id.
  constexpr std::string_view kRecoveryExpected = "struct variant ShippingRpcResultV1::RecoveryAuthorizationExecuted";
  // Eight booleans, the last element of a shipment array.
  const std::string actions = R"([false,false,false,false,false,false,false,false])";
  // A nine-element parcel array, a full ShipmentParcelV1 with its absent values written as null.
  const std::string parcel = R"(["P",1,"MAIN",null,true,false,0,null,null])";
  // Eleven elements: nine scalars, a one-parcel list and the action flags; the short rows cut this
  // array at various points.
  const std::string shipment =
      R"(["U","NORMAL","READY","t",null,null,null,null,"REDRAWN",[)" + parcel + "]," + actions + "]";
  // Each row is built with shipping_row, so every_shipping_order places it at both levels.
  run_rows({
      shipping_row("RECOVERY_AUTHORIZATION_EXECUTED", R"({"recovery_authorization_id":"R","x":[1]})", "ok"),
      shipping_row("RECOVERY_AUTHORIZATION_EXECUTED", "{}", "missing field recovery_authorization_id"),
      shipping_row("RECOVERY_AUTHORIZATION_EXECUTED", "1.5", "missing field recovery_authorization_id"),
      shipping_row("RECOVERY_AUTHORIZATION_EXECUTED", "7", "invalid type " + std::string(kRecoveryExpected)),
      shipping_row("RECOVERY_AUTHORIZATION_EXECUTED", R"("R")", "invalid type " + std::string(kRecoveryExpected)),
      shipping_row("SHIPMENT", shipment, "ok"),
      // Short arrays name the first missing element without an absent value.
      shipping_row("SHIPMENT", R"(["U","NORMAL","READY","t"])", "invalid length 9 struct ShipmentV1 with 11 elements"),
      shipping_row("SHIPMENT", R"(["U","NORMAL","READY","t",null,null])", "invalid length 9 struct ShipmentV1 with 11 elements"),
      shipping_row("SHIPMENT", R"(["U","NORMAL","READY","t",null,null,null,null,"REDRAWN",[]])",
                   "invalid length 10 struct ShipmentV1 with 11 elements"),
      shipping_row("SHIPMENT", R"(["U","NORMAL","READY"])", "invalid length 3 struct ShipmentV1 with 11 elements"),
      shipping_row("SHIPMENT", R"(["U","NORMAL","READY","t",null,null,null,null,"REDRAWN",[["P",1,"MAIN",null,true]],)" +
                                   actions + "]",
                   "invalid length 6 struct ShipmentParcelV1 with 9 elements"),
      shipping_row("SHIPMENT_LIST", R"([[]])", "invalid length 4 struct ShipmentListV1 with 7 elements"),
      shipping_row("SHIPMENT_LIST", R"([[],[],[],[]])", "invalid length 4 struct ShipmentListV1 with 7 elements"),
      shipping_row("SHIPMENT_LIST", "[[" + shipment + "],[],[],[],1,1,20]", "ok"),
      // The order interval reads alike on every road.
      shipping_row("AUTOMATION_RUN_ACCOUNTS",
                   R"({"runId":"R","accounts":[],"accountSelectionVersion":1,"nextOrderIntervalSeconds":1.5,"idleOrderPollIntervalSeconds":5})",
                   "ok"),
      shipping_row("AUTOMATION_RUN_ACCOUNTS",
                   R"({"runId":"R","accounts":[],"accountSelectionVersion":1,"nextOrderIntervalSeconds":0.05,"idleOrderPollIntervalSeconds":5})",
                   "custom interval out of range"),
      // Named asymmetries: {"X":{}} values, over-long arrays, a number where a record stands.
      shipping_row("AUTOMATION_POLL", R"({"accountUniqueId":"A","status":{"IDLE":{}}})", "invalid type unit", "ok"),
      shipping_row("PARCEL_LABEL", R"(["JVBERi0=","h","x"])", "trailing characters", "invalid length 3 2 elements in sequence"),
      shipping_row("SHIPMENT", "1.5", "invalid type struct ShipmentV1", "missing field uniqueId"),
      shipping_row("PRINT_CHECKS", "2.5", "invalid type struct ShippingPrintCheckListV1", "unknown field $brenvia::json::number"),
  });
  // The shipping kind itself: an integer index, a kind of the wrong type, or {"X":{}}, only once the
  // SHIPPING body is held.
  run_rows({
      {"SHIPPING", R"([13,{"recovery_authorization_id":"R"}])", "invalid type variant identifier", "ok"},
      {"SHIPPING", R"({"kind":true,"response":{}})", "syntax error expected value", "invalid type variant identifier"},
      {"SHIPPING", R"({"kind":{"RECOVERY_AUTHORIZATION_EXECUTED":{}},"response":{"recovery_authorization_id":"R"}})",
       "invalid type unit", "ok"},
      {"SHIPPING", R"({"kind":"SHIPMENT_LIST"})", "missing field response"},
      {"SHIPPING", R"({"response":{}})", "missing field kind"},
  });
}

// The text reader and the held-tree reader agree on which element a short template profile array
// lacks.
TEST(ClientReplyReading, AShortTemplateProfileNamesOrientation) {
  // The paper sizes have absent values of their own, so the first element without one is orientation (4).
  for (std::string_view text : {R"(["t",1])", R"(["t",1,null])", R"(["t",1,null,null])"}) {
    // Two, three or four elements all fail at index 4, since the paper sizes at indices 2 and 3
    // may be absent.
    EXPECT_EQ(verdict(testing::on_text<PrintTemplateProfileV1>(text)),
              "invalid length 4 struct PrintTemplateProfileV1 with 11 elements") << text;
    // The held-tree reading gives the same message, so this asymmetry does not arise for short
    // arrays.
    EXPECT_EQ(verdict(testing::on_held<PrintTemplateProfileV1>(text)),
              "invalid length 4 struct PrintTemplateProfileV1 with 11 elements") << text;
  }
  // One element lacks index 1, and that element has no absent value, so the length reported is 1.
  EXPECT_EQ(verdict(testing::on_text<PrintTemplateProfileV1>(R"(["t"])")),
            "invalid length 1 struct PrintTemplateProfileV1 with 11 elements");
  // All eleven elements present read "ok", the lower bound the short cases fall under.
  EXPECT_EQ(verdict(testing::on_text<PrintTemplateProfileV1>(R"(["t",1,500,300,"PORTRAIT",0,100,100,0,0,"QUEUE_IDLE"])")), "ok");
}

}  // namespace
}  // namespace brenvia
