// Customer documents: the claim and acknowledgement records, the request bodies, the multipart upload and
// its boundary, and the client against the fake cloud.

#include "agent-cloud/customer_document_cloud.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "peers/cloud_test_support.hpp"
#include "customer_document_body.hpp"
#include "endpoint_paths.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

constexpr const char* kToken = "document-token";
constexpr const char* kClaimId = "01HZCLAIM0000000000000000A";

// Copies the string's bytes into the byte vector the upload takes, so binary content can be
// written as a string literal; the type defaults to image/png.
ErpDocumentFile file(std::string name, std::string bytes, std::string type = "image/png") {
  return ErpDocumentFile{std::move(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(type)};
}

// The fields have keys out of order, a non-ASCII value, the number 1.50 and a nested object with y
// before x, so serializing them shows key ordering and number handling; EXPECT_TRUE is used
// because ASSERT_* only works in a function returning void.
ErpDocumentUploadMetadataV1 metadata() {
  auto fields = json::parse_tree_l(R"({"b":1.50,"a":"甲","C":[null,{"y":1,"x":2}]})");
  EXPECT_TRUE(fields);
  return ErpDocumentUploadMetadataV1{"CUST-1", "BUSINESS_LICENSE", *fields};
}

// Expected serialization of metadata(): the fixed fields come first and fields last, keys inside
// fields are sorted by byte ("C" before "a", x before y at any depth), and 1.50 keeps its written
// digits.
constexpr std::string_view kMetadataText =
    R"({"sourceCustomerId":"CUST-1","documentTypeCode":"BUSINESS_LICENSE","fields":{"C":[null,{"x":2,"y":1}],"a":"甲","b":1.50}})";

TEST(CustomerDocumentRecords, ClaimAndAcknowledgementReading) {
  // With only leaseSeconds present, the missing claimId reads as nullopt and customers as empty.
  auto lease_only = json::from_json<ErpDocumentClaimV1>(R"({"leaseSeconds":30})");
  ASSERT_TRUE(lease_only);
  EXPECT_EQ(*lease_only, (ErpDocumentClaimV1{std::nullopt, 30, {}}));
  // The struct is also read from a positional array in field order; this two-element array is
  // accepted, while the one-element [null] below is not.
  auto positional = json::from_json<ErpDocumentClaimV1>(R"([null,60])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (ErpDocumentClaimV1{std::nullopt, 60, {}}));
  // 4294967295 (the largest 32-bit unsigned value) is accepted, unknown keys such as "x" are
  // ignored, and a customer may itself be given in array form.
  auto customers = json::from_json<ErpDocumentClaimV1>(
      R"({"claimId":"X","leaseSeconds":4294967295,"customers":[{"sourceCustomerId":"C1","x":{"y":[]}},["C2",["ID_CARD"]]]})");
  ASSERT_TRUE(customers) << reading_error(customers);
  EXPECT_EQ(customers->customers[1], (ErpDocumentClaimCustomerV1{"C2", {"ID_CARD"}}));

  // Rejected in order: missing leaseSeconds, 2^32, negative, fractional, string-typed, null
  // customers, a customer without sourceCustomerId, null existing codes, a duplicated claimId key,
  // and an array too short to hold leaseSeconds.
  for (const char* bad :
       {R"({"claimId":"X","customers":[]})", R"({"leaseSeconds":4294967296})", R"({"leaseSeconds":-1})",
        R"({"leaseSeconds":1.5})", R"({"leaseSeconds":"30"})", R"({"leaseSeconds":1,"customers":null})",
        R"({"leaseSeconds":1,"customers":[{"existingDocumentTypeCodes":[]}]})",
        R"({"leaseSeconds":1,"customers":[{"sourceCustomerId":"C","existingDocumentTypeCodes":null}]})",
        R"({"claimId":null,"claimId":"X","leaseSeconds":1})", R"([null])"}) {
    EXPECT_FALSE(json::from_json<ErpDocumentClaimV1>(bad)) << bad;
  }
  auto short_array = json::from_json<ErpDocumentClaimV1>(R"([null])");
  ASSERT_FALSE(short_array);
  // The error names the struct and its field count of 3, not the number of elements supplied.
  EXPECT_EQ(short_array.error().expected, "struct ErpDocumentClaimV1 with 3 elements");

  using R = ErpDocumentUploadResultV1;
  // The result enum is read from its exact string; a missing pageCount becomes 0.
  EXPECT_EQ(json::from_json<ErpDocumentUploadAckV1>(R"({"result":"CREATED"})").value(), (ErpDocumentUploadAckV1{R::CREATED, 0}));
  // The enum is also read from a one-key object whose key is the value name.
  EXPECT_EQ(json::from_json<ErpDocumentUploadAckV1>(R"({"result":{"SKIPPED":null},"pageCount":3})").value(),
            (ErpDocumentUploadAckV1{R::SKIPPED, 3}));
  // Enum names are case-sensitive, result is required, and pageCount may be absent but not null.
  EXPECT_FALSE(json::from_json<ErpDocumentUploadAckV1>(R"({"result":"created"})"));
  EXPECT_FALSE(json::from_json<ErpDocumentUploadAckV1>(R"({"pageCount":1})"));
  EXPECT_FALSE(json::from_json<ErpDocumentUploadAckV1>(R"({"result":"CREATED","pageCount":null})"));
}

TEST(CustomerDocumentBodies, GoldenBytes) {
  EXPECT_EQ(json::to_json(metadata()).value(), kMetadataText);
  // Empty fields still serialize, as {}.
  EXPECT_EQ(json::to_json(ErpDocumentUploadMetadataV1{"C", "T", {}}).value(),
            R"({"sourceCustomerId":"C","documentTypeCode":"T","fields":{}})");
  EXPECT_EQ(json::to_json(ErpDocumentClaimRequestV1{10}).value(), R"({"limit":10})");
  EXPECT_EQ(json::to_json(ErpDocumentResultsV1{}).value(), R"({"customers":[]})");
  // C1 has no error and no issues, and the first issue has every optional part empty, so the
  // golden text shows those keys left out rather than written as null or [].
  ErpDocumentResultsV1 results{{{"C1", true, std::nullopt, {}},
                                {"C2", false, "UPLOAD_FAILED",
                                 {ErpDocumentIssueV1{std::nullopt, std::nullopt, ErpDocumentIssueCode::IMAGE_NOT_FOUND,
                                                     std::nullopt, std::nullopt},
                                  ErpDocumentIssueV1{"ID_CARD", "front", ErpDocumentIssueCode::IMAGE_DOWNLOAD_FAILED,
                                                     "img.example", 404}}}}};
  EXPECT_EQ(json::to_json(results).value(),
            R"({"customers":[{"sourceCustomerId":"C1","succeeded":true},)"
            R"({"sourceCustomerId":"C2","succeeded":false,"errorCode":"UPLOAD_FAILED","issues":[{"reason":"IMAGE_NOT_FOUND"},)"
            R"({"documentTypeCode":"ID_CARD","field":"front","reason":"IMAGE_DOWNLOAD_FAILED","imageHost":"img.example","httpStatus":404}]}]})");
}

// Characters outside the kept set (CJK, spaces, parentheses, slashes, quotes, CR, LF, colons) are
// dropped; dots, underscores, hyphens, digits and both letter cases stay; the result is cut to 64
// characters; a name made only of dropped characters becomes empty.
TEST(CustomerDocumentUpload, FileNamesAreCleaned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"营业执照 (1).jpg", "1.jpg"},
      {std::string(80, 'a'), std::string(64, 'a')},
      {"../../etc/passwd", "....etcpasswd"},
      {"a\"b\r\nContent-Type: x.pdf", "abContent-Typex.pdf"},
      {"身份证", ""},
      {"scan_2026-12-14.PDF", "scan_2026-12-14.PDF"},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_document_file_name(name), cleaned) << name;
}

// The metadata part always comes first, with type application/json and no filename; each file
// follows as a "files" part under its cleaned name, every part ends with CRLF before the next
// delimiter, and the body closes with --B--.
TEST(CustomerDocumentUpload, BodyBytes) {
  EXPECT_EQ(build_document_upload_body("B", "{}", {}),
            "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n{}"
            "\r\n--B--\r\n");
  const std::vector<ErpDocumentFile> files = {file("证件 1.png", "PNG"), file("b.pdf", "%PDF", "application/pdf")};
  EXPECT_EQ(build_document_upload_body("B", "{}", files),
            "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n{}"
            "\r\n--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"1.png\"\r\nContent-Type: image/png\r\n\r\nPNG"
            "\r\n--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.pdf\"\r\nContent-Type: application/pdf\r\n\r\n%PDF"
            "\r\n--B--\r\n");
}

// The boundary is "BrenviaDocument-", then the clock value in lower-case hex, then the counter.
TEST(CustomerDocumentUpload, BoundaryAvoidsTheContent) {
  EXPECT_EQ(document_boundary(0x1a2b, 1), "BrenviaDocument-1a2b-1");
  std::uint64_t now = 0x5000;
  // Each read of this clock returns the current value and then advances it, so successive attempts
  // see 0x5000, 0x5001, ….
  auto clock = [&now] { return now++; };
  std::atomic<std::uint64_t> counter{1};
  // The first boundary tried occurs in a file: the next attempt reads the clock again and takes the next value.
  const std::vector<ErpDocumentFile> files = {file("a.png", "xx" + document_boundary(0x5000, 1) + "yy")};
  EXPECT_EQ(choose_document_boundary("{}", files, clock, counter), document_boundary(0x5001, 2));
  // Two attempts were made, each taking one counter value, so the counter moves from 1 to 3.
  EXPECT_EQ(counter.load(), 3u);

  // Two uploads in the same microsecond differ by the counter.
  auto frozen = [] { return std::uint64_t{7}; };
  // With the clock fixed at 7, only the counter (3, then 4) makes the two boundaries differ.
  EXPECT_NE(choose_document_boundary("{}", {}, frozen, counter), choose_document_boundary("{}", {}, frozen, counter));

  // Eight collisions in a row: no boundary, every attempt counted.
  std::string all;
  // The metadata text here contains all eight boundaries that clock 7 with counters 10 to 17 will
  // produce, so every attempt collides; this also shows the metadata is searched, not only the
  // files.
  for (std::uint64_t i = 0; i < 8; ++i) all += document_boundary(7, 10 + i);
  std::atomic<std::uint64_t> from_ten{10};
  EXPECT_EQ(choose_document_boundary(all, {}, frozen, from_ten), std::nullopt);
  // After eight failed attempts the search gives up with nullopt, and the counter has advanced
  // once per attempt, from 10 to 18.
  EXPECT_EQ(from_ten.load(), 18u);
}

class CustomerDocumentClient : public FakeCloudTest {
 protected:
  // Returns the value of the first header line that starts with "Name: ", matched
  // case-sensitively, or an empty string when none does.
  static std::string header(const test_peers::RecordedRequest& request, const std::string& name) {
    for (const auto& line : request.header_lines) {
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return {};
  }
  // The request line adds "/api/v1" before this path, as the checks below expect.
  const std::string documents_path = std::string(kCustomerDocumentsPathPrefix) + "/claims/" + kClaimId + "/documents";
};

TEST_F(CustomerDocumentClient, UploadSendsTheMultipartBody) {
  reply(documents_path, 200, ok_envelope(R"({"result":"CREATED","pageCount":2})"));
  // The JPEG bytes include 0xff, NUL and "--", so they are built with an explicit length of 7;
  // without it the literal would stop at the NUL. The Chinese file name cleans down to ".jpg".
  const std::vector<ErpDocumentFile> files = {file("营业执照.jpg", std::string("\xff\xd8\xff\x00--x", 7), "image/jpeg"),
                                              file("p.pdf", "%PDF-1.7", "application/pdf")};
  auto ack = CloudCustomerDocuments(endpoint_).upload_customer_documents(kToken, kClaimId, metadata(), files);
  ASSERT_TRUE(ack) << code_of(ack);
  EXPECT_EQ(*ack, (ErpDocumentUploadAckV1{ErpDocumentUploadResultV1::CREATED, 2}));

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "POST /api/v1" + documents_path + " HTTP/1.1");
  const std::string content_type = header(log[0], "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(content_type.rfind(prefix, 0), 0u) << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(boundary.rfind("BrenviaDocument-", 0), 0u);
  // Rebuilding the body from the boundary actually sent and the golden metadata text shows the
  // client serializes the metadata exactly as kMetadataText.
  EXPECT_EQ(log[0].body, build_document_upload_body(boundary, kMetadataText, files));
  EXPECT_NE(log[0].body.find("filename=\".jpg\""), std::string::npos);

  // As a strict multipart reader on the cloud side takes it apart: the metadata first, then every file
  // under "files" with its cleaned name, its type and its bytes unchanged.
  EXPECT_EQ(log[0].multipart_error, "");
  const std::string jpeg("\xff\xd8\xff\x00--x", 7);
  // Each recorded part holds its name, filename (none for metadata), content type, bytes, and the
  // SHA-256 hex of those bytes.
  const std::vector<test_peers::RecordedPart> parts = {
      {"metadata", std::nullopt, "application/json", std::string(kMetadataText), sha256_hex(kMetadataText).value()},
      {"files", ".jpg", "image/jpeg", jpeg, sha256_hex(jpeg).value()},
      {"files", "p.pdf", "application/pdf", "%PDF-1.7", sha256_hex(std::string_view("%PDF-1.7")).value()},
  };
  EXPECT_EQ(log[0].parts, parts);
}

// Every case below fails before any request is made, and the client reports the local rejection as
// INVALID_SERVER_RESPONSE.
TEST_F(CustomerDocumentClient, LocalLimitsSendNothing) {
  const std::vector<ErpDocumentFile> six(6, file("a.png", "x"));
  std::vector<ErpDocumentFile> seven = six;
  seven.push_back(file("g.png", "x"));
  const std::vector<ErpDocumentFile> empty_file = {file("e.png", "")};
  const std::vector<ErpDocumentFile> too_large = {file("big.pdf", std::string(kMaxDocumentFileBytes + 1, 'a'))};
  struct Case {
    const char* what;
    std::string claim_id;
    const std::vector<ErpDocumentFile>* files;
  };
  // Besides the file-count and file-size limits, the claim id must be exactly 26 characters
  // (kClaimId's length), and a hyphen is not accepted.
  const std::vector<Case> cases = {
      {"seven files", kClaimId, &seven},
      {"empty file", kClaimId, &empty_file},
      {"file over 20 MiB", kClaimId, &too_large},
      {"claim id of 25", std::string(kClaimId).substr(1), &six},
      {"claim id of 27", std::string(kClaimId) + "B", &six},
      {"claim id with a hyphen", "01HZCLAIM000000000000000-A", &six},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        code_of(CloudCustomerDocuments(endpoint_).upload_customer_documents(kToken, c.claim_id, metadata(), *c.files)),
        "INVALID_SERVER_RESPONSE")
        << c.what;
  }
  // Reporting results checks the claim id in the same way.
  EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).report_customer_document_results(kToken, "short", {})),
            "INVALID_SERVER_RESPONSE");
  // The fake cloud recorded nothing, so none of the rejected calls reached the network.
  EXPECT_TRUE(requests().empty());

  // Six files, a lower-case claim id and a file of exactly 20 MiB are sent.
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  reply(std::string(kCustomerDocumentsPathPrefix) + "/claims/" + lower + "/documents", 200, ok_envelope(R"({"result":"SKIPPED"})"));
  EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).upload_customer_documents(kToken, lower, metadata(), six)),
            "(success)");
  const std::vector<ErpDocumentFile> largest = {file("big.pdf", std::string(kMaxDocumentFileBytes, 'a'))};
  EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).upload_customer_documents(kToken, lower, metadata(), largest)),
            "(success)");
  // The log was empty before, so these are exactly the two accepted uploads.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(CustomerDocumentClient, ClaimAndResults) {
  reply(std::string(kCustomerDocumentsPathPrefix) + "/claims", 200,
        ok_envelope(R"({"claimId":"01HZCLAIM0000000000000000A","leaseSeconds":120,"customers":[{"sourceCustomerId":"C1"}]})"));
  auto claim = CloudCustomerDocuments(endpoint_).claim_customer_document_requests(kToken, 10);
  ASSERT_TRUE(claim) << code_of(claim);
  EXPECT_EQ(claim->claim_id, kClaimId);
  const std::string results_path = std::string(kCustomerDocumentsPathPrefix) + "/claims/" + kClaimId + "/results";
  // The results call accepts an envelope whose data is an empty object.
  reply(results_path, 200, ok_envelope("{}"));
  EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).report_customer_document_results(
                kToken, kClaimId, {{{"C1", true, std::nullopt, {}}}})),
            "(success)");
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, R"({"limit":10})");
  EXPECT_EQ(log[1].request_line, "POST /api/v1" + results_path + " HTTP/1.1");
  EXPECT_EQ(log[1].body, R"({"customers":[{"sourceCustomerId":"C1","succeeded":true}]})");

  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // Envelope and status mapping: success with null data is invalid, envelope code 503 and HTTP 429
  // mean the backend is unavailable, envelope code 650 and HTTP 404 are ERP rejections, and HTTP
  // 403 is an authorization rejection.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"code":0,"message":"","data":null})", "INVALID_SERVER_RESPONSE"},
      {200, R"({"success":false,"code":503,"message":""})", "BACKEND_UNAVAILABLE"},
      {200, R"({"success":false,"code":650,"message":""})", "ERP_SYNC_REJECTED"},
      {429, "{}", "BACKEND_UNAVAILABLE"},
      {404, "{}", "ERP_SYNC_REJECTED"},
      {403, "{}", "AUTHORIZATION_REJECTED"},
  };
  for (const auto& c : cases) {
    // Each reply replaces the previous one for the same path, so every case sees only its own
    // response.
    reply(results_path, c.status, c.body);
    EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).report_customer_document_results(kToken, kClaimId, {})), c.code)
        << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace brenvia::cloud
