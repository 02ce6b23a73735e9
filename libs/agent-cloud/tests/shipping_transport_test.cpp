// The machine-shipping transport and reply judging: the label's digest proof, the family's status and
// envelope table, and the engine receiving a label of realistic and of limit size into held memory.

#include "agent-cloud/shipping_transport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent-cloud/shipping_cloud_records.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using Code = AgentErrorCode;

// A small but complete one-page PDF, as a courier's label service would send it.
std::string one_page_pdf() {
  // The 3000 '%' bytes appended after the trailer make the label a few kilobytes long, so the
  // receive path handles a body well beyond a trivial size.
  return "%PDF-1.4\n"
         "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 283 425] /Contents 4 0 R >> endobj\n"
         "4 0 obj << /Length 44 >> stream\nBT /F1 18 Tf 20 380 Td (SF1234567890) Tj ET\nendstream endobj\n"
         "trailer << /Root 1 0 R >>\n%%EOF\n" +
         std::string(3000, '%');
}

// Builds the value the transport hands over: the HTTP status, the body copied into held storage,
// and the value of the one header the caller asked to capture. std::nullopt means the header was
// absent.
HeldCloudResponse reply_of(std::uint32_t status, const std::string& body, std::optional<std::string> header) {
  HeldCloudResponse reply;
  reply.status = status;
  reply.body.assign(body);
  reply.captured_header_value = std::move(header);
  return reply;
}

// Gives the expected header value and the expected sha256 field of a judged label. The "lower
// case" case below passes this text unchanged, so it is the lowercase form.
std::string digest_of(const std::string& body) { return sha256_hex(body).value(); }

// judge_label_reply accepts a 200 PDF reply only when the captured header holds the body's own
// SHA-256 in 64 hex digits. Letter case and a trailing blank are tolerated. A wrong length, a
// non-hex digit, a missing header or a different digest all give INVALID_SERVER_RESPONSE.
TEST(LabelReply, DigestHeaderDecides) {
  const std::string pdf = one_page_pdf();
  const std::string digest = digest_of(pdf);
  // Setting position 10 to 'g' keeps the length at 64 but adds a non-hex character, so only the
  // character check can reject it.
  std::string non_hex = digest;
  non_hex[10] = 'g';
  // The first digit is flipped between '0' and '1'. The text stays 64 valid hex digits but now
  // names another digest, so only the comparison with the body's hash can reject it.
  std::string other = digest;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string code;
  };
  // "63 digits" drops the first character and "65 digits" appends a '0'. Both keep every character
  // hex, so only the length rule decides them.
  const std::vector<Case> cases = {
      {"lower case", digest, "(success)"},
      {"upper case with a trailing blank", ascii_uppercase(digest) + " ", "(success)"},
      {"63 digits", digest.substr(1), "INVALID_SERVER_RESPONSE"},
      {"65 digits", digest + "0", "INVALID_SERVER_RESPONSE"},
      {"a non-hex digit", non_hex, "INVALID_SERVER_RESPONSE"},
      {"missing", std::nullopt, "INVALID_SERVER_RESPONSE"},
      {"another digest", other, "INVALID_SERVER_RESPONSE"},
  };
  // Every case uses the same PDF body and status 200, so the header alone decides the outcome.
  for (const auto& c : cases) {
    auto label = judge_label_reply(reply_of(200, pdf, c.header));
    EXPECT_EQ(code_of(label), c.code) << c.what;
    // On success the label keeps the exact body and the lowercase digest, even for the uppercase
    // header with a blank, which shows the stored value is normalised.
    if (label) {
      EXPECT_EQ(label->pdf.view(), pdf);
      EXPECT_EQ(label->sha256, digest);
    } else {
      // These rejections come from a local check, not from the server, so no backend code is
      // attached.
      EXPECT_FALSE(label.error().backend_code) << c.what;
    }
  }
}

// A 200 body that is not a PDF is read as the JSON envelope. A refusing envelope keeps its code as
// backend_code with BACKEND_REQUEST_REJECTED. A successful envelope is still not a label and is
// invalid.
TEST(LabelReply, AnEnvelopeInsteadOfAPdfIsJudgedAsAnEnvelope) {
  auto refused = judge_label_reply(
      reply_of(200, R"({"success":false,"code":404,"message":"no label","data":null})", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(refused.error().backend_code, 404);

  auto success = judge_label_reply(reply_of(200, R"({"success":true,"code":0,"message":"","data":{}})", std::nullopt));
  EXPECT_EQ(code_of(success), "INVALID_SERVER_RESPONSE");
  // A bare "%PDF" with no digest header, and an empty body, are both judged invalid.
  EXPECT_EQ(code_of(judge_label_reply(reply_of(200, "%PDF", std::nullopt))), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(judge_label_reply(reply_of(200, "", std::nullopt))), "INVALID_SERVER_RESPONSE");

  // The status is judged before the body: a correct PDF with a matching digest under 403 still
  // yields AUTHORIZATION_REJECTED with backend_code 403.
  auto status = judge_label_reply(reply_of(403, one_page_pdf(), digest_of(one_page_pdf())));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, Code::AUTHORIZATION_REJECTED);
  EXPECT_EQ(status.error().backend_code, 403);
}

// Table of how judge_shipping_reply maps HTTP statuses, envelope codes, traceId values and data
// shapes to outcomes. A ShippingRecoveryAuthorizationExecutionV1 is used as the data record.
TEST(ShippingReply, StatusAndEnvelopeTable) {
  struct Case {
    std::uint32_t status;
    std::string body;
    std::string code;
    std::optional<std::int32_t> backend;
    std::optional<std::string> trace;
  };
  // A 129-character traceId is not kept, although the error it arrives with still stands.
  const std::string long_trace(129, 't');
  // Non-200 statuses: 302 and 409 are rejected, 425 means unavailable, and 401 means authorization
  // rejected. Envelope codes 409 and 503 keep their code; "T-1" is kept only in the 503 case.
  // Envelope code 0 or -1 is invalid. A success envelope without data, with null data, or missing
  // "applied" is invalid, as are a duplicate "success" key and non-JSON text.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"code":0,"message":"","data":{"recoveryAuthorizationId":"R","applied":true}})",
       "(success)", std::nullopt, std::nullopt},
      {302, "", "BACKEND_REQUEST_REJECTED", 302, std::nullopt},
      {409, "", "BACKEND_REQUEST_REJECTED", 409, std::nullopt},
      {425, "", "BACKEND_UNAVAILABLE", 425, std::nullopt},
      {401, "", "AUTHORIZATION_REJECTED", 401, std::nullopt},
      {200, R"({"success":false,"code":409,"message":"x","data":null})", "BACKEND_REQUEST_REJECTED", 409, std::nullopt},
      {200, R"({"success":false,"code":503,"message":"x","data":{"traceId":"T-1"}})", "BACKEND_UNAVAILABLE", 503,
       std::string("T-1")},
      {200, R"({"success":false,"code":503,"message":"x","data":{"traceId":")" + long_trace + R"("}})",
       "BACKEND_UNAVAILABLE", 503, std::nullopt},
      {200, R"({"success":false,"code":503,"message":"x","data":{"traceId":"a\tb"}})", "BACKEND_UNAVAILABLE", 503,
       std::nullopt},
      {200, R"({"success":false,"code":429,"message":"x","data":{"traceId":"T-1"}})", "BACKEND_UNAVAILABLE", 429,
       std::nullopt},
      {200, R"({"success":false,"code":0,"message":"x"})", "INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt},
      {200, R"({"success":false,"code":-1,"message":"x"})", "INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt},
      {200, R"({"success":true,"code":0,"message":""})", "INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt},
      {200, R"({"success":true,"code":0,"message":"","data":null})", "INVALID_SERVER_RESPONSE", std::nullopt,
       std::nullopt},
      {200, R"({"success":true,"code":0,"message":"","data":{"recoveryAuthorizationId":"R"}})",
       "INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt},
      {200, R"({"success":true,"success":true,"code":0,"message":"","data":{}})", "INVALID_SERVER_RESPONSE",
       std::nullopt, std::nullopt},
      {200, "not json", "INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt},
  };
  // Failures are checked for their backend code and trace id, and none of them may carry a
  // message.
  for (const auto& c : cases) {
    auto judged = judge_shipping_reply<ShippingRecoveryAuthorizationExecutionV1>(c.status, c.body);
    EXPECT_EQ(code_of(judged), c.code) << c.status << " " << c.body;
    if (judged) continue;
    EXPECT_EQ(judged.error().backend_code, c.backend) << c.body;
    EXPECT_EQ(judged.error().trace_id, c.trace) << c.body;
    EXPECT_FALSE(judged.error().message);
  }
}

// The fake cloud and endpoint_ come from FakeCloudTest. Each test installs its replies through
// cloud() and afterwards reads the logged requests.
class ShippingTransportTest : public FakeCloudTest {
 protected:
  // Serves `bytes` (written to a file first) with the digest header the fake computes.
  void serve_label(const std::string& path, const std::string& file) {
    FakeReply reply;
    reply.method = "GET";
    // Callers give paths without the "/api/v1" prefix, while the fake matches the full path. The
    // logged request line in the first transport test confirms the prefix is added.
    reply.path = "/api/v1" + path;
    reply.body_file = file;
    reply.headers = {{"Content-Type", "application/pdf"}, {"X-Label-SHA256", "{{body_sha256}}"}};
    // A failed ASSERT here only leaves serve_label; the calling test keeps running.
    ASSERT_TRUE(cloud().set_replies({reply}));
  }

  // Binary mode writes the bytes unchanged. The returned path is what serve_label hands to the
  // fake as body_file.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Holds the served files for the fixture's lifetime, so the fake can still read them while the
  // request runs.
  test_peers::TempFolder folder_;
};

// get captures the header named by kLabelDigestHeader into the reply, and judge_label_reply then
// checks it against the body.
TEST_F(ShippingTransportTest, ReceivesARealLabelIntoMemoryReservedOnce) {
  const std::string pdf = one_page_pdf();
  const std::string path = "/machine-shipping/shipments/S1/parcels/P1/label-file";
  serve_label(path, write_file("label.pdf", pdf));
  auto transport = new_shipping_transport(endpoint_);
  auto reply = transport->get("token-1", path, kLabelDigestHeader);
  ASSERT_TRUE(reply) << code_of(reply);
  // A capacity equal to the body size shows the body was reserved once, at the announced length,
  // rather than grown in steps.
  EXPECT_EQ(reply->body.capacity(), pdf.size()) << "one block of the announced length";
  auto label = judge_label_reply(std::move(*reply));
  ASSERT_TRUE(label) << code_of(label);
  EXPECT_EQ(label->pdf.view(), pdf);
  EXPECT_EQ(label->sha256, digest_of(pdf));

  // Exactly one request is logged: a GET with the PDF Accept header, the bearer token and an empty
  // body.
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "GET /api/v1" + path + " HTTP/1.1");
  EXPECT_TRUE(has_header(log[0], "Accept: application/pdf"));
  EXPECT_TRUE(has_header(log[0], "Authorization: Bearer token-1"));
  EXPECT_TRUE(log[0].body.empty());
}

// A body of exactly kMaxPdfReplyBytes is received and judged. One byte more is refused by the
// transport itself with INVALID_SERVER_RESPONSE, before any judging.
TEST_F(ShippingTransportTest, LabelOfExactlyTheLimitPassesAndOneByteMoreFails) {
  const std::string path = "/machine-shipping/shipments/S1/parcels/P1/label-file";
  std::string limit_pdf = "%PDF-1.7\n";
  // resize pads with 'x' after the 9-byte "%PDF-1.7\n" header, so the total length equals the
  // limit exactly.
  limit_pdf.resize(kMaxPdfReplyBytes, 'x');
  auto transport = new_shipping_transport(endpoint_);

  serve_label(path, write_file("limit.pdf", limit_pdf));
  auto at_limit = transport->get("token-1", path, kLabelDigestHeader);
  ASSERT_TRUE(at_limit) << code_of(at_limit);
  auto label = judge_label_reply(std::move(*at_limit));
  ASSERT_TRUE(label) << code_of(label);
  EXPECT_EQ(label->pdf.size(), kMaxPdfReplyBytes);
  EXPECT_EQ(label->sha256, digest_of(limit_pdf));

  // The same transport is reused; serve_label replaces the fake's replies with the longer file.
  limit_pdf.push_back('x');
  serve_label(path, write_file("over.pdf", limit_pdf));
  auto over = transport->get("token-1", path, kLabelDigestHeader);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::INVALID_SERVER_RESPONSE);
}

// post_json also returns the reply as held bytes. No header was asked for, so none is captured,
// and the request body is sent exactly as given with a JSON content type.
TEST_F(ShippingTransportTest, JsonRepliesAreHeldToo) {
  const std::string body = ok_envelope(R"({"recoveryAuthorizationId":"R","applied":true})");
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1/machine-shipping/x", 200, body)}));
  auto transport = new_shipping_transport(endpoint_);
  const std::string sent = R"({"bridgeSessionId":"S"})";
  auto reply = transport->post_json("token-1", "/machine-shipping/x", body_bytes(sent));
  ASSERT_TRUE(reply) << code_of(reply);
  EXPECT_EQ(reply->body.view(), body);
  EXPECT_FALSE(reply->captured_header_value);
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, sent);
  EXPECT_TRUE(has_header(log[0], "Content-Type: application/json"));
}

}  // namespace
}  // namespace brenvia::cloud
