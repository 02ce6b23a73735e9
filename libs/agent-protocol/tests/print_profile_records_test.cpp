/*
 * Checks JSON reading and writing of print-template profiles and of the device profile revision
 * that nests them. kFullTemplate and full_template describe the same record. template_with edits
 * one value of that golden text or removes one member, so each case differs from a readable text
 * by a single change. The tests cover written key order, optional and defaulted fields, numeric
 * and code limits, strict key handling, the positional array form, nested records and ordered
 * binding equality.
 */
#include "agent-protocol/print_profile_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia {
namespace {

// A template with every key, in declaration order, as the writer writes it.
constexpr const char* kFullTemplate =
    R"({"officialTemplateCode":"SF-100x150","paperId":257,"paperWidthTenthsMm":1000,"paperHeightTenthsMm":1500,)"
    R"("orientation":"LANDSCAPE","rotationDegrees":180,"scalePercent":100,"horizontalScalePercent":95,)"
    R"("offsetXTenthsMm":-1000,"offsetYTenthsMm":25,"completionMode":"QUEUE_IDLE"})";

// Mirrors kFullTemplate field for field, so reading that text must equal this record and writing
// this record must give that text.
PrintTemplateProfileV1 full_template() {
  PrintTemplateProfileV1 t;
  t.official_template_code = "SF-100x150";
  t.paper_id = 257;
  t.paper_width_tenths_mm = 1000;
  t.paper_height_tenths_mm = 1500;
  t.orientation = PrintOrientationV1::LANDSCAPE;
  t.rotation_degrees = 180;
  t.scale_percent = 100;
  t.horizontal_scale_percent = 95;
  t.offset_x_tenths_mm = -1000;
  t.offset_y_tenths_mm = 25;
  t.completion_mode = PrintCompletionModeV1::QUEUE_IDLE;
  return t;
}

// A template text with one member replaced (or removed when `value` is empty).
std::string template_with(const std::string& key, const std::string& value) {
  // The key must occur in kFullTemplate, and its value ends at the next ',' or '}'; that holds
  // because every base value is a number or a string without those characters.
  std::string text = kFullTemplate;
  const std::string quoted = "\"" + key + "\":";
  auto start = text.find(quoted);
  auto end = text.find_first_of(",}", start + quoted.size());
  if (value.empty()) {
    // Remove the member and the comma that follows it.
    text.erase(start, end - start + (text[end] == ',' ? 1 : 0));
  } else {
    // The span starts after the colon, so only the value is swapped: key paperId with value 65536
    // gives `"paperId":65536,`.
    text.replace(start + quoted.size(), end - start - quoted.size(), value);
  }
  return text;
}

TEST(PrintTemplateProfileV1, WritesEveryKeyInDeclarationOrderAndReadsBack) {
  auto text = json::to_json(full_template());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFullTemplate);
  auto read = json::from_json<PrintTemplateProfileV1>(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, full_template());
}

TEST(PrintTemplateProfileV1, OptionalSizesAndDefaultedRotation) {
  // Absent rotation reads as 0 and is written back; null paper sizes read as none and are left out.
  auto read = json::from_json<PrintTemplateProfileV1>(template_with("paperWidthTenthsMm", "null"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->paper_width_tenths_mm.has_value());
  EXPECT_EQ(json::to_json(*read)->find("paperWidthTenthsMm"), std::string::npos);

  // Removing rotation and then cutting from the paperWidthTenthsMm key up to the orientation key
  // leaves a text with rotation and both sizes absent; the kept prefix ends with `"paperId":257,`.
  std::string text = template_with("rotationDegrees", "");
  text = text.substr(0, text.find("\"paperWidthTenthsMm\"")) +
         text.substr(text.find("\"orientation\""));  // both sizes absent
  auto minimal = json::from_json<PrintTemplateProfileV1>(text);
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->rotation_degrees, 0);
  EXPECT_FALSE(minimal->paper_height_tenths_mm.has_value());
  auto written = json::to_json(*minimal);
  ASSERT_TRUE(written);
  // rotationDegrees comes back as 0 between orientation and scalePercent, while both empty sizes
  // leave no key at all.
  EXPECT_EQ(*written,
            R"({"officialTemplateCode":"SF-100x150","paperId":257,"orientation":"LANDSCAPE","rotationDegrees":0,)"
            R"("scalePercent":100,"horizontalScalePercent":95,"offsetXTenthsMm":-1000,"offsetYTenthsMm":25,)"
            R"("completionMode":"QUEUE_IDLE"})");
}

TEST(PrintTemplateProfileV1, ReaderAcceptsAndRefusesByTheFieldRules) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  // Rotation refuses null although it may be absent, and sizes are optional up to 4294967295.
  // Offsets take -32768 but not 32768, and paperId refuses 65536. Percentages take only plain
  // integers: no fraction, exponent, string or -0. Codes must be exact uppercase strings or a
  // one-key object whose value is null. The template code must be a string but may be empty.
  const Case cases[] = {
      {"rotationDegrees", "null", false},
      {"paperHeightTenthsMm", "null", true},
      {"paperHeightTenthsMm", "4294967295", true},
      {"paperHeightTenthsMm", "4294967296", false},
      {"orientation", "\"landscape\"", false},
      {"orientation", "{\"LANDSCAPE\":null}", true},
      {"orientation", "{\"LANDSCAPE\":{}}", false},
      {"orientation", "1", false},
      {"offsetXTenthsMm", "-32768", true},
      {"offsetXTenthsMm", "32768", false},
      {"scalePercent", "100.0", false},
      {"scalePercent", "1e2", false},
      {"scalePercent", "\"100\"", false},
      {"scalePercent", "-0", false},
      {"paperId", "65536", false},
      {"completionMode", "\"STRICT_SPOOLER\"", true},
      {"completionMode", "\"strict_spooler\"", false},
      {"officialTemplateCode", "null", false},
      {"officialTemplateCode", "\"\"", true},
  };
  for (const auto& c : cases) {
    auto read = json::from_json<PrintTemplateProfileV1>(template_with(c.key, c.value));
    EXPECT_EQ(read.has_value(), c.accepted) << c.key << " = " << c.value;
  }
  auto landscape = json::from_json<PrintTemplateProfileV1>(template_with("orientation", "{\"LANDSCAPE\":null}"));
  ASSERT_TRUE(landscape);
  EXPECT_EQ(landscape->orientation, PrintOrientationV1::LANDSCAPE);
  // The one-key object form is written back as the plain string.
  EXPECT_NE(json::to_json(*landscape)->find(R"("orientation":"LANDSCAPE")"), std::string::npos);
}

TEST(PrintTemplateProfileV1, RefusesUnknownRepeatedAndMissingKeys) {
  std::string base = kFullTemplate;
  // Dropping the closing brace and appending one member gives a template that is valid except for
  // an undeclared key or a second paperId.
  std::string unknown = base.substr(0, base.size() - 1) + R"(,"dpi":203})";
  std::string repeated = base.substr(0, base.size() - 1) + R"(,"paperId":1})";
  auto u = json::from_json<PrintTemplateProfileV1>(unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, json::ErrorKind::unknown_field);
  auto r = json::from_json<PrintTemplateProfileV1>(repeated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, json::ErrorKind::duplicate_field);
  auto m = json::from_json<PrintTemplateProfileV1>(template_with("scalePercent", ""));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, json::ErrorKind::missing_field);
  // The missing key is reported by its JSON name.
  EXPECT_EQ(m.error().name, "scalePercent");
}

TEST(PrintTemplateProfileV1, ArrayFormNeedsEveryElement) {
  auto full = json::from_json<PrintTemplateProfileV1>(
      R"(["SF-100x150",257,1000,1500,"LANDSCAPE",180,100,95,-1000,25,"QUEUE_IDLE"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, full_template());
  // The defaulted rotation stands before required fields, so a short array fails at the first required one.
  auto short_array = json::from_json<PrintTemplateProfileV1>(R"(["SF",257,null,null,"PORTRAIT"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().kind, json::ErrorKind::invalid_length);
  EXPECT_EQ(short_array.error().count, 6u);
  // The expected text names all eleven elements, not the point where reading stopped.
  EXPECT_EQ(short_array.error().expected, "struct PrintTemplateProfileV1 with 11 elements");
}

TEST(DevicePrintProfileRevisionV1, ReadsNestedRecordsAndWritesThemCompactly) {
  // Nested keys come in reverse declaration order and the queue name is not ASCII. Reading must
  // therefore accept any key order, and writing must restore declaration order with the name raw.
  const std::string text = std::string(R"({"profile":{"bindings":[{"templates":[)") + kFullTemplate +
                           R"(],"queueName":"标签机 1","providerCode":"SF"}],"schemaVersion":4},)"
                           R"("expectedVersion":3,"revisionVersion":5})";
  auto revision = json::from_json<DevicePrintProfileRevisionV1>(text);
  ASSERT_TRUE(revision) << revision.error().message();
  EXPECT_EQ(revision->revision_version, 5u);
  EXPECT_EQ(revision->expected_version, 3u);
  ASSERT_EQ(revision->profile.bindings.size(), 1u);
  EXPECT_EQ(revision->profile.bindings[0].queue_name, "标签机 1");
  EXPECT_EQ(revision->profile.bindings[0].templates[0], full_template());
  auto written = json::to_json(*revision);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, std::string(R"({"revisionVersion":5,"expectedVersion":3,"profile":{"schemaVersion":4,)") +
                          R"("bindings":[{"providerCode":"SF","queueName":"标签机 1","templates":[)" + kFullTemplate +
                          "]}]}}");
}

TEST(DevicePrintProfileRevisionV1, RefusesMissingOrNullVersionsAndBadNesting) {
  // Each text breaks one rule: absent or null expectedVersion, a negative revision, schemaVersion
  // above 65535, null bindings, null profile, a binding without templates, a two-element array and
  // a bare string.
  const char* refused[] = {
      R"({"revisionVersion":5,"profile":{"schemaVersion":4,"bindings":[]}})",
      R"({"revisionVersion":5,"expectedVersion":null,"profile":{"schemaVersion":4,"bindings":[]}})",
      R"({"revisionVersion":-1,"expectedVersion":0,"profile":{"schemaVersion":4,"bindings":[]}})",
      R"({"revisionVersion":5,"expectedVersion":0,"profile":{"schemaVersion":65536,"bindings":[]}})",
      R"({"revisionVersion":5,"expectedVersion":0,"profile":{"schemaVersion":4,"bindings":null}})",
      R"({"revisionVersion":5,"expectedVersion":0,"profile":null})",
      R"({"revisionVersion":5,"expectedVersion":0,"profile":{"schemaVersion":4,"bindings":[{"providerCode":"SF","queueName":"Q"}]}})",
      R"([5,0])",
      R"("revision")",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_json<DevicePrintProfileRevisionV1>(text)) << text;

  // The nested array form: [revision, expected, [schemaVersion, [[provider, queue, templates]]]].
  auto arrays = json::from_json<DevicePrintProfileRevisionV1>(R"([5,0,[4,[["SF","Q",[]]]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->profile.bindings.at(0).queue_name, "Q");
  EXPECT_TRUE(arrays->profile.bindings.at(0).templates.empty());
}

TEST(PrinterBindingV1, ListEqualityIsOrderedAndSeesOptionalSizes) {
  PrinterBindingV1 a{"SF", "Q1", {full_template()}};
  PrinterBindingV1 b{"YTO", "Q2", {full_template()}};
  EXPECT_TRUE(PrinterBindingV1::list_equals({a, b}, {a, b}));
  // The comparison is positional, so the same bindings in another order are unequal, and a list of
  // different length is unequal.
  EXPECT_FALSE(PrinterBindingV1::list_equals({a, b}, {b, a}));
  EXPECT_FALSE(PrinterBindingV1::list_equals({a}, {a, b}));

  PrinterBindingV1 without_height = a;
  without_height.templates[0].paper_height_tenths_mm.reset();
  // A size present on one side and absent on the other makes the templates differ, and provider
  // codes compare with case.
  EXPECT_FALSE(PrinterBindingV1::list_equals({a}, {without_height}));
  PrinterBindingV1 other_case = a;
  other_case.provider_code = "sf";
  EXPECT_FALSE(PrinterBindingV1::list_equals({a}, {other_case}));
}

}  // namespace
}  // namespace brenvia
