/*
 * Checks the shipment and shipment-list records against golden texts and a table of reader
 * verdicts. full_shipment and kFullShipment describe the same record. edited replaces or removes
 * one member at a path inside a text, outcome turns a read into "ok" or its error message, and
 * written gives the writer's text. Three roads read the same text: on_value for cloud data, and
 * on_held and on_text for the pipe. They agree on golden data but differ on repeated keys and on
 * the {"X":{}} code form. Defaults of absent members, array forms and integer limits are covered
 * as well.
 */
#include "agent-protocol/shipment_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

using testing::edited;
using testing::on_held;
using testing::on_text;
using testing::on_value;
using testing::outcome;
using testing::written;

// Builds the record that kFullShipment describes; its empty optionals (recipientUnit, the first
// parcel's timestamps, the second parcel's waybill) must be written as null.
ShipmentV1 full_shipment() {
  ShipmentV1 s;
  s.unique_id = "S1";
  s.purpose = "TEST";
  s.status = "READY";
  s.status_text = "待打印";
  s.logistics_platform_code = "SF";
  s.label_template_code = "T100";
  // The address holds a quotation mark and a backslash, so the golden text checks both escapes.
  s.recipient = ShipmentRecipientV1{"上海市 \"1\"号\\B"};
  s.label_render_content = ShipmentLabelRenderContentV1{"张*", "138****0000", "李*", "139****0000", "北京", std::nullopt,
                                                        "易碎\n轻放\x01"};
  s.label_render_mode = LabelRenderModeV1::ORIGINAL;
  // The two parcels cover both roles, a present and an empty waybill, printCount at 0 and at the
  // u32 maximum 4294967295, and timestamps in Z and offset form.
  s.parcels = {
      {"P1", 1, ShipmentParcelRoleV1::MAIN, "SF1", true, false, 0, std::nullopt, std::nullopt},
      {"P2", 2, ShipmentParcelRoleV1::CHILD, std::nullopt, false, true, 4294967295u, "2026-01-02T03:04:05Z",
       "2026-01-02T03:05:00+08:00"},
  };
  // The eight flags follow the written key order of allowedActions, from submitLogisticsOrder to
  // resolveResult.
  s.allowed_actions = {false, true, true, true, false, true, false, true};
  return s;
}

// Declaration order everywhere, every member written, none as null, the quotation mark, backslash and
// control characters escaped, Chinese raw.
constexpr const char* kFullShipment =
    R"({"uniqueId":"S1","purpose":"TEST","status":"READY","statusText":"待打印","logisticsPlatformCode":"SF",)"
    R"("labelTemplateCode":"T100","recipient":{"address":"上海市 \"1\"号\\B"},)"
    R"("labelRenderContent":{"recipientNameMasked":"张*","recipientContactMasked":"138****0000",)"
    R"("senderNameMasked":"李*","senderContactMasked":"139****0000","senderAddress":"北京","recipientUnit":null,)"
    R"("notes":"易碎\n轻放\u0001"},"labelRenderMode":"ORIGINAL",)"
    R"("parcels":[{"uniqueId":"P1","sequence":1,"role":"MAIN","waybillNo":"SF1","labelReady":true,)"
    R"("labelExpired":false,"printCount":0,"lastPrintedAt":null,"manualPrintConfirmedAt":null},)"
    R"({"uniqueId":"P2","sequence":2,"role":"CHILD","waybillNo":null,"labelReady":false,"labelExpired":true,)"
    R"("printCount":4294967295,"lastPrintedAt":"2026-01-02T03:04:05Z",)"
    R"("manualPrintConfirmedAt":"2026-01-02T03:05:00+08:00"}],)"
    R"("allowedActions":{"submitLogisticsOrder":false,"fetchLabel":true,"downloadLabel":true,"printLabel":true,)"
    R"("reprintLabel":false,"backfillShipment":true,"cancelLogisticsOrder":false,"resolveResult":true}})";

// Leaves out every optional and defaulted member and gives allowedActions in its eight-element
// array form.
constexpr const char* kBareShipment =
    R"({"uniqueId":"S2","purpose":"ORDER","status":"NEW","statusText":"","parcels":[],)"
    R"("allowedActions":[false,false,false,false,false,false,false,false]})";

// Written back, each absent optional appears as null and labelRenderMode as its default REDRAWN,
// so the writer emits every member.
constexpr const char* kBareShipmentWritten =
    R"({"uniqueId":"S2","purpose":"ORDER","status":"NEW","statusText":"","logisticsPlatformCode":null,)"
    R"("labelTemplateCode":null,"recipient":null,"labelRenderContent":null,"labelRenderMode":"REDRAWN",)"
    R"("parcels":[],"allowedActions":{"submitLogisticsOrder":false,"fetchLabel":false,"downloadLabel":false,)"
    R"("printLabel":false,"reprintLabel":false,"backfillShipment":false,"cancelLogisticsOrder":false,)"
    R"("resolveResult":false}})";

TEST(ShipmentRecord, WrittenFormIsGoldenAndReadsBackOnEveryRoad) {
  EXPECT_EQ(written(full_shipment()), kFullShipment);
  // All three roads must read the golden text to a record equal to full_shipment.
  for (auto read : {on_value<ShipmentV1>, on_held<ShipmentV1>, on_text<ShipmentV1>}) {
    auto back = read(kFullShipment);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full_shipment());
  }
}

TEST(ShipmentRecord, AbsentMembersReadAsNoneOrDefaultAndAreWrittenInFull) {
  auto bare = on_value<ShipmentV1>(kBareShipment);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->label_render_mode, LabelRenderModeV1::REDRAWN);
  EXPECT_FALSE(bare->recipient || bare->label_render_content || bare->logistics_platform_code);
  EXPECT_EQ(written(*bare), kBareShipmentWritten);

  // A parcel without labelExpired and the three optional texts; an undeclared member is not written back.
  auto parcel = on_value<ShipmentParcelV1>(
      R"({"uniqueId":"P","sequence":3,"role":"CHILD","labelReady":true,"printCount":1,"newerCloudField":[1,{"a":2}]})");
  ASSERT_TRUE(parcel) << parcel.error().message();
  EXPECT_EQ(written(*parcel), R"({"uniqueId":"P","sequence":3,"role":"CHILD","waybillNo":null,"labelReady":true,)"
                              R"("labelExpired":false,"printCount":1,"lastPrintedAt":null,"manualPrintConfirmedAt":null})");
}

TEST(ShipmentRecord, ReaderTable) {
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;  // none: the member is removed
    // Either "ok" or the reader's message, compared whole.
    std::string expected;
  };
  const Case cases[] = {
      // labelRenderMode: default when absent, never null, exact texts, both code forms
      {{"labelRenderMode"}, std::nullopt, "ok"},
      {{"labelRenderMode"}, "null", "invalid type: null, expected string or map"},
      {{"labelRenderMode"}, R"("redrawn")", "unknown variant `redrawn`, expected one of `REDRAWN` or `ORIGINAL`"},
      {{"labelRenderMode"}, "0", "invalid type: integer `0`, expected string or map"},
      {{"labelRenderMode"}, R"({"REDRAWN":null})", "ok"},
      {{"labelRenderMode"}, R"({"REDRAWN":{}})", "invalid type: map, expected unit"},
      // role: the one-key object form and what it refuses
      {{"parcels", "0", "role"}, R"({"CHILD":null})", "ok"},
      {{"parcels", "0", "role"}, R"({"CHILD":1})", "invalid type: integer `1`, expected unit"},
      {{"parcels", "0", "role"}, "{}", "invalid value: map, expected map with a single key"},
      {{"parcels", "0", "role"}, R"({"CHILD":null,"MAIN":null})",
       "invalid value: map, expected map with a single key"},
      {{"parcels", "0", "role"}, R"("main")", "unknown variant `main`, expected one of `MAIN` or `CHILD`"},
      // labelExpired: default false when absent, never null
      {{"parcels", "0", "labelExpired"}, std::nullopt, "ok"},
      {{"parcels", "0", "labelExpired"}, "null", "invalid type: null, expected a boolean"},
      // optional texts: absent or null
      {{"parcels", "1", "lastPrintedAt"}, std::nullopt, "ok"},
      {{"parcels", "0", "waybillNo"}, "null", "ok"},
      // u32 widths
      {{"parcels", "0", "sequence"}, "4294967295", "ok"},
      {{"parcels", "0", "sequence"}, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"parcels", "0", "printCount"}, "-1", "invalid value: integer `-1`, expected u32"},
      {{"parcels", "0", "printCount"}, "2.5", "invalid type: floating point `2.5`, expected u32"},
      {{"parcels", "0", "printCount"}, "1e1", "invalid type: floating point `1e1`, expected u32"},
      {{"parcels", "0", "printCount"}, R"("1")", "invalid type: string, expected u32"},
      {{"parcels", "0", "printCount"}, std::nullopt, "missing field `printCount`"},
      // lists and nested records
      {{"parcels"}, "[]", "ok"},
      {{"parcels"}, std::nullopt, "missing field `parcels`"},
      {{"parcels"}, "null", "invalid type: null, expected a sequence"},
      {{"recipient"}, "null", "ok"},
      {{"recipient"}, "{}", "missing field `address`"},
      {{"labelRenderContent"}, "{}", "ok"},
      {{"allowedActions", "resolveResult"}, std::nullopt, "missing field `resolveResult`"},
      {{"allowedActions", "printLabel"}, R"("true")", "invalid type: string, expected a boolean"},
      {{"allowedActions"}, "null", "invalid type: null, expected struct ShipmentAllowedActionsV1"},
      // a required text
      {{"statusText"}, "null", "invalid type: null, expected a string"},
      {{"purpose"}, "1", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // Each case changes one member of the golden text, so the outcome shows that member's rule
    // alone; a numeric path element such as "0" picks a parcel by index.
    const std::string text = edited(kFullShipment, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShipmentV1>(text)), c.expected) << text;
  }

  // A key that differs only in case is an undeclared member, skipped: the real one is then missing.
  const std::string renamed = edited(edited(kFullShipment, {"uniqueId"}, std::nullopt), {"UniqueId"}, R"("S1")");
  EXPECT_EQ(outcome(on_value<ShipmentV1>(renamed)), "missing field `uniqueId`");
  // A non-object, non-array value is no shipment.
  EXPECT_EQ(outcome(on_value<ShipmentV1>(R"("S1")")), "invalid type: string, expected struct ShipmentV1");
}

TEST(ShipmentRecord, ReadValuesOfTheTable) {
  // With labelRenderMode removed, the mode reads as REDRAWN even though the golden text holds
  // ORIGINAL.
  auto absent = on_value<ShipmentV1>(edited(kFullShipment, {"labelRenderMode"}, std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->label_render_mode, LabelRenderModeV1::REDRAWN);
  // Written back, the default is there.
  EXPECT_NE(written(*absent).find(R"("labelRenderMode":"REDRAWN")"), std::string::npos);

  // The one-key object form of a role reads as the plain code.
  auto child = on_value<ShipmentV1>(edited(kFullShipment, {"parcels", "0", "role"}, R"({"CHILD":null})"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parcels[0].role, ShipmentParcelRoleV1::CHILD);

  auto content = on_value<ShipmentV1>(edited(kFullShipment, {"labelRenderContent"}, "{}"));
  ASSERT_TRUE(content);
  // An empty content object reads to a default-constructed content with every member empty.
  EXPECT_EQ(content->label_render_content, ShipmentLabelRenderContentV1{});

  // An ORIGINAL shipment that is not a test reads: only the renderer refuses it.
  auto original = on_value<ShipmentV1>(edited(kFullShipment, {"purpose"}, R"("ORDER")"));
  ASSERT_TRUE(original);
  EXPECT_EQ(original->label_render_mode, LabelRenderModeV1::ORIGINAL);
}

TEST(ShipmentRecord, RepeatedKeysLaterWinsInCloudDataOnlyAndHeldCodeForm) {
  // Cloud data: the later occurrence wins, in the shipment and inside a parcel.
  const std::string twice = R"({"uniqueId":"A","uniqueId":"B","purpose":"p","status":"s","statusText":"t",)"
                            R"("parcels":[{"uniqueId":"P","sequence":1,"role":"MAIN","waybillNo":"W1",)"
                            R"("labelReady":true,"printCount":0,"waybillNo":"W2"}],)"
                            R"("allowedActions":[true,true,true,true,true,true,true,true]})";
  // On the on_value road the duplicates are accepted and the last occurrence of each key is kept.
  auto later = on_value<ShipmentV1>(twice);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->unique_id, "B");
  EXPECT_EQ(later->parcels[0].waybill_no, "W2");
  // The pipe refuses the same text on both of its roads.
  EXPECT_EQ(outcome(on_held<ShipmentV1>(twice)), "duplicate field `uniqueId`");
  // The text road adds more after the field name, so only its first 26 characters, exactly
  // "duplicate field `uniqueId`", are compared.
  EXPECT_EQ(outcome(on_text<ShipmentV1>(twice)).substr(0, 26), "duplicate field `uniqueId`");

  // {"X":{}} is a code only inside a held body.
  const std::string empty_object_code = edited(kFullShipment, {"labelRenderMode"}, R"({"ORIGINAL":{}})");
  // The held road takes an empty object as the unit value of a code, while the value and text
  // roads refuse it.
  EXPECT_EQ(outcome(on_held<ShipmentV1>(empty_object_code)), "ok");
  EXPECT_NE(outcome(on_value<ShipmentV1>(empty_object_code)), "ok");
  EXPECT_NE(outcome(on_text<ShipmentV1>(empty_object_code)), "ok");
}

TEST(ShipmentRecord, ArrayFormNeedsEveryElement) {
  const std::string actions = "[false,false,false,false,false,false,false,false]";
  // The eleven positions follow declaration order: four texts, four optional members, render mode,
  // parcels and actions.
  const std::string eleven = R"(["S2","ORDER","NEW","",null,null,null,null,"REDRAWN",[],)" + actions + "]";
  auto array = on_value<ShipmentV1>(eleven);
  ASSERT_TRUE(array) << array.error().message();
  // Explicit nulls and REDRAWN in the array read to the same record as the bare object does
  // through absence and defaults.
  EXPECT_EQ(*array, *on_value<ShipmentV1>(kBareShipment));

  struct Case {
    std::string text;
    std::string expected;
  };
  // Ten elements fail because allowedActions is required after the defaulted mode, and twelve fail
  // with a different message. One missing null shifts "REDRAWN" into the labelRenderContent slot,
  // where a string is refused. The nested parcel, recipient and content arrays need all of their
  // 9, 1 and 7 elements.
  const Case cases[] = {
      // labelRenderMode has a default, but required members follow it
      {R"(["S2","ORDER","NEW","",null,null,null,null,"REDRAWN",[]])",
       "invalid length 10, expected struct ShipmentV1 with 11 elements"},
      {R"(["S2","ORDER","NEW","",null,null,null,null,"REDRAWN",[],)" + actions + ",null]",
       "invalid length 12, expected 11 elements in sequence"},
      {R"(["S2","ORDER","NEW","",null,null,null,"REDRAWN",[],)" + actions + "]",
       "invalid type: string, expected struct ShipmentLabelRenderContentV1"},
      // parcels, recipient and content in their array forms
      {R"(["S2","ORDER","NEW","",null,null,["addr"],[null,null,null,null,null,null,null],"REDRAWN",)"
       R"([["P",1,"MAIN",null,true,false,0,null,null]],)" + actions + "]",
       "ok"},
      {R"(["S2","ORDER","NEW","",null,null,null,null,"REDRAWN",[["P",1,"MAIN",null,true,false,0,null]],)" + actions + "]",
       "invalid length 8, expected struct ShipmentParcelV1 with 9 elements"},
      {R"(["S2","ORDER","NEW","",null,null,null,[null,null,null,null,null,null],"REDRAWN",[],)" + actions + "]",
       "invalid length 6, expected struct ShipmentLabelRenderContentV1 with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(on_value<ShipmentV1>(c.text)), c.expected) << c.text;
}

// Each number sits at its type's maximum, total at u64, page at u32 and pageSize at u16, and an
// option with empty value and label is kept.
ShipmentListV1 sample_list() {
  ShipmentListV1 list;
  list.items = {full_shipment()};
  list.platform_options = {{"SF", "顺丰"}, {"", ""}};
  list.total = 18446744073709551615ull;
  list.page = 4294967295u;
  list.page_size = 65535;
  return list;
}

TEST(ShipmentList, WrittenFormIsGolden) {
  // Option lists left empty are still written as [], in the order items, organizationOptions,
  // platformOptions, statusOptions, then total, page and pageSize.
  EXPECT_EQ(written(sample_list()), std::string(R"({"items":[)") + kFullShipment +
                                        R"(],"organizationOptions":[],"platformOptions":[{"value":"SF","label":"顺丰"},)"
                                        R"({"value":"","label":""}],"statusOptions":[],"total":18446744073709551615,)"
                                        R"("page":4294967295,"pageSize":65535})");
  auto back = on_value<ShipmentListV1>(written(sample_list()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_list());

  // A list with only items and the three numbers reads, the option lists defaulting to empty.
  auto empty = on_value<ShipmentListV1>(R"({"items":[],"total":0,"page":1,"pageSize":20})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(written(*empty),
            R"({"items":[],"organizationOptions":[],"platformOptions":[],"statusOptions":[],"total":0,"page":1,"pageSize":20})");
}

TEST(ShipmentList, ReaderTable) {
  // The base holds an undeclared cursor key and statusOptions in array form, so each case tests
  // one rule from a text that already reads.
  const std::string base = R"({"items":[],"statusOptions":[["a","b"]],"total":0,"page":1,"pageSize":20,"cursor":"x"})";
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string_view> value;
    std::string expected;
  };
  // Option lists may be absent but not null. An option object ignores extra keys but needs both
  // value and label as strings, and its array form takes exactly two elements. The numbers are
  // checked at their u64, u32 and u16 limits.
  const Case cases[] = {
      {{"cursor"}, std::nullopt, "ok"},
      {{"items"}, std::nullopt, "missing field `items`"},
      {{"total"}, std::nullopt, "missing field `total`"},
      {{"page"}, std::nullopt, "missing field `page`"},
      {{"pageSize"}, std::nullopt, "missing field `pageSize`"},
      {{"statusOptions"}, std::nullopt, "ok"},
      {{"statusOptions"}, "null", "invalid type: null, expected a sequence"},
      {{"organizationOptions"}, R"([{"value":"v","label":"l","extra":1}])", "ok"},
      {{"organizationOptions"}, R"([["a"]])", "invalid length 1, expected struct ShippingOptionV1 with 2 elements"},
      {{"organizationOptions"}, R"([["a","b","c"]])", "invalid length 3, expected 2 elements in sequence"},
      {{"organizationOptions"}, R"([{"value":"v"}])", "missing field `label`"},
      {{"organizationOptions"}, R"([{"value":1,"label":"l"}])", "invalid type: integer `1`, expected a string"},
      {{"total"}, "18446744073709551615", "ok"},
      {{"total"}, "-1", "invalid value: integer `-1`, expected u64"},
      {{"total"}, "1.5", "invalid type: floating point `1.5`, expected u64"},
      {{"page"}, "4294967295", "ok"},
      {{"page"}, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"pageSize"}, "65535", "ok"},
      {{"pageSize"}, "65536", "invalid value: integer `65536`, expected u16"},
      {{"items"}, "[{}]", "missing field `uniqueId`"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(base, c.path, c.value);
    EXPECT_EQ(outcome(on_value<ShipmentListV1>(text)), c.expected) << text;
  }

  auto option = on_value<ShipmentListV1>(base);
  ASSERT_TRUE(option);
  // The array-form option ["a","b"] reads as value "a" and label "b".
  EXPECT_EQ(option->status_options, (std::vector<ShippingOptionV1>{{"a", "b"}}));

  // The array form never uses the option lists' defaults: the three numbers follow them.
  EXPECT_EQ(outcome(on_value<ShipmentListV1>(R"([[],[],[],[],0,1,20])")), "ok");
  // With only three lists, the total 0 lands in the fourth list's slot and is refused as not a
  // sequence.
  EXPECT_EQ(outcome(on_value<ShipmentListV1>(R"([[],[],[],0,1,20])")),
            "invalid type: integer `0`, expected a sequence");
  EXPECT_EQ(outcome(on_value<ShipmentListV1>(R"([[],[],[],[],0,1])")),
            "invalid length 6, expected struct ShipmentListV1 with 7 elements");
  EXPECT_EQ(outcome(on_value<ShipmentListV1>(R"([[],[],[],[],0,1,20,null])")),
            "invalid length 8, expected 7 elements in sequence");
  // A string, null or a bare number is not a list record.
  for (const char* other : {R"("list")", "null", "3"}) EXPECT_NE(outcome(on_value<ShipmentListV1>(other)), "ok") << other;
}

}  // namespace
}  // namespace brenvia
