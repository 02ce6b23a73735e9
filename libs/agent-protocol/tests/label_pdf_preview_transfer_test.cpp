// The seven preview transfer operations and the records of their answers, on every road a body reaches its
// reader: kind first (straight from the text), body first (held until the kind is known) and a value held
// whole.
#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

#include "shipping_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia {
namespace {

namespace mc = machine_control;
using testing::on_held;
using testing::on_text;
using testing::outcome;
using RKind = MachineControlRpcResultKind;

// The same upload metadata in two forms, a record and its JSON. The text lists the renderer fields
// in the order the golden forms expect, so cases that embed it compare byte for byte. The
// renderer's trailing 1, 2, 3 appear as layoutVersion, inputContractVersion and fontVersion.
const LabelPdfPreviewArtifactUploadV1 kMetadata{"b", "snap", "h", {"SF", "fm_76130_standard", "76x130", 1, 2, 3}};
constexpr std::string_view kMetadataText =
    R"({"bridgeSessionId":"b","sourceSnapshotId":"snap","sourcePdfSha256":"h","renderer":{"providerCode":"SF","officialTemplateCode":"fm_76130_standard","paperSpecKey":"76x130","layoutVersion":1,"inputContractVersion":2,"fontVersion":3}})";

// Builds an operation object holding "kind" and "request" in either order. The body is pasted in
// verbatim, so cases can hand it malformed or oddly shaped JSON. For example, operation_text("X",
// "{}", false) gives {"request":{},"kind":"X"}, which is the body-first shape the held road needs.
std::string operation_text(std::string_view kind, std::string_view body, bool kind_first) {
  const std::string k = R"("kind":")" + std::string(kind) + "\"";
  const std::string r = R"("request":)" + std::string(body);
  return "{" + (kind_first ? k + "," + r : r + "," + k) + "}";
}

// Works like operation_text but names the body "response", which gives the kind-first and
// body-first shapes of a result record.
std::string result_text(std::string_view kind, std::string_view body, bool kind_first) {
  const std::string k = R"("kind":")" + std::string(kind) + "\"";
  const std::string r = R"("response":)" + std::string(body);
  return "{" + (kind_first ? k + "," + r : r + "," + k) + "}";
}

// "ok" or the error, the same on the three roads (checked here; only the text road knows a position).
std::string without_position(std::string text) {
  if (const auto at = text.find(" at line "); at != std::string::npos) text.resize(at);
  return text;
}

// The kind-first text read straight from the text is the reference outcome. The body-first text
// must then give the same outcome, both on the text road and when held whole. The reference is
// returned so the caller can check only its prefix. The held road is only ever given the
// body-first text.
template <class T>
std::string read_on_every_road(const std::string& kind_first, const std::string& body_first) {
  const std::string direct = without_position(outcome(on_text<T>(kind_first)));
  EXPECT_EQ(without_position(outcome(on_text<T>(body_first))), direct) << body_first;
  EXPECT_EQ(without_position(outcome(on_held<T>(body_first))), direct) << body_first;
  return direct;
}

TEST(PreviewTransferWriters, WriteTheGoldenForms) {
  // 4294967295 and 65535 are the largest values of the unsigned 32-bit size and the 16-bit chunk
  // count. The golden forms therefore show both extremes written without loss.
  const LabelPdfPreviewTransferV1 transfer{"t1", 4294967295u, "ab", 65535};
  struct Case {
    MachineControlRpcOperationV1 operation;
    std::string text;
  };
  // One exact writing per operation. Two cases also cover writing: the empty commandId must be
  // written as "", and the quote inside transferId "t\"1" must come out escaped.
  const std::vector<Case> cases = {
      {mc::ReadLabelPdfPreviewSourceSnapshot{"b", "c"},
       R"({"kind":"READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT","request":{"bridgeSessionId":"b","commandId":"c"}})"},
      {mc::BeginLabelPdfPreviewSourcePdf{"b", "c"},
       R"({"kind":"BEGIN_LABEL_PDF_PREVIEW_SOURCE_PDF","request":{"bridgeSessionId":"b","commandId":"c"}})"},
      {mc::ReadLabelPdfPreviewSourcePdfChunk{"b", "c", "t1", 65535},
       R"({"kind":"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK","request":{"bridgeSessionId":"b","commandId":"c","transferId":"t1","chunkIndex":65535}})"},
      {mc::RenewLabelPdfPreviewLease{"b", ""},
       R"({"kind":"RENEW_LABEL_PDF_PREVIEW_LEASE","request":{"bridgeSessionId":"b","commandId":""}})"},
      {mc::BeginLabelPdfPreviewArtifactUpload{"b", "c", kMetadata, transfer},
       R"({"kind":"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD","request":{"bridgeSessionId":"b","commandId":"c","metadata":)" +
           std::string(kMetadataText) +
           R"(,"transfer":{"transferId":"t1","sizeBytes":4294967295,"sha256":"ab","chunkCount":65535}}})"},
      {mc::WriteLabelPdfPreviewArtifactChunk{"b", "c", "t1", 0},
       R"({"kind":"WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK","request":{"bridgeSessionId":"b","commandId":"c","transferId":"t1","chunkIndex":0}})"},
      {mc::CompleteLabelPdfPreviewArtifactUpload{"b", "c", "t\"1"},
       R"({"kind":"COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD","request":{"bridgeSessionId":"b","commandId":"c","transferId":"t\"1"}})"},
  };
  // Each golden form is checked in both directions: writing the operation gives the text, and
  // reading the text gives an equal operation. The ASSERT stops the case before a failed read
  // would be dereferenced.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::written(c.operation), c.text);
    auto back = on_text<MachineControlRpcOperationV1>(c.text);
    ASSERT_TRUE(back) << c.text << "\n" << back.error().message();
    EXPECT_TRUE(*back == c.operation) << c.text;
  }

  struct ResultCase {
    MachineControlRpcResultV1 result;
    std::string text;
  };
  // The accepted-chunk and source-chunk answers are built from the same {transferId, chunkIndex}
  // shape. Only the kind written in front of them differs.
  const std::vector<ResultCase> results = {
      {MachineControlRpcResultV1::label_pdf_preview_transfer(transfer),
       R"({"kind":"LABEL_PDF_PREVIEW_TRANSFER","response":{"transferId":"t1","sizeBytes":4294967295,"sha256":"ab","chunkCount":65535}})"},
      {MachineControlRpcResultV1::label_pdf_preview_upload_started({"u", 262144, 3}),
       R"({"kind":"LABEL_PDF_PREVIEW_UPLOAD_STARTED","response":{"transferId":"u","chunkSizeBytes":262144,"chunkCount":3}})"},
      {MachineControlRpcResultV1::label_pdf_preview_chunk_accepted({"u", 2}),
       R"({"kind":"LABEL_PDF_PREVIEW_CHUNK_ACCEPTED","response":{"transferId":"u","chunkIndex":2}})"},
      {MachineControlRpcResultV1::label_pdf_preview_source_chunk({"", 0}),
       R"({"kind":"LABEL_PDF_PREVIEW_SOURCE_CHUNK","response":{"transferId":"","chunkIndex":0}})"},
  };
  // Results go through the same write-then-read check as the operations above.
  for (const auto& c : results) {
    EXPECT_EQ(testing::written(c.result), c.text);
    auto back = on_text<MachineControlRpcResultV1>(c.text);
    ASSERT_TRUE(back) << c.text << "\n" << back.error().message();
    EXPECT_TRUE(*back == c.result) << c.text;
  }
  // The two chunk answers carry the same record and differ only by their kind.
  EXPECT_FALSE(results[2].result == results[3].result);
}

TEST(PreviewTransferOperations, ReadAlikeOnEveryRoad) {
  // A valid transfer in object form, reused as the nested value of the upload bodies below.
  const std::string transfer = R"({"transferId":"t","sizeBytes":1,"sha256":"h","chunkCount":1})";
  // Ends right after "transfer":, so each upload case appends only its transfer value and the
  // closing brace.
  const std::string upload_body_start =
      R"({"bridgeSessionId":"b","commandId":"c","metadata":)" + std::string(kMetadataText) + R"(,"transfer":)";
  struct Case {
    std::string kind;
    std::string body;
    std::string expect;  // "ok", or the start of the error
  };
  // Every case is run kind first, body first, and held whole. The expected text is matched as a
  // prefix of the shared outcome, so long messages only need their stable start.
  const std::vector<Case> cases = {
      // unknown keys beside the fields are skipped, whatever they hold
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"({"x":{"y":[1]},"bridgeSessionId":"b","z":null,"commandId":"c","w":[]})", "ok"},
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"({"bridgeSessionId":"b","commandId":"c","chunkIndex":"3"})", "ok"},
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"({"bridgeSessionId":"b"})", "missing field `commandId`"},
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"({"bridgeSessionId":"b","bridgeSessionId":"b","commandId":"c"})",
       "duplicate field `bridgeSessionId`"},
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"({"bridgeSessionId":null,"commandId":"c"})", "invalid type: null"},
      // a body is an object only
      {"RENEW_LABEL_PDF_PREVIEW_LEASE", R"(["b","c"])",
       "invalid type: sequence, expected struct variant MachineControlRpcOperationV1::RenewLabelPdfPreviewLease"},
      {"READ_LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT", R"("b")",
       "invalid type: string, expected struct variant MachineControlRpcOperationV1::ReadLabelPdfPreviewSourceSnapshot"},
      // chunk indices are unsigned 16-bit integers
      {"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK", R"({"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":65535})", "ok"},
      {"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK", R"({"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":65536})", "invalid value"},
      {"READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK", R"({"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":-1})", "invalid value"},
      {"WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK", R"({"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":2.0})", "invalid type"},
      {"WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK", R"({"bridgeSessionId":"b","commandId":"c","transferId":"t","chunkIndex":"3"})", "invalid type"},
      {"COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", R"({"bridgeSessionId":"b","commandId":"c"})", "missing field `transferId`"},
      // the upload's nested records refuse what they do not know; the body around them skips it
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", upload_body_start + transfer + R"(,"extra":1})", "ok"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       R"({"transfer":)" + transfer + R"(,"metadata":)" + std::string(kMetadataText) + R"(,"commandId":"c","bridgeSessionId":"b"})",
       "ok"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", upload_body_start + R"(["t",1,"h",1]})", "ok"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       upload_body_start + R"({"transferId":"t","sizeBytes":1,"sha256":"h","chunkCount":1,"TransferId":"t"}})",
       "unknown field `TransferId`, expected one of `transferId`, `sizeBytes`, `sha256`, or `chunkCount`"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", upload_body_start + R"(["t",1,"h"]})",
       "invalid length 3, expected struct LabelPdfPreviewTransferV1 with 4 elements"},
      // too long an array fails on every road, each in its own words
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", upload_body_start + R"(["t",1,"h",1,1]})", "fail"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       upload_body_start + R"({"transferId":"t","sizeBytes":4294967296,"sha256":"h","chunkCount":1}})", "invalid value"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       upload_body_start + R"({"transferId":"t","sizeBytes":1,"sha256":"h","chunkCount":65536}})", "invalid value"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       upload_body_start + R"({"transferId":"t","sizeBytes":1.5,"sha256":"h","chunkCount":1}})", "invalid type"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", upload_body_start + R"(null})",
       "invalid type: null, expected struct LabelPdfPreviewTransferV1"},
      {"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD",
       R"({"bridgeSessionId":"b","commandId":"c","metadata":{"bridgeSessionId":"b","sourceSnapshotId":"snap","sourcePdfSha256":"h","renderer":{"providerCode":"SF","officialTemplateCode":"x","paperSpecKey":"y","layoutVersion":1,"inputContractVersion":2,"fontVersion":3,"z":1}},"transfer":)" +
           transfer + "}",
       "unknown field `z`"},
  };
  // For "fail" cases the three roads word their errors differently, so only the refusal itself is
  // checked. As in read_on_every_road, the held road gets the body-first text.
  for (const auto& c : cases) {
    if (c.expect == "fail") {
      EXPECT_FALSE(on_text<MachineControlRpcOperationV1>(operation_text(c.kind, c.body, true))) << c.body;
      EXPECT_FALSE(on_text<MachineControlRpcOperationV1>(operation_text(c.kind, c.body, false))) << c.body;
      EXPECT_FALSE(on_held<MachineControlRpcOperationV1>(operation_text(c.kind, c.body, false))) << c.body;
      continue;
    }
    // For any other case, read_on_every_road has already made the three outcomes agree, so only
    // the prefix is left to compare.
    const std::string got = read_on_every_road<MachineControlRpcOperationV1>(operation_text(c.kind, c.body, true),
                                                                            operation_text(c.kind, c.body, false));
    // If the outcome is shorter than the expectation, substr returns the whole outcome and the
    // comparison fails with the full text printed.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.kind << " " << c.body << "\n" << got;
  }

  // What reads writes back in declaration order, with the skipped keys gone.
  auto lease = on_text<MachineControlRpcOperationV1>(operation_text("RENEW_LABEL_PDF_PREVIEW_LEASE", cases[0].body, false));
  // cases[0] is the lease body with the unknown keys x, z and w. Writing it back keeps only
  // bridgeSessionId and commandId, in that order, even though it was read in the body-first shape.
  EXPECT_EQ(testing::written(*lease),
            R"({"kind":"RENEW_LABEL_PDF_PREVIEW_LEASE","request":{"bridgeSessionId":"b","commandId":"c"}})");
  // cases[15] gives the transfer as the positional array ["t",1,"h",1]. It must read into the same
  // record as the object form, with the elements taken in field order.
  auto upload = on_text<MachineControlRpcOperationV1>(operation_text("BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD", cases[15].body, true));
  ASSERT_TRUE(upload);
  EXPECT_EQ(std::get<mc::BeginLabelPdfPreviewArtifactUpload>(*upload).transfer,
            (LabelPdfPreviewTransferV1{"t", 1, "h", 1}));
}

// The same three-road agreement applied to result records, whose body sits under "response".
TEST(PreviewTransferRecords, ReadAlikeOnEveryRoad) {
  struct Case {
    std::string kind;
    std::string body;
    std::string expect;
  };
  // The first case lists the fields in reverse order and pairs empty strings with the largest size
  // and chunk count. Reading must not depend on key order or on non-empty values.
  const std::vector<Case> cases = {
      {"LABEL_PDF_PREVIEW_TRANSFER", R"({"chunkCount":65535,"sha256":"","sizeBytes":4294967295,"transferId":""})", "ok"},
      {"LABEL_PDF_PREVIEW_TRANSFER", R"({"transferId":"t","sizeBytes":-1,"sha256":"h","chunkCount":1})", "invalid value"},
      {"LABEL_PDF_PREVIEW_TRANSFER", R"({"transferId":"t","sizeBytes":1,"sha256":null,"chunkCount":1})", "invalid type: null"},
      {"LABEL_PDF_PREVIEW_TRANSFER", R"({"transferId":"t","sizeBytes":1,"sha256":"h"})", "missing field `chunkCount`"},
      {"LABEL_PDF_PREVIEW_TRANSFER", "true", "invalid type: boolean `true`, expected struct LabelPdfPreviewTransferV1"},
      {"LABEL_PDF_PREVIEW_UPLOAD_STARTED", R"(["u",262144,3])", "ok"},
      {"LABEL_PDF_PREVIEW_UPLOAD_STARTED", R"(["u",262144])",
       "invalid length 2, expected struct LabelPdfPreviewUploadStartedV1 with 3 elements"},
      {"LABEL_PDF_PREVIEW_UPLOAD_STARTED", R"({"transferId":"u","chunkSizeBytes":1,"chunkCount":1,"chunkcount":1})",
       "unknown field `chunkcount`, expected one of `transferId`, `chunkSizeBytes`, or `chunkCount`"},
      {"LABEL_PDF_PREVIEW_CHUNK_ACCEPTED", R"({"transferId":"u","chunkIndex":1,"chunkIndex":1})", "duplicate field `chunkIndex`"},
      {"LABEL_PDF_PREVIEW_CHUNK_ACCEPTED", R"(["u"])", "invalid length 1, expected struct LabelPdfPreviewChunkAcceptedV1 with 2 elements"},
      {"LABEL_PDF_PREVIEW_SOURCE_CHUNK", R"(["u",7])", "ok"},
      {"LABEL_PDF_PREVIEW_SOURCE_CHUNK", R"({"transferId":"u","chunkIndex":"7"})", "invalid type"},
      {"LABEL_PDF_PREVIEW_LEASE", R"({"commandId":"c","leaseExpiresAt":"L"})", "missing field `hardExpiresAt`"},
      {"LABEL_PDF_PREVIEW_LEASE", R"({"commandId":"c","leaseExpiresAt":"L","leaseExpiresAt":"L","hardExpiresAt":"H"})",
       "duplicate field `leaseExpiresAt`"},
  };
  // Results use result_text, so the body sits under "response" on every road.
  for (const auto& c : cases) {
    const std::string got = read_on_every_road<MachineControlRpcResultV1>(result_text(c.kind, c.body, true),
                                                                         result_text(c.kind, c.body, false));
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.kind << " " << c.body << "\n" << got;
  }
  // Reading the reordered first case whole and writing it again gives the declaration order back,
  // with the empty strings and the maximum numbers intact.
  auto back = on_held<MachineControlRpcResultV1>(result_text(cases[0].kind, cases[0].body, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::written(*back),
            R"({"kind":"LABEL_PDF_PREVIEW_TRANSFER","response":{"transferId":"","sizeBytes":4294967295,"sha256":"","chunkCount":65535}})");
}

// control_pipe_limits gives one pair of limits per operation. SHIPPING operations get different
// pairs depending on the inner kind: DOWNLOAD_PARCEL_LABEL and LIST_TEST_ORDER_ACCOUNTS differ
// only in their second value.
TEST(ControlPipeLimits, OneTableByKind) {
  // Wraps an inner shipping operation text in a SHIPPING operation and reads it, so the table can
  // hold shipping cases as ready operations.
  auto shipping = [](std::string_view text) {
    return on_text<MachineControlRpcOperationV1>(R"({"kind":"SHIPPING","request":)" + std::string(text) + "}").value();
  };
  struct Case {
    MachineControlRpcOperationV1 operation;
    ControlPipeLimits limits;
  };
  const std::vector<Case> cases = {
      {mc::BackgroundStatus{"b"}, {16'384, 16'384}},
      {PrinterInventoryUploadV1{}, {528'384, 16'384}},
      {mc::BeginLabelPdfPreviewArtifactUpload{}, {16'384, 16'384}},
      {mc::ReadLabelPdfPreviewSourcePdfChunk{}, {16'384, 16'384}},
      {mc::PreviewErpSource{}, {16'384, 65'536}},
      {shipping(R"({"kind":"DOWNLOAD_PARCEL_LABEL","request":{"bridgeSessionId":"b","shipmentUniqueId":"s","parcelUniqueId":"p"}})"),
       {16'384, 29'360'128}},
      {shipping(R"({"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":"b"}})"), {16'384, 4'194'304}},
  };
  for (const auto& c : cases) {
    // On a mismatch, the operation's kind is printed as its integer value to identify the failing
    // row.
    EXPECT_EQ(control_pipe_limits(c.operation), c.limits) << static_cast<int>(c.operation.kind());
  }
  // Pins the two frame-limit constants, alongside the per-kind table above.
  EXPECT_EQ(kControlRequestFrameLimit, 589'824u);
  EXPECT_EQ(kControlChunkFrameLimit, 262'144u);
}

}  // namespace
}  // namespace brenvia
