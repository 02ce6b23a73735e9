/*
 * Checks the exact wire texts of several device-facing values: enumeration text tables in index
 * order, the automation poll body, strict reading of a printer target, and exact matching of
 * completion-mode text. The texts helper turns a library span into a vector so gtest can compare
 * and print whole lists. The poll body is written from two lists and always carries both keys.
 */
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

template <class E>
std::vector<std::string> texts() {
  // The empty Tag<E> object only picks the overload for E; the returned span is copied into owned
  // strings so the comparison does not depend on the span's storage.
  auto span = json_enum_texts(json::Tag<E>{});
  return {span.begin(), span.end()};
}

TEST(DeviceValueTexts, EnumerationTextsInIndexOrder) {
  // Position is the enumeration index, so reordering these texts would change which value an
  // index-based reader picks.
  EXPECT_EQ(texts<PrintCheckOutcomeV1>(), (std::vector<std::string>{"OUTPUT_CONFIRMED", "NOT_OUTPUT"}));
  EXPECT_EQ(texts<ShippingTestBatchStepV1>(),
            (std::vector<std::string>{"PREPARE", "CANCEL_LOGISTICS", "BACKFILL", "CANCEL_BACKFILL", "REPORT_ERROR"}));
  // The stage list shares names with the step list but adds PENDING and PRINT and has no
  // REPORT_ERROR, so the two tables cannot stand in for each other.
  EXPECT_EQ(texts<ShippingTestBatchStageV1>(), (std::vector<std::string>{"PENDING", "PREPARE", "PRINT",
                                                                         "CANCEL_LOGISTICS", "BACKFILL",
                                                                         "CANCEL_BACKFILL"}));
  EXPECT_EQ(*json::to_json(PrintCheckOutcomeV1::NOT_OUTPUT), R"("NOT_OUTPUT")");
  EXPECT_EQ(shipping_test_batch_stage_text(ShippingTestBatchStageV1::CANCEL_BACKFILL), "CANCEL_BACKFILL");
}

TEST(DeviceValueTexts, PollBodyAlwaysHasBothListsInOrder) {
  // Empty lists still write both keys, with readyPrinterTargets before excludedShipmentUniqueIds.
  EXPECT_EQ(*serialize_automation_poll_body({}, {}), R"({"readyPrinterTargets":[],"excludedShipmentUniqueIds":[]})");
  // Excluded ids keep the caller's order (S2 before S1) rather than being sorted, and the quote
  // inside a template code is escaped.
  EXPECT_EQ(*serialize_automation_poll_body({{"SF", "T1"}, {"JD", "T\"2"}}, {"S2", "S1"}),
            R"({"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"},{"providerCode":"JD","templateCode":"T\"2"}],)"
            R"("excludedShipmentUniqueIds":["S2","S1"]})");
}

TEST(DeviceValueTexts, PrinterTargetIsStrictWhenRead) {
  // The array form is read by position: provider code first, then template code.
  auto target = json::from_json<ShippingPrinterTargetV1>(R"(["SF","T1"])");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (ShippingPrinterTargetV1{"SF", "T1"}));
  // A single unknown key refuses the whole target and is reported as unknown_field.
  auto extra = json::from_json<ShippingPrinterTargetV1>(R"({"providerCode":"SF","templateCode":"T1","x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, json::ErrorKind::unknown_field);
}

TEST(DeviceValueTexts, CompletionModeTextIsMatchedExactly) {
  EXPECT_EQ(print_completion_mode_from_text("QUEUE_IDLE"), PrintCompletionModeV1::QUEUE_IDLE);
  // Matching is exact, so a hyphen in place of the underscore is an unknown variant; the error
  // lists every accepted name in index order.
  auto hyphen = json::from_json<PrintCompletionModeV1>(R"("QUEUE-IDLE")");
  ASSERT_FALSE(hyphen);
  EXPECT_EQ(hyphen.error().kind, json::ErrorKind::unknown_variant);
  EXPECT_EQ(hyphen.error().names, (std::vector<std::string>{"STRICT_SPOOLER", "QUEUE_IDLE"}));
}

}  // namespace
}  // namespace brenvia
