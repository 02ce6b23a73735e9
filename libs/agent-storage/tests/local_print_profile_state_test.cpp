/*
 * Tests how LocalPrintProfileStateV1 reads and writes its JSON through from_json_bytes and
 * serialize. The empty state writes three explicit nulls. A full state writes compactly in fixed
 * member order, with template fields that were left unset written as their default values. A fault
 * anywhere in the input refuses the whole state rather than a part of it.
 */
#include "agent-storage/local_print_profile_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvia {
namespace {

// The exact text that a default-constructed state serializes to.
constexpr const char* kEmptyWritten = R"({"appliedVersion":null,"activeProfile":null,"pendingRevision":null})";

// Rotation and the Y offset are left unset and appear as 0 in the written text. The queue name
// holds a quote so escaping is checked.
LocalPrintProfileStateV1 full_state() {
  PrintTemplateProfileV1 t;
  t.official_template_code = "T1";
  t.paper_id = 9;
  t.paper_height_tenths_mm = 1500;
  t.orientation = PrintOrientationV1::PORTRAIT;
  t.scale_percent = 100;
  t.horizontal_scale_percent = 100;
  t.offset_x_tenths_mm = -5;
  t.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  LocalPrintProfileStateV1 state;
  state.applied_version = 3;
  state.active_profile = PrintProfileV1{4, {PrinterBindingV1{"SF", "Q\"1", {t}}}};
  state.pending_revision = DevicePrintProfileRevisionV1{5, 3, PrintProfileV1{4, {}}};
  return state;
}

TEST(LocalPrintProfileStateV1, EmptyObjectIsTheEmptyStateAndWritesThreeNulls) {
  // An empty or partial object, a positional array of three nulls, and surrounding whitespace all
  // read as the empty state.
  for (const char* text : {"{}", R"({"appliedVersion":null})", "[null,null,null]", " {}\r\n\t "}) {
    auto state = LocalPrintProfileStateV1::from_json_bytes(text);
    ASSERT_TRUE(state) << text;
    EXPECT_EQ(*state, LocalPrintProfileStateV1{}) << text;
  }
  EXPECT_EQ(LocalPrintProfileStateV1{}.serialize().value(), kEmptyWritten);
}

TEST(LocalPrintProfileStateV1, WritesCompactlyAndReadsBackEqual) {
  auto text = full_state().serialize();
  ASSERT_TRUE(text);
  // Member order is fixed and there is no whitespace. rotationDegrees and offsetYTenthsMm are
  // written even though full_state never sets them.
  EXPECT_EQ(*text,
            R"({"appliedVersion":3,"activeProfile":{"schemaVersion":4,"bindings":[{"providerCode":"SF",)"
            R"("queueName":"Q\"1","templates":[{"officialTemplateCode":"T1","paperId":9,"paperHeightTenthsMm":1500,)"
            R"("orientation":"PORTRAIT","rotationDegrees":0,"scalePercent":100,"horizontalScalePercent":100,)"
            R"("offsetXTenthsMm":-5,"offsetYTenthsMm":0,"completionMode":"STRICT_SPOOLER"}]}]},)"
            R"("pendingRevision":{"revisionVersion":5,"expectedVersion":3,"profile":{"schemaVersion":4,"bindings":[]}}})");
  // Reading the written text gives back a state equal to the original.
  EXPECT_EQ(LocalPrintProfileStateV1::from_json_bytes(*text).value(), full_state());
}

TEST(LocalPrintProfileStateV1, RefusesTheWholeStateForAnyFault) {
  const std::string written = *full_state().serialize();
  struct Case {
    std::string text;
    bool accepted;
  };
  // appliedVersion must fit in std::uint32_t, so 4294967295 passes and one more or a negative
  // value fails. Duplicates are refused even when both are null, as are unknown members, a
  // template missing its members, trailing text other than whitespace, an array of two, empty
  // text, a bare null and a leading UTF-8 byte order mark.
  const Case cases[] = {
      {R"({"appliedVersion":4294967295})", true},
      {R"({"appliedVersion":4294967296})", false},
      {R"({"appliedVersion":-1})", false},
      {R"({"appliedVersion":1,"appliedVersion":1})", false},
      {R"({"appliedVersion":null,"appliedVersion":null})", false},
      {R"({"appliedVersion":1,"note":1})", false},
      {R"({"activeProfile":{"schemaVersion":4,"bindings":[{"providerCode":"SF","queueName":"Q","templates":[{}]}]}})",
       false},
      {written + "\n\n  ", true},
      {written + "x", false},
      {written + "{}", false},
      {"[null,null]", false},
      {"", false},
      {"null", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalPrintProfileStateV1::from_json_bytes(c.text).has_value(), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace brenvia
