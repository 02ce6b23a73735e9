/*
 * Checks printer inventory records: their canonical JSON bytes, the SHA-256 digest over those
 * bytes, the cloud upload body that carries both, and the reader's limits. label_queue and
 * pdf_queue build the two queues whose canonical text is kCanonicalQueues. The digest stays stable
 * only because any accepted input form of the same queues reads back to equal records, which then
 * write the same bytes. The second test shows this for reordered keys, blanks, escapes and array
 * forms.
 */
#include "agent-protocol/printer_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

PrinterQueueV1 label_queue() {
  PrinterQueueV1 q;
  // The name mixes Chinese, an embedded quotation mark, a control character and '/', so one queue
  // exercises every escape rule of the canonical writer.
  q.queue_name = "标签机 \"A\"\x01/";
  q.kind = PrinterQueueKindV1::PHYSICAL;
  q.availability = PrinterAvailabilityV1::AVAILABLE;
  // Each form is paperId, form name, width, height and an optional printable width in tenths of a
  // millimetre; the A4 form has none, so its key must be left out.
  q.paper_forms = {{257, "100x150", 1000, 1500, 960}, {9, "A4", 2100, 2970, std::nullopt}};
  q.resolutions = {{203, 203}};
  return q;
}

// Leaves paper forms and resolutions empty; the canonical text still writes both as [].
PrinterQueueV1 pdf_queue() {
  PrinterQueueV1 q;
  q.queue_name = "PDF";
  q.kind = PrinterQueueKindV1::VIRTUAL;
  q.availability = PrinterAvailabilityV1::UNCONFIRMED;
  return q;
}

// The canonical bytes: declaration order, no blanks, an absent printable width left out, the control
// character as \u0001, the quotation mark escaped, '/' and Chinese raw.
constexpr const char* kCanonicalQueues =
    "[{\"queueName\":\"标签机 \\\"A\\\"\\u0001/\",\"kind\":\"PHYSICAL\",\"availability\":\"AVAILABLE\","
    "\"paperForms\":[{\"paperId\":257,\"formName\":\"100x150\",\"widthTenthsMm\":1000,\"heightTenthsMm\":1500,"
    "\"printableWidthTenthsMm\":960},{\"paperId\":9,\"formName\":\"A4\",\"widthTenthsMm\":2100,"
    "\"heightTenthsMm\":2970}],\"resolutions\":[{\"horizontalDpi\":203,\"verticalDpi\":203}]},"
    "{\"queueName\":\"PDF\",\"kind\":\"VIRTUAL\",\"availability\":\"UNCONFIRMED\",\"paperForms\":[],"
    "\"resolutions\":[]}]";

TEST(PrinterInventory, CanonicalBytesAndDigest) {
  const std::vector<PrinterQueueV1> queues = {label_queue(), pdf_queue()};
  auto text = printer_inventory_queues_json(queues);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kCanonicalQueues);

  // The empty inventory has its own fixed digest, and the body for an empty inventory must carry
  // the same value.
  auto empty = printer_inventory_sha256({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  // The cloud body carries the hashed bytes unchanged, then their digest.
  auto body = printer_inventory_cloud_body({"S1", queues});
  auto digest = printer_inventory_sha256(queues);
  ASSERT_TRUE(body && digest);
  // The body holds the canonical queues text unchanged between the session id and its digest, in
  // that key order.
  EXPECT_EQ(*body, std::string(R"({"bridgeSessionId":"S1","queues":)") + kCanonicalQueues + R"(,"inventorySha256":")" +
                       *digest + "\"}");
  EXPECT_EQ(printer_inventory_cloud_body({"S1", {}}).value(),
            R"({"bridgeSessionId":"S1","queues":[],"inventorySha256":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})");
}

TEST(PrinterInventory, DigestIsStableAcrossMemberOrderOfTheReadText) {
  // The same inventory with every object's keys reversed, blanks, escapes and array forms reads to the same
  // queues and so hashes to the same digest.
  const std::string reordered =
      R"({ "queues": [ { "resolutions": [ {"verticalDpi": 203, "horizontalDpi": 203} ],)"
      R"( "paperForms": [ {"printableWidthTenthsMm": 960, "heightTenthsMm": 1500, "widthTenthsMm": 1000,)"
      R"( "formName": "100x150", "paperId": 257}, [9, "A4", 2100, 2970] ],)"
      R"( "availability": {"AVAILABLE": null}, "kind": "PHYSICAL", "queueName": "标签机 \"A\"\u0001\/" },)"
      R"( ["PDF", "VIRTUAL", "UNCONFIRMED", [], []] ], "bridgeSessionId": "S" })";
  auto upload = json::from_json<PrinterInventoryUploadV1>(reordered);
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(upload->queues, (std::vector<PrinterQueueV1>{label_queue(), pdf_queue()}));

  auto reread = printer_inventory_sha256(upload->queues);
  auto direct = printer_inventory_sha256(std::vector<PrinterQueueV1>{label_queue(), pdf_queue()});
  ASSERT_TRUE(reread && direct);
  EXPECT_EQ(*reread, *direct);
}

TEST(PrinterInventory, EmptyListsAreWrittenAndAbsentWidthIsLeftOut) {
  PrinterInventoryUploadV1 upload{"S1", {}};
  // Plain writing of the upload has no digest key; printer_inventory_cloud_body is what adds
  // inventorySha256.
  EXPECT_EQ(json::to_json(upload).value(), R"({"bridgeSessionId":"S1","queues":[]})");

  // Null and absent printable widths read alike and are left out; 0 is kept.
  for (const char* text : {R"({"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1})",
                           R"({"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1,"printableWidthTenthsMm":null})",
                           R"([1,"",1,1])", R"([1,"",1,1,null])"}) {
    auto form = json::from_json<PrinterPaperFormV1>(text);
    ASSERT_TRUE(form) << text;
    EXPECT_FALSE(form->printable_width_tenths_mm.has_value()) << text;
    EXPECT_EQ(json::to_json(*form).value(), R"({"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1})");
  }
  // A printable width of 0 is a value, unlike none, and is written back.
  auto zero = json::from_json<PrinterPaperFormV1>(R"([1,"",1,1,0])");
  ASSERT_TRUE(zero);
  EXPECT_EQ(json::to_json(*zero).value(),
            R"({"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1,"printableWidthTenthsMm":0})");
}

struct ReadCase {
  const char* text;
  bool reads;
};

TEST(PrinterInventory, ReaderLimitsAndForms) {
  // paperId reaches 65535 and widths 4294967295, with no negatives or fractions. The array form
  // takes four or five elements, and objects refuse unknown, repeated and null required keys.
  const ReadCase form_cases[] = {
      {R"([65535,"",4294967295,1])", true},
      {R"([65536,"",1,1])", false},
      {R"([-1,"",1,1])", false},
      {R"([1.5,"",1,1])", false},
      {R"([1,"",4294967296,1])", false},
      {R"([1,"",1,1,2,3])", false},
      {R"([1,"",1])", false},
      {R"({"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1,"extra":1})", false},
      {R"({"paperId":1,"paperId":1,"formName":"","widthTenthsMm":1,"heightTenthsMm":1})", false},
      {R"({"paperId":null,"formName":"","widthTenthsMm":1,"heightTenthsMm":1})", false},
  };
  for (const auto& c : form_cases) {
    EXPECT_EQ(json::from_json<PrinterPaperFormV1>(c.text).has_value(), c.reads) << c.text;
  }

  // kind takes the exact uppercase code or its one-key object form; a null list is refused though
  // an empty one reads, and 0 DPI is accepted.
  const ReadCase queue_cases[] = {
      {R"(["Q","PHYSICAL","AVAILABLE",[],[]])", true},
      {R"(["Q",{"PHYSICAL":null},"AVAILABLE",[],[]])", true},
      {R"(["Q","physical","AVAILABLE",[],[]])", false},
      {R"(["Q",3,"AVAILABLE",[],[]])", false},
      {R"(["Q","PHYSICAL","AVAILABLE",[],null])", false},
      {R"(["Q","PHYSICAL","AVAILABLE",[],[{"horizontalDpi":0,"verticalDpi":0}]])", true},
  };
  for (const auto& c : queue_cases) {
    EXPECT_EQ(json::from_json<PrinterQueueV1>(c.text).has_value(), c.reads) << c.text;
  }

  auto short_array = json::from_json<PrinterQueueV1>(R"(["Q","PHYSICAL","AVAILABLE",[]])");
  ASSERT_FALSE(short_array);
  // Four elements where five are required give a length error naming the five-element struct.
  EXPECT_NE(short_array.error().message().find("struct PrinterQueueV1 with 5 elements"), std::string::npos)
      << short_array.error().message();

  auto missing = json::from_json<PrinterQueueV1>(R"({"availability":"AVAILABLE","paperForms":[],"resolutions":[]})");
  ASSERT_FALSE(missing);
  // The refusal names queueName, though kind is absent as well.
  EXPECT_NE(missing.error().message().find("queueName"), std::string::npos) << missing.error().message();
}

TEST(PrinterInventory, IssueAndAcceptance) {
  auto issue = json::from_json<PrinterQueueIssueV1>(R"(["Q","PROFILE_MISMATCH"])");
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->issue, PrinterQueueIssueKindV1::PROFILE_MISMATCH);
  // Read from the array [queueName, issue], the issue is written as an object in that order.
  EXPECT_EQ(json::to_json(*issue).value(), R"({"queueName":"Q","issue":"PROFILE_MISMATCH"})");

  // An empty observedAt is accepted, while an extra key or a null observedAt is refused.
  EXPECT_TRUE(json::from_json<PrinterInventoryAcceptedV1>(R"({"observedAt":""})"));
  EXPECT_FALSE(json::from_json<PrinterInventoryAcceptedV1>(R"({"observedAt":"t","extra":1})"));
  EXPECT_FALSE(json::from_json<PrinterInventoryAcceptedV1>(R"({"observedAt":null})"));
}

}  // namespace
}  // namespace brenvia
