// Customer-document passes: claims, rows and report through the real cloud client against the fake cloud,
// the document rows from the private MariaDB, the images from a second fake cloud serving plain HTTP.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/customer_documents.hpp"
#include "erp_context_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/cloud_test_support.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using test_peers::RecordedRequest;

// Must match the claimId in claim_reply, because the upload and report paths the fakes answer
// carry this id.
const std::string kClaimId = "01JCLAIMCUSTOMERDOCS00001A";
const std::string kDocumentsPath = "/api/v1/external-database/erp-customer-documents";

// kJpeg and kPdf begin with signatures recognise_document_image accepts, while kGif does not, so
// the GIF image produces IMAGE_TYPE_UNSUPPORTED instead of an upload.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
const std::string kPdf = "%PDF-1.7 document";
const std::string kGif = "GIF89a-body";

std::string claim_reply(const std::string& customers_json, const std::string& claim_id = kClaimId) {
  return ok_envelope(R"({"claimId":")" + claim_id + R"(","leaseSeconds":300,"customers":)" + customers_json + "}");
}

// Limits a reply to one use; listed before another reply for the same request, it answers only the
// first such request, which is how the tests give one claim with customers followed by empty
// claims.
FakeReply once(FakeReply reply) {
  reply.times = 1;
  return reply;
}

FakeReply claims(const std::string& body) { return FakeReply::json("POST", kDocumentsPath + "/claims", 200, body); }
FakeReply nothing_to_claim() {
  return claims(ok_envelope(R"({"claimId":null,"leaseSeconds":0,"customers":[]})"));
}
// The body always carries an ok envelope with the given result, even for status 500 or 401, so in
// the failure tests the status alone differs.
FakeReply uploads(int status, const std::string& result = "CREATED") {
  return FakeReply::json("POST", kDocumentsPath + "/claims/" + kClaimId + "/documents", status,
                         ok_envelope(R"({"result":")" + result + R"(","pageCount":1})"));
}
FakeReply reports() {
  return FakeReply::json("POST", kDocumentsPath + "/claims/" + kClaimId + "/results", 200, ok_envelope("{}"));
}

// The configuration source of the tests: the customer-document source runs `sql` on the private MariaDB.
struct DocumentConfiguration {
  test::FakeAuthorizer authorizer;
  test::FakeConfigurationSource source;

  // The lambda copies sql and the timeout because the fake source runs it later, when the pass
  // loads its configuration; each load points the customer-document source at the shared MariaDB.
  explicit DocumentConfiguration(std::string sql, std::uint32_t timeout_seconds = 30) {
    source.change = [sql, timeout_seconds](ErpSyncConfiguration& configuration) {
      configuration.connection = test::mariadb_settings(*test::shared_mariadb());
      configuration.command_timeout_seconds = timeout_seconds;
      configuration.customer_document_source = test::source_of(kErpSourceKinds[kCustomerDocumentKind]);
      configuration.customer_document_source->command_text = sql;
    };
  }
};

// Images by address; any other address is unreachable.
struct MapDownloader final : windows::ErpImageDownloader {
  std::map<std::string, Result<windows::ErpImageBytes, windows::ErpImageDownloadError>> images;
  mutable std::vector<std::string> asked;
  // Records every asked address, found or not, in the mutable asked list, since the override is
  // const; an address missing from the map fails as ServerUnreachable with status 0.
  Result<windows::ErpImageBytes, windows::ErpImageDownloadError> download_erp_image(std::string_view address,
                                                                                   std::uint64_t) const override {
    asked.emplace_back(address);
    const auto found = images.find(std::string(address));
    if (found == images.end()) {
      return fail(windows::ErpImageDownloadError{windows::ErpImageDownloadFailure::ServerUnreachable, 0});
    }
    return found->second;
  }
  // emplace keeps an existing entry, so a second add for the same address does not replace the
  // first.
  void add(const std::string& address, const std::string& bytes) {
    images.emplace(address, windows::ErpImageBytes(bytes.begin(), bytes.end()));
  }
};

class DocumentPass : public FakeCloudTest {
 protected:
  // Starts a second fake cloud without TLS once per suite for the image addresses; release hands
  // it to the raw pointer deleted in TearDownTestSuite, and if it fails to start images_ stays
  // null and every SetUp stops at its assertion.
  static void SetUpTestSuite() {
    FakeCloudTest::SetUpTestSuite();
    auto server = test_peers::FakeCloud::start({test_peers::FakeCloudTls::None});
    if (server) images_ = server->release();
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
    FakeCloudTest::TearDownTestSuite();
  }
  // Resetting the image server per test means each test starts from its own replies and request
  // log.
  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_NE(images_, nullptr);
    ASSERT_TRUE(images_->reset());
    ASSERT_NE(test::shared_mariadb(), nullptr);
  }

  // Drops and recreates the table on every call, so each test sees only its own rows; values is
  // appended verbatim after VALUES and must be nine-column tuples in table order, and utf8mb4
  // keeps the Chinese text intact.
  static void load_rows(const std::string& values) {
    ASSERT_TRUE(test::shared_mariadb()->run_sql(
        "DROP TABLE IF EXISTS erp_sample.customer_document_rows;"
        "CREATE TABLE erp_sample.customer_document_rows (seq INT PRIMARY KEY, customer VARCHAR(40), doc_type VARCHAR(40), "
        "holder VARCHAR(80), valid_until DATE, imageUrl VARCHAR(80), imageUrl2 VARCHAR(400), IMAGEURL5 VARCHAR(400), "
        "imageUrl7 VARCHAR(80)) DEFAULT CHARSET utf8mb4;"
        "INSERT INTO erp_sample.customer_document_rows VALUES " + values));
  }

  static std::string image_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(images_->port()) + path;
  }

  // Matches the leaf only when " HTTP/1.1" follows it, so the leaf must end the path: "/claims"
  // counts claim requests but not ".../claims/<id>/documents".
  std::vector<RecordedRequest> requests_to(const std::string& leaf) {
    std::vector<RecordedRequest> matching;
    for (auto& request : requests()) {
      if (request.request_line.find(leaf + " HTTP/1.1") != std::string::npos) matching.push_back(request);
    }
    return matching;
  }

  inline static test_peers::FakeCloud* images_ = nullptr;
};

// The aliases give the column names the reader looks for, and ORDER BY seq fixes the row order
// that the issue order follows.
constexpr std::string_view kDocumentSql =
    "SELECT customer AS sourceCustomerId, doc_type AS documentTypeCode, holder, valid_until AS validUntil, imageUrl, "
    "imageUrl2, IMAGEURL5, imageUrl7 FROM customer_document_rows ORDER BY seq";

// Traced: the first claim brings C001 (with GSP held), C002, C003 and C004, and the next claim is
// empty, ending the pass. The summary {4, 1, 4} counts four customers, one CREATED upload (C003's
// NOTE comes back SKIPPED) and four issues: C002's three plus C003's duplicate. C001's GSP row,
// C999's row and C004's absence give no issue.
TEST_F(DocumentPass, ServesClaimedCustomersAndReportsTheirIssues) {
  // Builds a GET reply for the image server; status lets /missing.png answer 404.
  auto image = [](std::string path, std::string body, int status = 200) {
    FakeReply reply;
    reply.method = "GET";
    reply.path = std::move(path);
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  };
  ASSERT_TRUE(images_->set_replies({image("/a.jpg", kJpeg), image("/b.pdf", kPdf), image("/missing.png", "", 404),
                                    image("/c.gif", kGif), image("/never.png", kJpeg)}));
  // Row 1 mixes a non-address imageUrl, a padded IMAGEURL5 and a text imageUrl7; row 4's first
  // image address carries credentials that the reported host drops.
  load_rows(
      "(1, 'C001', 'LICENSE', '北京仁和', '2026-12-31', '不是图片', '" + image_url("/a.jpg") + "', ' " +
      image_url("/b.pdf") + " ', 'seven'),"
      "(2, 'C001', 'GSP', 'x', NULL, NULL, '" + image_url("/never.png") + "', NULL, NULL),"
      "(3, 'C002', '', 'x', NULL, NULL, NULL, NULL, NULL),"
      "(4, 'C002', 'LICENSE', 'x', NULL, NULL, 'http://u:p@" + image_url("/missing.png").substr(7) + "', '" +
      image_url("/never.png") + "', NULL),"
      "(5, 'C002', 'PERMIT', 'x', NULL, NULL, NULL, '" + image_url("/c.gif") + "', NULL),"
      "(6, 'C003', 'LICENSE', 'a', NULL, NULL, NULL, NULL, NULL),"
      "(7, 'C003', 'NOTE', '  ', NULL, NULL, NULL, NULL, NULL),"
      "(8, 'C003', 'LICENSE', 'b', NULL, NULL, NULL, NULL, NULL),"
      "(9, 'C003', 'LICENSE', 'c', NULL, NULL, NULL, NULL, NULL),"
      "(10, 'C999', 'LICENSE', 'x', NULL, NULL, NULL, NULL, NULL)");
  ASSERT_TRUE(cloud().set_replies(
      {once(claims(claim_reply(R"([{"sourceCustomerId":"C001","existingDocumentTypeCodes":["GSP"]},)"
                               R"({"sourceCustomerId":"C002"},{"sourceCustomerId":"C003"},{"sourceCustomerId":"C004"}])"))),
       nothing_to_claim(), once(uploads(200, "CREATED")), uploads(200, "SKIPPED"), reports()}));

  DocumentConfiguration configuration{std::string(kDocumentSql)};
  const cloud::CloudCustomerDocuments documents(endpoint_);
  const windows::HttpErpImageDownloader downloader{windows::ErpImageDownloadSettings{}};
  auto summary = read_customer_documents(" doc-token ", {configuration.authorizer, configuration.source, documents,
                                                        downloader});
  ASSERT_TRUE(summary) << agent_error_code_text(summary.error().code);
  EXPECT_EQ(*summary, (CustomerDocumentSummary{4, 1, 4}));
  // The spaces around the token are trimmed before it reaches the authorizer, which is asked twice
  // in this pass.
  EXPECT_EQ(configuration.authorizer.tokens, (std::vector<std::string>{"doc-token", "doc-token"}));

  // Two documents went up: C001's with its two images renumbered, C003's note with no file.
  const auto uploaded = requests_to("/claims/" + kClaimId + "/documents");
  ASSERT_EQ(uploaded.size(), 2u);
  const auto& parts = uploaded[0].parts;
  ASSERT_EQ(parts.size(), 3u) << uploaded[0].multipart_error;
  EXPECT_EQ(parts[0].name, "metadata");
  EXPECT_EQ(parts[0].content_type, "application/json");
  EXPECT_EQ(parts[0].body,
            R"({"sourceCustomerId":"C001","documentTypeCode":"LICENSE","fields":{"holder":"北京仁和",)"
            R"("imageUrl":"不是图片","imageUrl7":"seven","validUntil":"2026-12-31"}})");
  // Images follow the metadata as image-N parts numbered by position among the document's images,
  // with the extension of the recognised type; sha256 is copied from the part itself, so it is not
  // compared.
  EXPECT_EQ(parts[1], (test_peers::RecordedPart{"files", "image-1.jpg", "image/jpeg", kJpeg, parts[1].sha256}));
  EXPECT_EQ(parts[2], (test_peers::RecordedPart{"files", "image-2.pdf", "application/pdf", kPdf, parts[2].sha256}));
  ASSERT_EQ(uploaded[1].parts.size(), 1u);
  // The blank holder is dropped, leaving empty fields, and a document without images sends only
  // its metadata part.
  EXPECT_EQ(uploaded[1].parts[0].body, R"({"sourceCustomerId":"C003","documentTypeCode":"NOTE","fields":{}})");

  // The image server saw each image once; the second image of a failed document was never fetched.
  std::vector<std::string> fetched;
  auto image_log = images_->log();
  ASSERT_TRUE(image_log);
  for (const auto& request : image_log->requests) fetched.push_back(request.request_line);
  // never.png belongs to C001's held GSP row and to row 4 after its failed first image, so it is
  // absent here.
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET /a.jpg HTTP/1.1", "GET /b.pdf HTTP/1.1",
                                               "GET /missing.png HTTP/1.1", "GET /c.gif HTTP/1.1"}));

  const std::string host = "127.0.0.1:" + std::to_string(images_->port());
  const auto reported = requests_to("/claims/" + kClaimId + "/results");
  ASSERT_EQ(reported.size(), 1u);
  // Customers appear in claim order; C002 succeeds although it has issues, and each image issue
  // names the image by its renumbered field imageUrl1 and its host without credentials.
  EXPECT_EQ(reported[0].body,
            R"({"customers":[{"sourceCustomerId":"C001","succeeded":true},)"
            R"({"sourceCustomerId":"C002","succeeded":true,"issues":[)"
            R"({"field":"documentTypeCode","reason":"DOCUMENT_TYPE_MISSING"},)"
            R"({"documentTypeCode":"LICENSE","field":"imageUrl1","reason":"IMAGE_NOT_FOUND","imageHost":")" + host +
                R"(","httpStatus":404},)"
                R"({"documentTypeCode":"PERMIT","field":"imageUrl1","reason":"IMAGE_TYPE_UNSUPPORTED","imageHost":")" +
                host + R"("}]},)"
                R"({"sourceCustomerId":"C003","succeeded":true,"issues":[)"
                R"({"documentTypeCode":"LICENSE","reason":"DUPLICATE_DOCUMENT_TYPE"}]},)"
                R"({"sourceCustomerId":"C004","succeeded":true}]})");
}

// SLEEP(5) against a one-second command timeout makes the query fail with ERP_DATABASE_TIMEOUT;
// both claimed customers are reported failed with that code, the pass returns the error, and no
// second claim is made although the claim reply has no use limit.
TEST_F(DocumentPass, AFailedQueryIsReportedForEveryClaimedCustomer) {
  load_rows("(1, 'C001', 'LICENSE', 'x', NULL, NULL, NULL, NULL, NULL)");
  ASSERT_TRUE(cloud().set_replies(
      {claims(claim_reply(R"([{"sourceCustomerId":"C001"},{"sourceCustomerId":"C002"}])")), reports()}));
  DocumentConfiguration configuration{"SELECT customer AS sourceCustomerId, SLEEP(5) AS pause FROM customer_document_rows", 1};
  const cloud::CloudCustomerDocuments documents(endpoint_);
  const MapDownloader downloader;

  auto summary = read_customer_documents("doc-token", {configuration.authorizer, configuration.source, documents,
                                                       downloader});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, AgentErrorCode::ERP_DATABASE_TIMEOUT);
  const auto reported = requests_to("/results");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].body,
            R"({"customers":[{"sourceCustomerId":"C001","succeeded":false,"errorCode":"ERP_DATABASE_TIMEOUT"},)"
            R"({"sourceCustomerId":"C002","succeeded":false,"errorCode":"ERP_DATABASE_TIMEOUT"}]})");
  EXPECT_EQ(requests_to("/claims").size(), 1u);
}

// The claim reply has no use limit, so every claim returns C001 and C002 and only the cap of five
// ends the pass: 5 × 2 gives 10 customers, and C001's row with a NULL type gives one issue per
// round, 5 in all.
TEST_F(DocumentPass, AtMostFiveClaimsAndOnlyWhileThereIsWork) {
  load_rows("(1, 'C001', NULL, 'x', NULL, NULL, NULL, NULL, NULL)");
  ASSERT_TRUE(cloud().set_replies({claims(claim_reply(R"([{"sourceCustomerId":"C001"},{"sourceCustomerId":"C002"}])")),
                                   reports()}));
  DocumentConfiguration configuration{std::string(kDocumentSql)};
  const cloud::CloudCustomerDocuments documents(endpoint_);
  const MapDownloader downloader;
  const CustomerDocumentPorts ports{configuration.authorizer, configuration.source, documents, downloader};

  auto summary = read_customer_documents("doc-token", ports);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (CustomerDocumentSummary{10, 0, 5}));
  EXPECT_EQ(requests_to("/claims").size(), 5u);
  EXPECT_EQ(requests_to("/results").size(), 5u);
  EXPECT_EQ(configuration.source.tokens.size(), 5u);

  // A claim without customers ends the pass with nothing reported.
  ASSERT_TRUE(cloud().reset());
  ASSERT_TRUE(cloud().set_replies({claims(claim_reply("[]"))}));
  summary = read_customer_documents("doc-token", ports);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, CustomerDocumentSummary{});
  EXPECT_EQ(requests().size(), 1u);

  // Without an enabled source nothing is claimed at all.
  ASSERT_TRUE(cloud().reset());
  // ports holds a reference to configuration.source, so replacing change here affects the next
  // pass.
  configuration.source.change = [](ErpSyncConfiguration& changed) {
    changed.customer_document_source = test::source_of(kErpSourceKinds[kCustomerDocumentKind]);
    changed.customer_document_source->enabled = false;
  };
  summary = read_customer_documents("doc-token", ports);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, CustomerDocumentSummary{});
  EXPECT_TRUE(requests().empty());

  // With a source but no database, the pass fails before claiming.
  configuration.source.change = [](ErpSyncConfiguration& changed) {
    changed.customer_document_source = test::source_of(kErpSourceKinds[kCustomerDocumentKind]);
    changed.connection.reset();
  };
  summary = read_customer_documents("doc-token", ports);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);
  EXPECT_TRUE(requests().empty());
}

// Twenty-five rows of one customer, all without a type, each raise DOCUMENT_TYPE_MISSING; only 20
// reach the report and the summary's issue count, so the cap applies per customer before counting.
TEST_F(DocumentPass, TwentyIssuesPerCustomerAreReported) {
  std::string values;
  for (int row = 1; row <= 25; ++row) {
    // Builds comma-separated tuples "(n, 'C001', NULL, …)" for rows 1 to 25.
    values += (row > 1 ? "," : "") + ("(" + std::to_string(row) + ", 'C001', NULL, 'x', NULL, NULL, NULL, NULL, NULL)");
  }
  load_rows(values);
  ASSERT_TRUE(cloud().set_replies(
      {once(claims(claim_reply(R"([{"sourceCustomerId":"C001"}])"))), nothing_to_claim(), reports()}));
  DocumentConfiguration configuration{std::string(kDocumentSql)};
  const cloud::CloudCustomerDocuments documents(endpoint_);
  const MapDownloader downloader;
  auto summary = read_customer_documents("doc-token", {configuration.authorizer, configuration.source, documents,
                                                       downloader});
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (CustomerDocumentSummary{1, 0, 20}));
  const auto reported = requests_to("/results");
  ASSERT_EQ(reported.size(), 1u);
  auto tree = json::parse_tree_l(reported[0].body);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->find("customers")->as_array()->at(0).find("issues")->as_array()->size(), 20u);
}

// First pass: the LICENSE upload answers 500 and becomes an UPLOAD_FAILED issue while PERMIT is
// CREATED, giving {1, 1, 1}. Second pass: a 401 on the first upload ends the pass with
// AUTHORIZATION_REJECTED, no further upload and no report.
TEST_F(DocumentPass, UploadFailuresAreIssuesButARejectedTokenEndsThePass) {
  load_rows("(1, 'C001', 'LICENSE', 'x', NULL, NULL, NULL, NULL, NULL),"
            "(2, 'C001', 'PERMIT', 'x', NULL, NULL, NULL, NULL, NULL)");
  ASSERT_TRUE(cloud().set_replies({once(claims(claim_reply(R"([{"sourceCustomerId":"C001"}])"))), nothing_to_claim(),
                                   once(uploads(500)), uploads(200), reports()}));
  DocumentConfiguration configuration{std::string(kDocumentSql)};
  const cloud::CloudCustomerDocuments documents(endpoint_);
  const MapDownloader downloader;
  const CustomerDocumentPorts ports{configuration.authorizer, configuration.source, documents, downloader};
  auto summary = read_customer_documents("doc-token", ports);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (CustomerDocumentSummary{1, 1, 1}));
  const auto reported = requests_to("/results");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].body, R"({"customers":[{"sourceCustomerId":"C001","succeeded":true,"issues":[)"
                              R"({"documentTypeCode":"LICENSE","reason":"UPLOAD_FAILED"}]}]})");

  ASSERT_TRUE(cloud().reset());
  ASSERT_TRUE(cloud().set_replies({claims(claim_reply(R"([{"sourceCustomerId":"C001"}])")), uploads(401), reports()}));
  summary = read_customer_documents("doc-token", ports);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, AgentErrorCode::AUTHORIZATION_REJECTED);
  EXPECT_EQ(requests_to("/documents").size(), 1u);
  EXPECT_TRUE(requests_to("/results").empty());
}

}  // namespace
}  // namespace brenvia::sync
