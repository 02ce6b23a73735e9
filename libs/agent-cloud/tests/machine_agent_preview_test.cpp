// The label-PDF-preview endpoints: the multipart body byte for byte, boundary choice around collisions,
// the source PDF download without envelope, and the refusals that send nothing.

#include "agent-cloud/machine_agent_preview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/cloud_request.hpp"
#include "agent-core/crypto.hpp"
#include "endpoint_paths.hpp"
#include "peers/machine_agent_test_support.hpp"
#include "preview_upload_body.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// 26 characters, so it passes the id length check; the cases below break it by length, by letter
// or by case.
constexpr const char* kCommandId = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";  // 26 characters
// Every preview endpoint hangs off this command path.
const std::string kCommandPath = "/machine-agent/commands/" + std::string(kCommandId);
// Starts with %PDF- as a PDF must, and is small enough to leave every size limit far away.
const std::string kPdf = "%PDF-1.7\n% preview\n%%EOF\n";
// The renderer key as JSON, in the order it is serialized; it is reused in the expected metadata
// and in the snapshot reply.
const std::string kRendererJson =
    R"({"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150","layoutVersion":1,)"
    R"("inputContractVersion":2,"fontVersion":3})";
// An artifact reply with every member filled; pageHeightMm has a fraction so the test can see it
// read as a double, and pageWidthMm is the value the null case replaces.
const std::string kArtifactJson =
    R"({"artifactId":"A","sha256":"h","sizeBytes":26,"pageCount":1,"pageWidthMm":100.0,"pageHeightMm":150.5,)"
    R"("sourceSnapshotId":"X","providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"100x150",)"
    R"("layoutVersion":1,"inputContractVersion":2,"fontVersion":3,"expiresAt":"E"})";

// Upload metadata whose JSON form is kMetadataJson; only the session id varies between cases.
LabelPdfPreviewArtifactUploadV1 metadata(std::string session = "S1") {
  return {std::move(session), "X", "h", LabelPdfPreviewRendererKeyV1{"SF", "T1", "100x150", 1, 2, 3}};
}

// What metadata() must serialize to: members in this order, with the renderer nested as an object.
const std::string kMetadataJson = R"({"bridgeSessionId":"S1","sourceSnapshotId":"X","sourcePdfSha256":"h",)"
                                  R"("renderer":)" + kRendererJson + "}";

// Builds the expected body: a JSON part named metadata, then a part named file with filename
// preview.pdf, each opened by -- and the boundary, with CR LF line ends and a closing -- boundary
// -- after the last part. It only concatenates; it never checks the boundary against the content.
std::string multipart(const std::string& boundary, const std::string& meta, const std::string& pdf) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json"
         "\r\n\r\n" + meta + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"preview.pdf\"\r\nContent-Type: "
         "application/pdf\r\n\r\n" + pdf + "\r\n--" + boundary + "--\r\n";
}

TEST(PreviewUploadBody, LayoutByteForByte) {
  std::atomic<std::uint64_t> counter{1};
  // The clock value becomes the hex middle of the boundary, and the counter, starting at 1,
  // becomes its last part.
  auto built = build_preview_upload_body(kMetadataJson, body_bytes(kPdf), [] { return 0x5f3a2b1c0d9eULL; }, counter);
  ASSERT_TRUE(built) << code_of(built);
  // Both numbers are written in lower-case hex without padding.
  EXPECT_EQ(built->boundary, "BrenviaPreview-5f3a2b1c0d9e-1");
  EXPECT_EQ(built->body, multipart(built->boundary, kMetadataJson, kPdf));
  // Fixed bytes: 87 for the opening dashes and the metadata part's headers, 108 for the CR LF,
  // dashes and headers of the file part, and 8 for the CR LF and dashes that close the body; one
  // boundary is added for each of the three delimiters.
  EXPECT_EQ(built->body.size(), 87 + 108 + 8 + 3 * built->boundary.size() + kMetadataJson.size() + kPdf.size());
  // Only one candidate was needed, so the counter moved once.
  EXPECT_EQ(counter.load(), 2u);
  // 255 is written as ff, and a zero clock as a single 0.
  EXPECT_EQ(preview_boundary(0, 255), "BrenviaPreview-0-ff");
}

TEST(PreviewUploadBody, BoundaryNeverOccursInThePdf) {
  std::atomic<std::uint64_t> counter{1};
  // A fixed clock, so the candidates differ only in the counter.
  auto clock = [] { return std::uint64_t{0xabc}; };
  // The first candidate is in the PDF: the next counter value is used.
  const std::string holds_first = "%PDF-1.7 BrenviaPreview-abc-1 trailer";
  // Candidate -1 occurs in the PDF text, so it is skipped and -2 is drawn.
  auto built = build_preview_upload_body("{}", body_bytes(holds_first), clock, counter);
  ASSERT_TRUE(built) << code_of(built);
  EXPECT_EQ(built->boundary, "BrenviaPreview-abc-2");
  // Two draws, so the counter now stands at 3.
  EXPECT_EQ(counter.load(), 3u);

  // Only the PDF is searched, not the metadata.
  auto in_metadata = build_preview_upload_body("BrenviaPreview-abc-3", body_bytes(kPdf), clock, counter);
  // Counter 3 gives -3, the very text the metadata holds, and it is used anyway.
  ASSERT_TRUE(in_metadata);
  EXPECT_EQ(in_metadata->boundary, "BrenviaPreview-abc-3");

  // All eight candidates collide: nothing is built, and the counter moved on by eight.
  std::string holds_all = "%PDF-";
  // Puts the candidates for counter 4 through 11 into the PDF, which are the next eight values the
  // builder will draw.
  for (int n = 4; n < 12; ++n) holds_all += preview_boundary(0xabc, static_cast<std::uint64_t>(n)) + " ";
  // Once every candidate occurs in the PDF, the builder returns BACKEND_UNAVAILABLE and no body at
  // all.
  EXPECT_EQ(code_of(build_preview_upload_body("{}", body_bytes(holds_all), clock, counter)), "BACKEND_UNAVAILABLE");
  EXPECT_EQ(counter.load(), 12u);
}

TEST(PreviewUploadBody, WholeBodyLimit) {
  std::atomic<std::uint64_t> counter{1};
  auto clock = [] { return std::uint64_t{1}; };  // boundary "BrenviaPreview-1-<n>", 18 bytes for n < 16
  // A PDF of the largest allowed size, with the header written at its start so it still counts as
  // a PDF.
  std::string pdf(kMaxPreviewPdfBytes, ' ');
  pdf.replace(0, 5, "%PDF-");
  // Metadata length that brings the body to exactly the body limit: the limit, minus the PDF,
  // minus the 203 fixed bytes, minus three 18-byte boundaries.
  const std::size_t room = kMaxPreviewUploadBodyBytes - pdf.size() - (87 + 108 + 8 + 3 * 18);
  auto fits = build_preview_upload_body(std::string(room, 'm'), body_bytes(pdf), clock, counter);
  ASSERT_TRUE(fits) << code_of(fits);
  EXPECT_EQ(fits->body.size(), kMaxPreviewUploadBodyBytes);
  // One more metadata byte takes the body one past the limit, and nothing is built; the counter is
  // still below 16, so the boundary stays 18 bytes.
  EXPECT_EQ(code_of(build_preview_upload_body(std::string(room + 1, 'm'), body_bytes(pdf), clock, counter)),
            "INVALID_SERVER_RESPONSE");
}

// Adds nothing to MachineAgentTest; it only groups the preview endpoint tests.
class PreviewEndpoints : public MachineAgentTest {};

TEST_F(PreviewEndpoints, UploadSendsTheMultipartBody) {
  reply(kCommandPath + "/preview-pdf", 200, ok_envelope(kArtifactJson));
  // A PDF that holds text shaped like a boundary, CR LF "--" and binary bytes still gets a boundary that
  // does not occur in it.
  const std::string pdf = kPdf + "BrenviaPreview-\r\n--" + std::string(1, '\0') + "\xff";
  // The padded token goes out trimmed, as the Authorization check below shows.
  auto artifact =
      CloudLabelPreview(endpoint_).upload_label_preview_pdf(" tok ", kCommandId, metadata(), body_bytes(pdf));
  ASSERT_TRUE(artifact) << code_of(artifact);
  EXPECT_EQ(artifact->artifact_id, "A");
  // 150.5 comes back intact as a double.
  EXPECT_EQ(artifact->page_height_mm, 150.5);

  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1" + kCommandPath + "/preview-pdf HTTP/1.1");
  // The sender picks the boundary, so the test reads it back from the Content-Type header.
  std::string boundary;
  for (const auto& line : request.header_lines) {
    const std::string prefix = "Content-Type: multipart/form-data; boundary=";
    if (line.starts_with(prefix)) boundary = line.substr(prefix.size());
  }
  // On failure the whole request head is printed.
  ASSERT_TRUE(boundary.starts_with("BrenviaPreview-")) << request.head;
  // This PDF holds the text 'BrenviaPreview-' itself, yet the chosen boundary must not occur in
  // it.
  EXPECT_EQ(pdf.find(boundary), std::string::npos);
  EXPECT_EQ(request.body, multipart(boundary, kMetadataJson, pdf));
  EXPECT_TRUE(has_header(request, "Authorization: Bearer tok"));

  // The same body as a strict multipart reader on the cloud side takes it apart.
  EXPECT_EQ(request.multipart_error, "");
  // Each part records its name, filename (none for metadata), content type, content and the
  // SHA-256 hex of its content.
  const std::vector<test_peers::RecordedPart> parts = {
      {"metadata", std::nullopt, "application/json", kMetadataJson, sha256_hex(kMetadataJson).value()},
      {"file", "preview.pdf", "application/pdf", pdf, sha256_hex(pdf).value()},
  };
  EXPECT_EQ(request.parts, parts);
}

TEST_F(PreviewEndpoints, CloudSideReaderRefusesABodyWhoseBoundaryOccursInThePdf) {
  // What a boundary chosen without the collision check would send: the cloud answers 400 and says why.
  reply(kCommandPath + "/preview-pdf", 200, ok_envelope(kArtifactJson));
  // A boundary written by hand and then appended to the PDF after --, so a delimiter appears
  // inside the file part.
  const std::string boundary = "BrenviaPreview-1-1";
  const std::string body = multipart(boundary, kMetadataJson, kPdf + "--" + boundary);
  // machine_agent_request sends the body exactly as given, with no builder and so no collision
  // check; the path differs from the scripted one, and the test checks only the 400 and the
  // reader's error.
  auto response = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/commands/7/preview-pdf",
                                        body_bytes(body), "multipart/form-data; boundary=" + boundary, 16384);
  ASSERT_TRUE(response) << code_of(response);
  EXPECT_EQ(response->status, 400u);
  const auto request = only_request();
  EXPECT_NE(request.multipart_error.find("boundary occurs inside"), std::string::npos) << request.multipart_error;
  // Once the reader refuses, no part is recorded.
  EXPECT_TRUE(request.parts.empty());
}

TEST_F(PreviewEndpoints, UploadRefusalsSendNothing) {
  // Seven bytes of a valid PDF header that is still too short to be taken.
  const std::string seven = "%PDF-1.";
  // Lacks the leading % sign, so the PDF header check fails whatever follows.
  const std::string not_pdf = "PDF-1.7 without its percent sign";
  struct Case {
    const char* name;
    std::string command_id;
    std::string token;
    LabelPdfPreviewArtifactUploadV1 meta;
    std::string pdf;
    const char* code;
  };
  // Each case breaks one thing. The case with an empty id and a blank token gets the id's code, so
  // the id is judged first. A session of only blank characters is refused, and 'S\xc3' ends in a
  // UTF-8 lead byte with no continuation byte.
  const Case cases[] = {
      {"27 characters", std::string(27, '7'), "tok", metadata(), kPdf, "INVALID_SERVER_RESPONSE"},
      {"empty id, blank token", "", "", metadata(), kPdf, "INVALID_SERVER_RESPONSE"},
      {"letter O", "7O", "tok", metadata(), kPdf, "INVALID_SERVER_RESPONSE"},
      {"lower case", "7z", "tok", metadata(), kPdf, "INVALID_SERVER_RESPONSE"},
      {"7-byte PDF", kCommandId, "tok", metadata(), seven, "INVALID_SERVER_RESPONSE"},
      {"not a PDF", kCommandId, "tok", metadata(), not_pdf, "INVALID_SERVER_RESPONSE"},
      {"blank session", kCommandId, "tok", metadata(" \t"), kPdf, "INVALID_SERVER_RESPONSE"},
      {"metadata not UTF-8", kCommandId, "tok", metadata("S\xc3"), kPdf, "INVALID_SERVER_RESPONSE"},
      {"blank token", kCommandId, "  ", metadata(), kPdf, "CONFIGURATION_MISSING"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).upload_label_preview_pdf(c.token, c.command_id, c.meta,
                                                                            body_bytes(c.pdf))),
              c.code)
        << c.name;
  }
  expect_nothing_sent();
}

TEST_F(PreviewEndpoints, UploadReplyJudging) {
  FakeReply oversize = FakeReply::json("POST", "/api/v1" + kCommandPath + "/preview-pdf", 200, "");
  // One byte past the upload's reply limit.
  oversize.body_fill = std::make_pair(' ', kMaxPreviewUploadReplyBytes + 1);
  ASSERT_TRUE(cloud().set_replies({oversize}));
  EXPECT_EQ(
      code_of(CloudLabelPreview(endpoint_).upload_label_preview_pdf("tok", kCommandId, metadata(), body_bytes(kPdf))),
      "INVALID_SERVER_RESPONSE");
  // The HTTP status decides even though each body is a valid success envelope: 404 and 422 both
  // map to BACKEND_UNAVAILABLE.
  for (const auto& [status, code] : {std::pair{404, "BACKEND_UNAVAILABLE"}, std::pair{422, "BACKEND_UNAVAILABLE"},
                                     std::pair{409, "COMMAND_CONFLICT"}, std::pair{401, "AUTHORIZATION_REJECTED"}}) {
    reply(kCommandPath + "/preview-pdf", status, ok_envelope(kArtifactJson));
    EXPECT_EQ(
        code_of(CloudLabelPreview(endpoint_).upload_label_preview_pdf("tok", kCommandId, metadata(), body_bytes(kPdf))),
        code)
        << status;
  }
  // A page size the artifact reader refuses (null) makes the reply unreadable.
  std::string null_width = kArtifactJson;
  // Replaces the first 100.0, the page width, with null.
  null_width.replace(null_width.find("100.0"), 5, "null");
  reply(kCommandPath + "/preview-pdf", 200, ok_envelope(null_width));
  EXPECT_EQ(
      code_of(CloudLabelPreview(endpoint_).upload_label_preview_pdf("tok", kCommandId, metadata(), body_bytes(kPdf))),
      "INVALID_SERVER_RESPONSE");
}

TEST_F(PreviewEndpoints, SourcePdfIsTakenWithoutEnvelope) {
  const std::string path = kCommandPath + "/preview-source-pdf";
  // The source PDF is taken as raw body bytes. 8 bytes with the PDF header pass, 7 do not, and a
  // success envelope is refused because it is not a PDF. Status codes map as they do for the JSON
  // endpoints.
  const ReplyCase cases[] = {
      {"8 bytes", 200, "%PDF-1.7", "(success)"},
      {"7 bytes", 200, "%PDF-1.", "INVALID_SERVER_RESPONSE"},
      {"an envelope", 200, ok_envelope(R"("%PDF-1.7")"), "INVALID_SERVER_RESPONSE"},
      {"404", 404, "%PDF-1.7", "BACKEND_UNAVAILABLE"},
      {"409", 409, "%PDF-1.7", "COMMAND_CONFLICT"},
      {"403", 403, "%PDF-1.7", "AUTHORIZATION_REJECTED"},
  };
  for (const auto& c : cases) {
    reply(path, c.status, c.body);
    auto pdf = CloudLabelPreview(endpoint_).download_label_preview_source_pdf("tok", "S1", kCommandId);
    EXPECT_EQ(code_of(pdf), c.code) << c.name;
    // Only the success case gets here, and the digest is computed locally over the bytes received.
    if (pdf) {
      EXPECT_EQ(pdf->bytes, "%PDF-1.7");
      EXPECT_EQ(pdf->sha256, sha256_hex(std::string_view("%PDF-1.7")).value());
    }
  }
  // log[0] is the first case's request; every case sends the same request.
  auto log = requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].request_line, "POST /api/v1" + path + " HTTP/1.1");
  // The request body is JSON even though the reply is not.
  EXPECT_EQ(log[0].body, R"({"bridgeSessionId":"S1"})");
  ASSERT_TRUE(cloud().reset());

  FakeReply oversize = FakeReply::json("POST", "/api/v1" + path, 200, "");
  // Fills the reply with one byte more than the largest preview PDF.
  oversize.body_fill = std::make_pair('%', kMaxPreviewPdfBytes + 1);
  ASSERT_TRUE(cloud().set_replies({oversize}));
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).download_label_preview_source_pdf("tok", "S1", kCommandId)),
            "INVALID_SERVER_RESPONSE");
  ASSERT_TRUE(cloud().reset());

  // The request body of this endpoint is limited to 4096 bytes.
  const std::string session(4096 - std::string(R"({"bridgeSessionId":""})").size() + 1, 's');
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).download_label_preview_source_pdf("tok", session, kCommandId)),
            "INVALID_SERVER_RESPONSE");
  // U is not allowed in a command id.
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).download_label_preview_source_pdf("tok", "S1", "7U")),
            "INVALID_SERVER_RESPONSE");
  // A trailing line feed makes the token unusable.
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).download_label_preview_source_pdf("tok\n", "S1", kCommandId)),
            "CONFIGURATION_MISSING");
  expect_nothing_sent();
}

TEST_F(PreviewEndpoints, SourceSnapshotAndLease) {
  // Masked personal fields and non-ASCII text, read back through the snapshot reader.
  const std::string content =
      R"({"recipientNameMasked":"张*","recipientContact":"138****0000","recipientAddress":"A","senderNameMasked":"李*",)"
      R"("senderContact":"c","senderAddress":"B","companyName":"布伦维亚","notes":""})";
  const std::string snapshot = R"({"schemaVersion":1,"sourceSnapshotId":"X","sourcePdfSha256":"h","renderer":)" +
                               kRendererJson + R"(,"content":)" + content + "}";
  // Two replies scripted at once, one for each path, so both calls run before the log is read.
  ASSERT_TRUE(cloud().set_replies({
      FakeReply::json("POST", "/api/v1" + kCommandPath + "/preview-source", 200, ok_envelope(snapshot)),
      FakeReply::json("POST", "/api/v1" + kCommandPath + "/preview-lease", 200,
                      ok_envelope(R"({"commandId":"C","leaseExpiresAt":"L","hardExpiresAt":"H"})")),
  }));
  // The session holds a quote, which must be escaped in the JSON body.
  auto source = CloudLabelPreview(endpoint_).fetch_label_preview_source("tok", "S\"1", kCommandId);
  ASSERT_TRUE(source) << code_of(source);
  // Non-ASCII text in the content comes back as the same UTF-8 bytes.
  EXPECT_EQ(source->content.company_name, "布伦维亚");
  EXPECT_EQ(source->renderer.font_version, 3u);
  auto lease = CloudLabelPreview(endpoint_).renew_label_preview_lease("tok", "S1", kCommandId);
  ASSERT_TRUE(lease) << code_of(lease);
  EXPECT_EQ(lease->hard_expires_at, "H");

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request_line, "POST /api/v1" + kCommandPath + "/preview-source HTTP/1.1");
  EXPECT_EQ(log[0].body, R"({"bridgeSessionId":"S\"1"})");
  EXPECT_EQ(log[1].request_line, "POST /api/v1" + kCommandPath + "/preview-lease HTTP/1.1");
  ASSERT_TRUE(cloud().reset());

  // The same lease with one unknown member is refused.
  reply(kCommandPath + "/preview-lease", 200,
        ok_envelope(R"({"commandId":"C","leaseExpiresAt":"L","hardExpiresAt":"H","extra":true})"));
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).renew_label_preview_lease("tok", "S1", kCommandId)),
            "INVALID_SERVER_RESPONSE");
  // An HTTP 200 carrying a failing envelope: its code 409 maps to a conflict.
  reply(kCommandPath + "/preview-lease", 200, R"({"success":false,"code":409,"message":"lease lost"})");
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).renew_label_preview_lease("tok", "S1", kCommandId)),
            "COMMAND_CONFLICT");
  ASSERT_TRUE(cloud().reset());
  // An empty token with a 27-character id still gets the id's code.
  EXPECT_EQ(code_of(CloudLabelPreview(endpoint_).renew_label_preview_lease("", "S1", std::string(27, '7'))),
            "INVALID_SERVER_RESPONSE");
  // A 16,384-byte session makes the source request too large to send.
  EXPECT_EQ(
      code_of(CloudLabelPreview(endpoint_).fetch_label_preview_source("tok", std::string(16384, 's'), kCommandId)),
      "INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
}

}  // namespace
}  // namespace brenvia::cloud
