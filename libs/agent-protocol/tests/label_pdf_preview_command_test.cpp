/*
 * Checks the label PDF preview command in its two schema versions: how its tagged source reads
 * from objects and arrays, how the optional profile snapshot is read and left out on write, which
 * errors win and their exact text, the integer and orientation ranges, and how the middleware
 * payload reader tells a preview from a test print. Helpers build objects from text pieces so one
 * field can be swapped or added, and the refusal helper yields the error message for a text, empty
 * when the text reads.
 */
#include "agent-protocol/command_payload.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"
#include "payload_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace brenvia {
namespace {

using json::ErrorKind;

using testing::on_payload;
using testing::refusal;

// The renderer key as an object; kRendererArray holds the same six values by position, so both
// forms must read equal.
constexpr std::string_view kRenderer =
    R"({"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,"inputContractVersion":2,"fontVersion":3})";
constexpr std::string_view kRendererArray = R"(["SF","T1","100x150",1,2,3])";

// The extra text goes after the renderer and before the closing brace, letting a test append one
// more field to an otherwise valid sample source.
std::string sample(std::string_view extra = "") {
  return R"({"kind":"TEMPLATE_SAMPLE","catalogEntryId":"C1","sampleVersion":4,"demoContentVersion":5,)"
         R"("sourceSnapshotId":"snap","sourcePdfSha256":"ab","renderer":)" +
         std::string(kRenderer) + std::string(extra) + "}";
}

// Rotation and X offset are pasted in raw, not quoted, so tests can push numbers past their range
// or put in negatives.
std::string profile(std::string_view rotation = "90", std::string_view offset_x = "-5") {
  return R"({"providerCode":"SF","officialTemplateCode":"T1","queueName":"Q","paperId":9,"paperWidthTenthsMm":1000,)"
         R"("paperHeightTenthsMm":1500,"orientation":"LANDSCAPE","rotationDegrees":)" +
         std::string(rotation) + R"(,"scalePercent":100,"horizontalScalePercent":100,"offsetXTenthsMm":)" +
         std::string(offset_x) + R"(,"offsetYTenthsMm":7})";
}

// Matches kRenderer field for field, for comparing against what was read.
LabelPdfPreviewRendererKeyV1 renderer() { return {"SF", "T1", "100x150", 1, 2, 3}; }

TEST(LabelPdfPreviewCommand, ReadsBothSourcesWithOrWithoutAProfileAndWritesThemBack) {
  const std::string with_profile = R"({"schemaVersion":2,"source":)" + sample() + R"(,"profilePreview":)" + profile() + "}";
  auto cmd = on_payload<LabelPdfPreviewCommandV2>(with_profile);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->schema_version, 2);
  EXPECT_EQ(std::get<LabelPdfPreviewTemplateSampleV1>(cmd->source),
            (LabelPdfPreviewTemplateSampleV1{"C1", 4, 5, "snap", "ab", renderer()}));
  ASSERT_TRUE(cmd->profile_preview);
  EXPECT_EQ(*cmd->profile_preview, (LabelPdfPreviewProfileSnapshotV2{"SF", "T1", "Q", 9, 1000, 1500,
                                                                     PrintOrientationV1::LANDSCAPE, 90, 100, 100, -5, 7}));
  // The write must reproduce the input byte for byte, so the writer's key order matches the order
  // used in these texts.
  EXPECT_EQ(*json::to_json(*cmd), with_profile);

  // Without the profile, or with it null: none, and the writer leaves the key out.
  const std::string bare = R"({"schemaVersion":2,"source":)" + sample() + "}";
  auto without = on_payload<LabelPdfPreviewCommandV2>(bare);
  auto null_profile = on_payload<LabelPdfPreviewCommandV2>(R"({"schemaVersion":2,"source":)" + sample() +
                                                           R"(,"profilePreview":null})");
  ASSERT_TRUE(without);
  ASSERT_TRUE(null_profile);
  // A missing profilePreview and an explicit null read as the same value.
  EXPECT_EQ(*without, *null_profile);
  EXPECT_FALSE(without->profile_preview);
  // With no profile the writer omits the key instead of writing null.
  EXPECT_EQ(*json::to_json(*without), bare);

  // Version 1 with the other source kind; it has no profilePreview field.
  const std::string parcel =
      R"({"schemaVersion":1,"source":{"kind":"SHIPMENT_PARCEL","shipmentUniqueId":"S","parcelUniqueId":"P",)"
      R"("sourceSnapshotId":"snap","sourcePdfSha256":"ab","renderer":)" + std::string(kRenderer) + "}}";
  auto v1 = on_payload<LabelPdfPreviewCommandV1>(parcel);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(std::get<LabelPdfPreviewShipmentParcelV1>(v1->source),
            (LabelPdfPreviewShipmentParcelV1{"S", "P", "snap", "ab", renderer()}));
  EXPECT_EQ(*json::to_json(*v1), parcel);
}

TEST(LabelPdfPreviewCommand, ArrayFormsReadLikeTheObjects) {
  const std::string object = R"({"schemaVersion":2,"source":)" + sample() + "}";
  const std::string source_array =
      R"(["TEMPLATE_SAMPLE","C1",4,5,"snap","ab",)" + std::string(kRendererArray) + "]";
  auto expected = on_payload<LabelPdfPreviewCommandV2>(object);
  ASSERT_TRUE(expected);
  // Three array texts that must read like the object: no third element, a null third element
  // standing for no profile, and the tag given as index 0, which is TEMPLATE_SAMPLE.
  for (const std::string& text : {"[2," + source_array + "]", "[2," + source_array + ",null]",
                                  // the tag given by its index, as a buffered payload may
                                  R"([2,[0,"C1",4,5,"snap","ab",)" + std::string(kRendererArray) + "]]"}) {
    auto got = on_payload<LabelPdfPreviewCommandV2>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, *expected) << text;
  }
  auto parcel = on_payload<LabelPdfPreviewCommandSourceV1>(R"(["SHIPMENT_PARCEL","S","P","snap","ab",)" +
                                                           std::string(kRendererArray) + "]");
  ASSERT_TRUE(parcel);
  EXPECT_EQ(std::get<LabelPdfPreviewShipmentParcelV1>(*parcel),
            (LabelPdfPreviewShipmentParcelV1{"S", "P", "snap", "ab", renderer()}));
  // In the array, orientation appears in map form with a null value, and it must equal the string
  // form read from the object.
  auto snapshot = on_payload<LabelPdfPreviewProfileSnapshotV2>(
      R"(["SF","T1","Q",9,1000,1500,{"LANDSCAPE":null},90,100,100,-5,7])");
  auto snapshot_object = on_payload<LabelPdfPreviewProfileSnapshotV2>(profile());
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot_object);
  EXPECT_EQ(*snapshot, *snapshot_object);
}

TEST(LabelPdfPreviewCommand, TheTagMayStandAnywhereAndItsErrorsComeFirst) {
  const std::string last = R"({"catalogEntryId":"C1","sampleVersion":4,"demoContentVersion":5,"sourceSnapshotId":"snap",)"
                           R"("sourcePdfSha256":"ab","renderer":)" +
                           std::string(kRenderer) + R"(,"kind":"TEMPLATE_SAMPLE"})";
  // The kind tag is found even when it is the last key, after all the fields it selects.
  auto tag_last = on_payload<LabelPdfPreviewCommandSourceV1>(last);
  auto tag_first = on_payload<LabelPdfPreviewCommandSourceV1>(sample());
  ASSERT_TRUE(tag_last);
  ASSERT_TRUE(tag_first);
  EXPECT_EQ(*tag_last, *tag_first);

  // The integer tag 1 selects the second alternative, the shipment parcel.
  auto kind_one = on_payload<LabelPdfPreviewCommandSourceV1>(
      R"({"kind":1,"shipmentUniqueId":"S","parcelUniqueId":"P","sourceSnapshotId":"s","sourcePdfSha256":"h","renderer":)" +
      std::string(kRenderer) + "}");
  ASSERT_TRUE(kind_one);
  EXPECT_EQ(kind_one->index(), 1u);

  using Source = LabelPdfPreviewCommandSourceV1;
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Each case pairs a text with its exact message. Tag errors come first: an empty array, and an
  // object whose fields are wrong or unknown, both report the missing kind. In array forms the
  // reported length leaves out the tag, so a six-element template array is length 5 against 6
  // fields. A trailing extra element on the version 2 array gives a sequence-length message
  // instead of the struct one.
  const Case cases[] = {
      {refusal<Source>("[]"), "missing field `kind`"},
      {refusal<Source>(R"({"catalogEntryId":5,"bogus":1})"), "missing field `kind`"},
      {refusal<Source>(R"({"kind":"TEMPLATE_SAMPLE","kind":"TEMPLATE_SAMPLE"})"), "duplicate field `kind`"},
      {refusal<Source>(R"({"kind":"template_sample"})"),
       "unknown variant `template_sample`, expected one of `TEMPLATE_SAMPLE` or `SHIPMENT_PARCEL`"},
      {refusal<Source>(R"({"kind":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {refusal<Source>(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {refusal<Source>(R"({"kind":{"TEMPLATE_SAMPLE":null}})"), "invalid type: map, expected variant identifier"},
      {refusal<Source>(R"("TEMPLATE_SAMPLE")"),
       "invalid type: string, expected internally tagged enum LabelPdfPreviewCommandSourceV1"},
      {refusal<Source>(R"(["TEMPLATE_SAMPLE","C1",4,5,"snap","ab"])"),
       "invalid length 5, expected struct variant LabelPdfPreviewCommandSourceV1::TemplateSample with 6 elements"},
      {refusal<Source>(R"(["SHIPMENT_PARCEL","S"])"),
       "invalid length 1, expected struct variant LabelPdfPreviewCommandSourceV1::ShipmentParcel with 5 elements"},
      {refusal<Source>(sample(R"(,"shipmentUniqueId":"S")")),
       "unknown field `shipmentUniqueId`, expected one of `catalogEntryId`, `sampleVersion`, `demoContentVersion`, "
       "`sourceSnapshotId`, `sourcePdfSha256`, or `renderer`"},
      {refusal<LabelPdfPreviewRendererKeyV1>(R"({"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"p",)"
                                             R"("layoutVersion":1,"inputContractVersion":2,"fontVersion":3,"dpi":1})"),
       "unknown field `dpi`, expected one of `providerCode`, `officialTemplateCode`, `paperSpecKey`, `layoutVersion`, "
       "`inputContractVersion`, or `fontVersion`"},
      {refusal<LabelPdfPreviewRendererKeyV1>("null"), "invalid type: null, expected struct LabelPdfPreviewRendererKeyV1"},
      {refusal<LabelPdfPreviewCommandV2>(R"({"schemaVersion":2,"source":)" + sample() + R"(,"extra":null})"),
       "unknown field `extra`, expected one of `schemaVersion`, `source`, or `profilePreview`"},
      {refusal<LabelPdfPreviewCommandV2>("[2]"), "invalid length 1, expected struct LabelPdfPreviewCommandV2 with 3 elements"},
      {refusal<LabelPdfPreviewCommandV2>("[2," + sample() + ",null,null]"),
       "invalid length 4, expected 3 elements in sequence"},
      {refusal<LabelPdfPreviewCommandV1>("[1]"), "invalid length 1, expected struct LabelPdfPreviewCommandV1 with 2 elements"},
      {refusal<LabelPdfPreviewProfileSnapshotV2>(R"(["SF"])"),
       "invalid length 1, expected struct LabelPdfPreviewProfileSnapshotV2 with 12 elements"},
      {refusal<LabelPdfPreviewCommandV1>("true"), "invalid type: boolean `true`, expected struct LabelPdfPreviewCommandV1"},
  };
  // Comparing strings rather than booleans catches a refusal that happens for the wrong reason.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LabelPdfPreviewCommand, WidthsAndOrientationFollowTheValueRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  auto renderer_with = [](std::string_view layout) {
    return R"({"providerCode":"","officialTemplateCode":"","paperSpecKey":"","layoutVersion":)" + std::string(layout) +
           R"(,"inputContractVersion":0,"fontVersion":0})";
  };
  // layoutVersion is an unsigned 16-bit integer: 65535 reads, while 65536, -1 and the float 1.0
  // are refused.
  for (const Case& c : {Case{renderer_with("65535"), true}, Case{renderer_with("65536"), false},
                        Case{renderer_with("-1"), false}, Case{renderer_with("1.0"), false}}) {
    EXPECT_EQ(static_cast<bool>(on_payload<LabelPdfPreviewRendererKeyV1>(c.text)), c.reads) << c.text;
  }
  // Rotation 0 and 90 read but -90 does not; the X offset is a signed 16-bit integer, so -32768
  // and 32767 read and 32768 is refused.
  for (const Case& c : {Case{profile("0", "-32768"), true}, Case{profile("90", "32767"), true},
                        Case{profile("-90"), false}, Case{profile("90", "32768"), false}}) {
    EXPECT_EQ(static_cast<bool>(on_payload<LabelPdfPreviewProfileSnapshotV2>(c.text)), c.reads) << c.text;
  }
  auto sample_version = [](std::string_view v) {
    return R"({"kind":"TEMPLATE_SAMPLE","catalogEntryId":"","sampleVersion":)" + std::string(v) +
           R"(,"demoContentVersion":0,"sourceSnapshotId":"","sourcePdfSha256":"","renderer":)" + std::string(kRenderer) + "}";
  };
  // sampleVersion tops out at 4294967295, the largest unsigned 32-bit value; one more is refused.
  EXPECT_TRUE(on_payload<LabelPdfPreviewCommandSourceV1>(sample_version("4294967295")));
  EXPECT_FALSE(on_payload<LabelPdfPreviewCommandSourceV1>(sample_version("4294967296")));
  // The version 1 reader accepts schemaVersion 0 and 3, so the number is not checked against the
  // type's version, but it must be an integer.
  for (std::string_view v : {"0", "3"}) {
    EXPECT_TRUE(on_payload<LabelPdfPreviewCommandV1>(R"({"schemaVersion":)" + std::string(v) + R"(,"source":)" + sample() + "}"));
  }
  EXPECT_FALSE(on_payload<LabelPdfPreviewCommandV1>(R"({"schemaVersion":2.5,"source":)" + sample() + "}"));

  auto orientation = [](std::string_view value) {
    std::string text = profile();
    // Eleven is the length of "LANDSCAPE" with its two quotes, so the whole quoted value is
    // swapped for the test's text.
    text.replace(text.find(R"("LANDSCAPE")"), 11, value);
    return refusal<LabelPdfPreviewProfileSnapshotV2>(text);
  };
  // An empty message means the map form with a null value was read.
  EXPECT_EQ(orientation(R"({"LANDSCAPE":null})"), "");
  // The map's value must be null (unit); a map with zero or two keys is refused, as are a bare
  // number and lowercase text.
  EXPECT_EQ(orientation(R"({"LANDSCAPE":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(orientation("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(orientation(R"({"PORTRAIT":null,"LANDSCAPE":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(orientation("0"), "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(orientation(R"("landscape")"), "unknown variant `landscape`, expected one of `PORTRAIT` or `LANDSCAPE`");
}

TEST(LabelPdfPreviewCommand, ThePayloadTrialTellsAPreviewFromATestPrint) {
  const std::string test_print = R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":)"
                                 R"({"schemaVersion":1,"source":)" + sample() + "}}";
  // Read directly as a preview, the test print fails on its first key, which is not a preview
  // field.
  EXPECT_EQ(refusal<LabelPdfPreviewCommandV2>(test_print),
            "unknown field `providerCode`, expected one of `schemaVersion`, `source`, or `profilePreview`");
  // The payload reader tries each kind in turn, and this text resolves to the test print
  // alternative.
  auto payload = json::from_json<MiddlewareDeviceCommandPayloadV1>(test_print);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(std::holds_alternative<TestPrintPayload>(*payload));
  // A preview that fails fails the test print, and with it every trial.
  const std::string bad_preview = R"({"providerCode":"SF","officialTemplateCode":"T1","profileVersion":3,"preview":)"
                                  R"({"schemaVersion":1,"source":{"kind":"OTHER"}}})";
  // The nested preview has an unknown kind, so the test print fails, and the text fits no other
  // payload kind either.
  EXPECT_FALSE(json::from_json<MiddlewareDeviceCommandPayloadV1>(bad_preview));
  // Array form of the test print: the fourth value is the preview, in either form.
  auto array = json::from_json<MiddlewareDeviceCommandPayloadV1>(
      R"(["SF","T1",3,[1,["TEMPLATE_SAMPLE","C1",4,5,"snap","ab",)" + std::string(kRendererArray) + "]]]");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<TestPrintPayload>(*array), std::get<TestPrintPayload>(*payload));
}

}  // namespace
}  // namespace brenvia
