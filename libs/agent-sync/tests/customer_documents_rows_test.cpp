// Document rows as documents and issues, image types by their first bytes, and the image host of an issue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/customer_documents.hpp"
#include "customer_documents_rows.hpp"

namespace brenvia::sync {
namespace {

using cloud::ErpDocumentIssueCode;

// Parses the JSON text into a row; on a parse failure it records a test failure naming the text
// and returns an empty row, so the remaining expectations still run.
ErpRow row(const std::string& json) {
  auto tree = json::parse_tree_l(json);
  EXPECT_TRUE(tree) << json;
  return tree ? *tree : ErpRow();
}

// Wraps the customers in a claim with a fixed id; each customer pairs its id with the document
// type codes the cloud already holds for it, as {"C2", {"GSP"}} below shows.
cloud::ErpDocumentClaimV1 claim_of(std::vector<cloud::ErpDocumentClaimCustomerV1> customers) {
  cloud::ErpDocumentClaimV1 claim;
  claim.claim_id = "01JCLAIMCUSTOMERDOCS00001A";
  claim.customers = std::move(customers);
  return claim;
}

// Joins the customer's first 100 issues as one JSON object per line, with "?" for an issue that
// fails to serialise; an empty result means the customer has no issues.
std::string issues_text(const DocumentIssues& issues, const std::string& customer) {
  std::string text;
  for (const auto& issue : issues.first_of(customer, 100)) {
    auto json = json::to_json(issue);
    text += (json ? *json : std::string("?")) + "\n";
  }
  return text;
}

// Traced from the expectations: IMAGEURL5 and imageUrl2 become addresses, trimmed and ordered by
// number (2 before 5, though 5 comes first), while imageUrl, imageUrl0 and imageUrl7 stay fields.
// Null or blank columns vanish, the customer and type columns leave the fields, and kept values
// become trimmed text, so 12.50 keeps its written form.
TEST(DocumentRows, ImageColumnsAreNumberedAndOtherColumnsBecomeFields) {
  const ErpRows rows = {row(R"({"sourceCustomerId":"C1","documentTypeCode":"LICENSE","IMAGEURL5":" http://h/5 ",)"
                            R"("imageUrl2":"http://h/2","imageUrl":"u","imageUrl0":"z","imageUrl7":"s","imageUrl3":null,)"
                            R"("imageurl4":"  ","Holder":" 仁和 ","valid":true,"count":12.50,"blank":" ","none":null})")};
  DocumentIssues issues;
  const auto pending = read_document_rows(rows, claim_of({{"C1", {}}}), issues);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].image_addresses, (std::vector<std::string>{"http://h/2", "http://h/5"}));
  EXPECT_EQ(json::write_tree(json::CanonicalTree(pending[0].fields)).value(),
            R"({"Holder":"仁和","count":"12.50","imageUrl":"u","imageUrl0":"z","imageUrl7":"s","valid":"true"})");
  EXPECT_EQ(issues_text(issues, "C1"), "");
}

// Traced: C1's B row with an array field gives FIELD_INVALID and the blank type
// DOCUMENT_TYPE_MISSING, in row order; then A and B, each on several rows, give one
// DUPLICATE_DOCUMENT_TYPE apiece and keep no document. C9 and the row without a customer yield
// nothing, while " C2 " is trimmed and kept.
TEST(DocumentRows, RowsOfTheClaimRaiseIssuesInRowOrderThenDuplicates) {
  const ErpRows rows = {
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"A","holder":"x"})"),
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"B","tags":[1],"holder":"x"})"),
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"A","holder":"y"})"),
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"B"})"),
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"A"})"),
      row(R"({"sourceCustomerId":"C1","documentTypeCode":"  "})"),
      row(R"({"sourceCustomerId":"C2","documentTypeCode":"GSP"})"),
      row(R"({"sourceCustomerId":"C2","documentTypeCode":"GSP"})"),
      row(R"({"sourceCustomerId":"C2","documentTypeCode":"C","imageUrl1":{"a":1}})"),
      row(R"({"sourceCustomerId":"C9","documentTypeCode":"A"})"),
      row(R"({"documentTypeCode":"A"})"),
      row(R"({"sourceCustomerId":" C2 ","documentTypeCode":"D"})"),
  };
  DocumentIssues issues;
  const auto pending = read_document_rows(rows, claim_of({{"C1", {}}, {"C2", {"GSP"}}}), issues);
  std::vector<std::string> kept;
  for (const auto& document : pending) kept.push_back(document.source_customer_id + "/" + document.document_type_code);
  // An image column holding an object is no field: it is ignored, and the document stays.
  EXPECT_EQ(kept, (std::vector<std::string>{"C2/C", "C2/D"}));
  EXPECT_EQ(issues_text(issues, "C1"),
            R"({"documentTypeCode":"B","field":"tags","reason":"FIELD_INVALID"})"
            "\n"
            R"({"field":"documentTypeCode","reason":"DOCUMENT_TYPE_MISSING"})"
            "\n"
            R"({"documentTypeCode":"A","reason":"DUPLICATE_DOCUMENT_TYPE"})"
            "\n"
            R"({"documentTypeCode":"B","reason":"DUPLICATE_DOCUMENT_TYPE"})"
            "\n");
  // A type the cloud holds is skipped without an issue, and a second row of it is no duplicate either.
  EXPECT_EQ(issues_text(issues, "C2"), "");
}

// Each case pairs leading bytes with "extension content-type", or "" for no match; the short cases
// show a signature must be complete, so two JPEG bytes, "%PDF" without its hyphen, or a WEBP
// header with nothing after it are not recognised.
TEST(DocumentImages, TypesByTheirFirstBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFF\xD8\xFF", 3), "jpg image/jpeg"},
      {std::string("\x89PNG", 4), "png image/png"},
      {std::string("RIFF\0\0\0\0WEBPV", 13), "webp image/webp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), ""},
      {std::string("RIFF\0\0\0\0WAVEf", 13), ""},
      {"BM", "bmp image/bmp"},
      {"%PDF-", "pdf application/pdf"},
      {"%PDF", ""},
      {"GIF89a", ""},
      {std::string("\xFF\xD8", 2), ""},
      {"", ""},
  };
  for (const auto& [bytes, expected] : cases) {
    const std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
    const auto type = recognise_document_image(body);
    EXPECT_EQ(type ? std::string(type->extension) + " " + std::string(type->content_type) : "", expected) << bytes;
  }
}

// Traced from the cases: the address is trimmed, everything up to the last '@' dropped, the host
// lowercased with its port kept, and it ends at '/', '\', '?' or '#'; any scheme is accepted, but
// no scheme, an empty host or a host over 255 characters gives none.
TEST(DocumentImages, HostOfAnIssue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" https://user:pw@Img.Example.COM:8443/a.png?x#y ", "img.example.com:8443"},
      {"http://a@b@Host\\path", "host"},
      {"http://host?query", "host"},
      {"http://host#top", "host"},
      {"ftp://files.example.com/a", "files.example.com"},
      {"img.example.com/a.png", ""},
      {"http:///a.png", ""},
      {"http://" + std::string(255, 'h'), std::string(255, 'h')},
      {"http://" + std::string(256, 'h'), ""},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(document_image_host(address).value_or(""), expected) << address;
  }
}

}  // namespace
}  // namespace brenvia::sync
