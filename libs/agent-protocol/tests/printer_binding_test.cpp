// A printer binding as the cloud's print-profile revision carries it: strict keys, every field required.
#include "agent-protocol/print_profile_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brenvia {
namespace {

using json::ErrorKind;

// A template with rotation and both paper sizes left out, which the binding tests read as a valid
// member of templates.
constexpr std::string_view kTemplate =
    R"({"officialTemplateCode":"T1","paperId":9,"orientation":"PORTRAIT","scalePercent":100,)"
    R"("horizontalScalePercent":100,"offsetXTenthsMm":0,"offsetYTenthsMm":0,"completionMode":"QUEUE_IDLE"})";

// Returns an empty string when the binding reads, otherwise the error message cut before " at line
// ", so expectations compare only the reason and not the position.
std::string refusal(std::string_view text) {
  auto r = json::from_json<PrinterBindingV1>(text);
  if (r) return {};
  std::string message = r.error().message();
  return message.substr(0, message.find(" at line "));  // the position is the reader's business
}

TEST(PrinterBindingFromCloud, ReadsInAnyKeyOrderAndInArrayForm) {
  const std::string ordered = R"({"providerCode":"SF","queueName":"Q1","templates":[)" + std::string(kTemplate) + "]}";
  const std::string reversed = R"({"templates":[)" + std::string(kTemplate) + R"(],"queueName":"Q1","providerCode":"SF"})";
  const std::string array = R"(["SF","Q1",[)" + std::string(kTemplate) + "]]";
  auto a = json::from_json<PrinterBindingV1>(ordered);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->provider_code, "SF");
  EXPECT_EQ(a->queue_name, "Q1");
  ASSERT_EQ(a->templates.size(), 1u);
  EXPECT_EQ(a->templates[0].completion_mode, PrintCompletionModeV1::QUEUE_IDLE);
  // Reversed keys and the positional array [provider, queue, templates] must both read to a record
  // equal to the ordered one.
  EXPECT_EQ(*json::from_json<PrinterBindingV1>(reversed), *a);
  EXPECT_EQ(*json::from_json<PrinterBindingV1>(array), *a);

  // Empty provider and queue texts and an empty template list are accepted; nothing checks their
  // content.
  auto empty = json::from_json<PrinterBindingV1>(R"({"providerCode":"","queueName":"","templates":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->templates.empty());
}

TEST(PrinterBindingFromCloud, RefusesWhatTheStrictRecordDoesNotHold) {
  EXPECT_EQ(refusal(R"({"providerCode":"SF","queueName":"Q","templates":[],"note":null})"),
            "unknown field `note`, expected one of `providerCode`, `queueName`, or `templates`");
  // With providerCode and templates both absent, providerCode is the one reported.
  EXPECT_EQ(refusal(R"({"queueName":"Q"})"), "missing field `providerCode`");
  EXPECT_EQ(refusal(R"({"providerCode":"SF","queueName":"Q"})"), "missing field `templates`");
  // Two elements where three are required give a length error that names the three-element struct.
  EXPECT_EQ(refusal(R"(["SF","Q"])"), "invalid length 2, expected struct PrinterBindingV1 with 3 elements");

  struct Case {
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {R"({"providerCode":"SF","providerCode":"SF","queueName":"Q","templates":[]})", ErrorKind::duplicate_field},
      {R"({"providerCode":"SF","queueName":null,"templates":[]})", ErrorKind::invalid_type},
      {R"({"providerCode":"SF","queueName":5,"templates":[]})", ErrorKind::invalid_type},
      {R"({"providerCode":"SF","queueName":"Q","templates":null})", ErrorKind::invalid_type},
      {R"(["SF","Q",[],1])", ErrorKind::trailing_characters},
      // One bad template fails the binding.
      {R"({"providerCode":"SF","queueName":"Q","templates":[)" + std::string(kTemplate) + R"(,{"paperId":1}]})",
       ErrorKind::missing_field},
  };
  for (const Case& c : cases) {
    auto r = json::from_json<PrinterBindingV1>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The message is streamed so a wrong kind shows what the reader reported instead.
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace brenvia
