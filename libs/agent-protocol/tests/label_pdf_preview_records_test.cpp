/*
 * Checks the label PDF preview records — artifact, renderer runtime, source snapshot, lease and
 * artifact upload — for byte-exact round trips, equal reading of object and array forms, and
 * refusal of the whole record on any single fault. Most refusal tests start from one valid
 * constant text and use the replaced helper to change one piece at a time, so each case differs
 * from a known-good record by exactly that fault.
 */
#include "agent-protocol/label_pdf_preview_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brenvia {
namespace {

// Numbers sit at their type limits (sizeBytes 4294967295, pageCount 255, fontVersion 65535), so
// the refusal list can step each one just past its limit.
constexpr const char* kArtifact =
    R"({"artifactId":"A1","sha256":"h","sizeBytes":4294967295,"pageCount":255,"pageWidthMm":100.0,)"
    R"("pageHeightMm":0.1,"sourceSnapshotId":"X","providerCode":"SF","officialTemplateCode":"T1",)"
    R"("paperSpecKey":"100x150","layoutVersion":1,"inputContractVersion":2,"fontVersion":65535,"expiresAt":"E"})";

// Only the first match is replaced. The expectation names a pattern that is absent;
// std::string::replace would then throw std::out_of_range on npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(LabelPdfPreviewArtifactV1, RoundTripsAndRefusesOutOfRange) {
  auto read = json::from_json<LabelPdfPreviewArtifactV1>(kArtifact);
  ASSERT_TRUE(read) << read.error().message();
  // A byte-exact round trip, so 100.0 and 0.1 are written back as they were read.
  EXPECT_EQ(json::to_json(*read).value(), kArtifact);

  // An integer page size reads as a float and is written as one.
  auto integer_width = json::from_json<LabelPdfPreviewArtifactV1>(replaced(kArtifact, "100.0", "100"));
  ASSERT_TRUE(integer_width);
  EXPECT_EQ(integer_width->page_width_mm, 100.0);

  // Faults in order: pageCount 256, sizeBytes one past the 32-bit limit, a float in an integer
  // field, a negative layoutVersion, a null expiry, a null width, and an extra key.
  for (const auto& [from, to] : {std::pair{"\"pageCount\":255", "\"pageCount\":256"},
                                 std::pair{"4294967295", "4294967296"}, std::pair{"4294967295", "1.0"},
                                 std::pair{"\"layoutVersion\":1", "\"layoutVersion\":-1"},
                                 std::pair{"\"expiresAt\":\"E\"", "\"expiresAt\":null"},
                                 std::pair{"\"pageWidthMm\":100.0", "\"pageWidthMm\":null"},
                                 std::pair{"\"expiresAt\":\"E\"", "\"expiresAt\":\"E\",\"x\":1"}}) {
    EXPECT_FALSE(json::from_json<LabelPdfPreviewArtifactV1>(replaced(kArtifact, from, to))) << to;
  }
}

TEST(LabelPdfPreviewArtifactV1, NonFinitePageSizeIsRefusedByTheWriter) {
  // JSON cannot carry NaN or infinity, so the bad widths are set on a copy after reading.
  auto artifact = json::from_json<LabelPdfPreviewArtifactV1>(kArtifact).value();
  EXPECT_TRUE(label_pdf_preview_artifact_writable(artifact));
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto copy = artifact;
    copy.page_width_mm = bad;
    // The writability check and the writer agree: both refuse a non-finite page size.
    EXPECT_FALSE(label_pdf_preview_artifact_writable(copy));
    EXPECT_FALSE(json::to_json(copy));
  }
}

TEST(LabelRendererRuntimeV1, WritesBothKeysAlways) {
  // A default runtime still writes both keys, and reading needs both, with ready as a real boolean
  // rather than 1.
  EXPECT_EQ(json::to_json(LabelRendererRuntimeV1{}).value(), R"({"ready":false,"capabilities":[]})");
  EXPECT_FALSE(json::from_json<LabelRendererRuntimeV1>(R"({"ready":false})"));
  EXPECT_FALSE(json::from_json<LabelRendererRuntimeV1>(R"({"ready":1,"capabilities":[]})"));
}

// Content fields arrive already masked; the test uses them only as plain strings.
constexpr const char* kSnapshot =
    R"({"schemaVersion":1,"sourceSnapshotId":"X","sourcePdfSha256":"h",)"
    R"("renderer":{"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,)"
    R"("inputContractVersion":1,"fontVersion":1},)"
    R"("content":{"recipientNameMasked":"张*","recipientContact":"138****0000","recipientAddress":"上海",)"
    R"("senderNameMasked":"李*","senderContact":"139****0000","senderAddress":"北京","companyName":"C","notes":""}})";

TEST(LabelPdfPreviewSourceSnapshotV1, ObjectAndArrayFormsReadAlike) {
  auto object = json::from_json<LabelPdfPreviewSourceSnapshotV1>(kSnapshot);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->content.recipient_address, "上海");
  auto array = json::from_json<LabelPdfPreviewSourceSnapshotV1>(
      R"([1,"X","h",["SF","T1","100x150",1,1,1],["张*","138****0000","上海","李*","139****0000","北京","C",""]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *object);
  EXPECT_EQ(json::to_json(*object).value(), kSnapshot);
}

TEST(LabelPdfPreviewSourceSnapshotV1, NestedStrictness) {
  // Faults in order: an extra key in the renderer, a null note, a missing note, an extra key in
  // the content, layoutVersion as a string, and a repeated schemaVersion.
  for (const auto& [from, to] : {std::pair{"\"fontVersion\":1}", "\"fontVersion\":1,\"x\":1}"},
                                 std::pair{"\"notes\":\"\"", "\"notes\":null"}, std::pair{",\"notes\":\"\"", ""},
                                 std::pair{"\"notes\":\"\"}", "\"notes\":\"\",\"x\":1}"},
                                 std::pair{"\"layoutVersion\":1", "\"layoutVersion\":\"1\""},
                                 std::pair{"\"schemaVersion\":1", "\"schemaVersion\":1,\"schemaVersion\":1"}}) {
    EXPECT_FALSE(json::from_json<LabelPdfPreviewSourceSnapshotV1>(replaced(kSnapshot, from, to))) << to;
  }
}

TEST(LabelPdfPreviewLeaseV1, StrictRecordWithUncheckedTimes) {
  // Expiry times are kept as plain strings without parsing, so even "soon" is accepted.
  auto lease = json::from_json<LabelPdfPreviewLeaseV1>(R"({"commandId":"C","leaseExpiresAt":"soon","hardExpiresAt":"H"})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->lease_expires_at, "soon");
  EXPECT_TRUE(json::from_json<LabelPdfPreviewLeaseV1>(R"(["C","L","H"])"));
  // Exactly three fields: a missing hard expiry, an extra key, and a fourth array element are all
  // refused.
  EXPECT_FALSE(json::from_json<LabelPdfPreviewLeaseV1>(R"({"commandId":"C","leaseExpiresAt":"L"})"));
  EXPECT_FALSE(json::from_json<LabelPdfPreviewLeaseV1>(
      R"({"commandId":"C","leaseExpiresAt":"L","hardExpiresAt":"H","serverTime":"T"})"));
  EXPECT_FALSE(json::from_json<LabelPdfPreviewLeaseV1>(R"(["C","L","H","T"])"));
}

constexpr const char* kUpload =
    R"({"bridgeSessionId":"S\"1","sourceSnapshotId":"X","sourcePdfSha256":"",)"
    R"("renderer":{"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,)"
    R"("inputContractVersion":2,"fontVersion":65535}})";

TEST(LabelPdfPreviewArtifactUploadV1, WritesEveryKeyInOrderAndReadsBothForms) {
  // The escaped quote in the session id must survive both the write and the read.
  const LabelPdfPreviewArtifactUploadV1 upload{"S\"1", "X", "", {"SF", "T1", "100x150", 1, 2, 65535}};
  EXPECT_EQ(json::to_json(upload).value(), kUpload);
  // Keys come in reverse order, and the nested renderer is given as an array; both still read as
  // the same upload.
  auto object = json::from_json<LabelPdfPreviewArtifactUploadV1>(
      R"({"renderer":["SF","T1","100x150",1,2,65535],"sourcePdfSha256":"","sourceSnapshotId":"X",)"
      R"("bridgeSessionId":"S\"1"})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, upload);
  auto array = json::from_json<LabelPdfPreviewArtifactUploadV1>(R"(["S\"1","X","",["SF","T1","100x150",1,2,65535]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, upload);

  auto short_array = json::from_json<LabelPdfPreviewArtifactUploadV1>(R"(["S","X",""])");
  ASSERT_FALSE(short_array);
  // The error names the expected struct and its field count, four.
  EXPECT_EQ(short_array.error().expected, "struct LabelPdfPreviewArtifactUploadV1 with 4 elements");
  EXPECT_FALSE(json::from_json<LabelPdfPreviewArtifactUploadV1>(R"(["S","X","",["SF","T1","P",1,2,3],"x"])"));
}

TEST(LabelPdfPreviewArtifactUploadV1, RefusedWholeOnAnyFault) {
  // Faults in order: an extra renderer key, fontVersion past 65535, a key differing only in letter
  // case, a null hash, a missing hash, and a repeated key.
  for (const auto& [from, to] : {std::pair{"\"fontVersion\":65535}", "\"fontVersion\":65535,\"x\":1}"},
                                 std::pair{"\"fontVersion\":65535", "\"fontVersion\":65536"},
                                 std::pair{"\"sourceSnapshotId\"", "\"SourceSnapshotId\""},
                                 std::pair{"\"sourcePdfSha256\":\"\"", "\"sourcePdfSha256\":null"},
                                 std::pair{",\"sourcePdfSha256\":\"\"", ""},
                                 std::pair{"\"sourceSnapshotId\":\"X\"", "\"sourceSnapshotId\":\"X\",\"sourceSnapshotId\":\"X\""}}) {
    EXPECT_FALSE(json::from_json<LabelPdfPreviewArtifactUploadV1>(replaced(kUpload, from, to))) << to;
  }
}

}  // namespace
}  // namespace brenvia
