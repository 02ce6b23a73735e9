// One written body per shipping operation kind, shared by the body and the envelope tests.
#pragma once

#include "agent-protocol/shipping_operation_bodies.hpp"

#include <string>
#include <vector>

namespace brenvia::testing {

// Pairs a kind with one exact body text. Since the text is the written-back form, a change to it
// must keep the exact member order, the escapes and the absence of spaces, not only the same data.
struct KindBody {
  // Selects which body type the text belongs to; no kind appears twice in the table below.
  ShippingOperationKindV1 kind;
  std::string body;  // every member, in declaration order, as written back
};

// One body per kind, each written in its own written form.
inline const std::vector<KindBody>& every_kind() {
  // A function-local static is built once, on the first call, and shared by every caller after
  // that. The 21 bodies hold deliberate edges: null optional members, an empty session id, a
  // search text with a space, non-ASCII and escaped-quote printer names, and a readyPrinterTargets
  // list placed before bridgeSessionId. They also hold 255 and 4294967295, the tops of the 8- and
  // 32-bit unsigned ranges. Raw string literals split over two lines join into one text, and every
  // split falls between members.
  static const std::vector<KindBody> bodies = {
      {ShippingOperationKindV1::LIST_SHIPMENTS,
       R"({"bridgeSessionId":"B1","query":{"page":1,"pageSize":20,"platform":null,"status":"READY","search":"a b"}})"},
      {ShippingOperationKindV1::GET_SHIPMENT, R"({"bridgeSessionId":"B1","shipmentUniqueId":"S1"})"},
      {ShippingOperationKindV1::DOWNLOAD_PARCEL_LABEL, R"({"bridgeSessionId":"B1","shipmentUniqueId":"S1","parcelUniqueId":"P1"})"},
      {ShippingOperationKindV1::LIST_TEST_ORDER_ACCOUNTS, R"({"bridgeSessionId":"B1"})"},
      {ShippingOperationKindV1::LIST_AUTOMATION_ACCOUNTS, R"({"bridgeSessionId":""})"},
      {ShippingOperationKindV1::GET_AUTOMATION_RUN_ACCOUNTS, R"({"bridgeSessionId":"B1","runId":"R1"})"},
      {ShippingOperationKindV1::POLL_NEXT_AUTOMATION_SHIPMENT,
       R"({"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],"bridgeSessionId":"B1","runId":"R1",)"
       R"("accountUniqueId":"AC1","excludedShipmentUniqueIds":["S1","S2"]})"},
      {ShippingOperationKindV1::LIST_TEST_ORDERS,
       R"({"bridgeSessionId":"B1","query":{"accountUniqueId":"AC1","search":null,"page":2,"pageSize":50,"scope":"ACTIVE"}})"},
      {ShippingOperationKindV1::LIST_PLATFORM_ORDER_POOL,
       R"({"bridgeSessionId":"B1","query":{"accountUniqueId":null,"platform":"PDD","category":"NEW","search":null,)"
       R"("page":1,"pageSize":20}})"},
      {ShippingOperationKindV1::PROCESS_SELECTED_CANDIDATE,
       R"({"bridgeSessionId":"B1","request":{"accountUniqueId":"AC1","sourceOrderRef":"O-1"}})"},
      {ShippingOperationKindV1::PROCESS_TEST_ORDER,
       R"({"bridgeSessionId":"B1","request":{"accountUniqueId":"AC1","sourceOrderRef":"O-1","testRunId":"TR1"}})"},
      {ShippingOperationKindV1::TEST_BATCH_STEP,
       R"({"commandId":"C1","itemIndex":255,"request":{"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],)"
       R"("bridgeSessionId":"B1","step":"REPORT_ERROR","errorCode":"PRINT_FAILED","failedStage":"PRINT"}})"},
      {ShippingOperationKindV1::BACKFILL_SHIPMENT, R"({"bridgeSessionId":"B1","shipmentUniqueId":"S1"})"},
      {ShippingOperationKindV1::BEGIN_PRINT_ATTEMPT,
       R"({"bridgeSessionId":"B1","shipmentUniqueId":"S1","request":{"attemptId":"A1","parcelUniqueId":"P1",)"
       R"("labelSha256":"ab","printerName":"标签机"}})"},
      {ShippingOperationKindV1::BEGIN_REPRINT_ATTEMPT,
       R"({"bridgeSessionId":"B1","commandId":"C1","shipmentUniqueId":"S1","request":{"attemptId":"A1",)"
       R"("parcelUniqueId":"P1","labelSha256":"ab","printerName":"P \"1\""}})"},
      {ShippingOperationKindV1::COMPLETE_PRINT_ATTEMPT,
       R"({"bridgeSessionId":"B1","attemptId":"A1","request":{"spoolerJobId":4294967295,"completionMode":"STRICT_SPOOLER",)"
       R"("deferOnly":true}})"},
      {ShippingOperationKindV1::ABORT_PRINT_ATTEMPT, R"({"bridgeSessionId":"B1","attemptId":"A1"})"},
      {ShippingOperationKindV1::MARK_PRINT_ATTEMPT_UNKNOWN,
       R"({"bridgeSessionId":"B1","attemptId":"A1","request":{"spoolerJobId":null,"errorCode":"E","errorMessage":"m"}})"},
      {ShippingOperationKindV1::EXECUTE_RECOVERY_AUTHORIZATION, R"({"bridgeSessionId":"B1","recoveryAuthorizationId":"RA1"})"},
      {ShippingOperationKindV1::LIST_PRINT_CHECKS, R"({"bridgeSessionId":"B1"})"},
      {ShippingOperationKindV1::RESOLVE_PRINT_CHECK, R"({"bridgeSessionId":"B1","attemptId":"A1","outcome":"NOT_OUTPUT"})"},
  };
  // Returning by const reference hands out the one static vector without copying; it stays valid
  // until the program ends.
  return bodies;
}

}  // namespace brenvia::testing
