// Product bundles, sync runs, reporting and customer batches and the ERP heartbeat: golden bytes of every
// body, the reply records, and the clients against the fake cloud.

#include "agent-cloud/erp_uploads.hpp"

#include "agent-cloud/customer_document_cloud.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-cloud/staging_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "peers/cloud_test_support.hpp"
#include "endpoint_paths.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;

// Bearer token for the client tests. TokenChecks also sends it padded with spaces to show that it
// goes out trimmed.
constexpr const char* kToken = "erp-upload-token";

// Unsorted, a repeated key, escapes that the canonical form writes differently, numbers that must keep text.
constexpr std::string_view kPayloadText =
    R"({"z":[-0,1E2,null,true,{"k":1,"k":2}],"sourceGoodsCode":"G-1","n":12345678901234567890123,"b":1.50,)"
    R"("a":"x\u0001\"\/\u00e9\u007f\t"})";
const std::string kCanonicalPayload =
    "{\"a\":\"x\\u0001\\\"/\xc3\xa9\x7f\\t\",\"b\":1.50,\"n\":12345678901234567890123,\"sourceGoodsCode\":\"G-1\","
    "\"z\":[-0,1E2,null,true,{\"k\":2}]}";
// SHA-256 of kCanonicalPayload, computed by Python's hashlib.
constexpr std::string_view kPayloadHash = "b5660db972744df6bb472672a4a6db878c42415a59c6b7fbdd2d0ef25d57251e";

// Builds a bundle of two items. The first fills every field and uses kPayloadHash for both
// payloadHash and checkpointValue. The second sets only eventId and objectType with an empty
// CanonicalTree, which kRequestText shows is written as payloadJson:null while its empty optionals
// are left out entirely.
StoredProductBundle sample_bundle() {
  auto payload = json::parse_tree_l(kPayloadText);
  EXPECT_TRUE(payload);
  ExternalDatabaseUploadItemV1 info{"ProductInfo:0a1b", "ProductInfo", std::string(kPayloadHash), *payload,
                                    "goods", "G-1", "SNAPSHOT", std::string(kPayloadHash)};
  ExternalDatabaseUploadItemV1 price{"ProductPrice:2c3d", "ProductPrice", std::nullopt, json::CanonicalTree(),
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return StoredProductBundle{"G-1", ProductBundleUploadV1{"ProductBundle", "client-1", {info, price}}};
}

// The body as the cloud receives it. Members go in declaration order (objectType, clientId,
// items), each absent optional is omitted, and payloadJson embeds the canonical text, not
// kPayloadText.
const std::string kRequestText =
    R"({"objectType":"ProductBundle","clientId":"client-1","items":[)"
    R"({"eventId":"ProductInfo:0a1b","objectType":"ProductInfo","payloadHash":")" + std::string(kPayloadHash) +
    R"(","payloadJson":)" + kCanonicalPayload +
    R"(,"sourceTable":"goods","sourcePrimaryKey":"G-1","operation":"SNAPSHOT","checkpointValue":")" +
    std::string(kPayloadHash) + R"("},)"
    R"({"eventId":"ProductPrice:2c3d","objectType":"ProductPrice","payloadJson":null}]})";
// The queue record puts sourceGoodsCode first and nests the full request unchanged, so the request
// bytes can be lifted out and sent as they are.
const std::string kStoredText = R"({"sourceGoodsCode":"G-1","request":)" + kRequestText + "}";

// Checks the hash against the canonical text rather than the source text, then round-trips the
// stored record. A second write of the read-back bundle must reproduce kStoredText, so reading
// loses nothing that writing emits.
TEST(ProductBundleRecords, GoldenBytesAndHash) {
  const StoredProductBundle bundle = sample_bundle();
  auto hash = payload_hash(bundle.request.items[0].payload_json);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, kPayloadHash);
  EXPECT_EQ(canonical_payload_text(bundle.request.items[0].payload_json).value(), kCanonicalPayload);

  auto stored = write_stored_product_bundle(bundle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kStoredText);

  // Read back from the queue, it is the same bundle and is written again byte for byte.
  auto back = read_stored_product_bundle(*stored + " \r\n\t");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bundle);
  EXPECT_EQ(write_stored_product_bundle(*back).value(), kStoredText);
}

// Reading ignores unknown keys at any depth and accepts an empty items list. It requires clientId
// and payloadJson and refuses non-space trailing text. An item may also be a positional array, but
// only one of exactly eight elements in field order.
TEST(ProductBundleRecords, QueuedTextReading) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a field name or expected text; "" when it reads
  };
  const std::vector<Case> cases = {
      {"extra keys at every level",
       R"({"x":{"deep":[1,{"a":null}]},"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[{"eventId":"e","objectType":"o","payloadJson":{},"more":[[]]}],"y":1}})",
       ""},
      {"empty items", R"({"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[]}})", ""},
      {"no clientId", R"({"sourceGoodsCode":"G","request":{"objectType":"P","items":[]}})", "clientId"},
      {"no payloadJson", R"({"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[{"eventId":"e","objectType":"o"}]}})", "payloadJson"},
      {"trailing text", R"({"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[]}} x)", "trailing"},
      {"short item array", R"({"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[["e","o",null,{}]]}})",
       "struct ExternalDatabaseUploadItemV1 with 8 elements"},
      {"item array of eight", R"({"sourceGoodsCode":"G","request":{"objectType":"P","clientId":"c","items":[["e","o",null,{},null,null,null,null]]}})", ""},
  };
  // A failing case passes only when the error message contains the expected field name or text, so
  // a wrong reason for the failure still fails the test.
  for (const auto& c : cases) {
    auto read = read_stored_product_bundle(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << reading_error(read);
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.what << ": " << read.error().message();
    }
  }
}

// The status must be the exact upper-case name or an object with a single key naming it. A missing
// retryable reads as false, but a null one is refused, while a null errorMessage reads as none.
// The array form takes two to four elements in the order eventId, status, retryable, errorMessage.
TEST(ProductBundleRecords, ItemResults) {
  using S = UploadItemStatus;
  struct Case {
    std::string text;
    std::optional<ProductBundleUploadItemResultV1> expected;  // none: a reading error
  };
  const std::vector<Case> cases = {
      {R"({"eventId":"e","status":"FAILED"})", ProductBundleUploadItemResultV1{"e", S::FAILED, false, std::nullopt}},
      {R"({"eventId":"e","status":"FAILED","retryable":null})", std::nullopt},
      {R"({"eventId":"e","status":"SUCCESS","errorMessage":null})", ProductBundleUploadItemResultV1{"e", S::SUCCESS, false, std::nullopt}},
      {R"({"eventId":"e","status":"failed"})", std::nullopt},
      {R"({"eventId":"e","status":{"DUPLICATE":null}})", ProductBundleUploadItemResultV1{"e", S::DUPLICATE, false, std::nullopt}},
      {R"({"eventId":"e","status":{"DUPLICATE":null,"FAILED":null}})", std::nullopt},
      {R"(["e","SUCCESS"])", ProductBundleUploadItemResultV1{"e", S::SUCCESS, false, std::nullopt}},
      {R"(["e","FAILED",true])", ProductBundleUploadItemResultV1{"e", S::FAILED, true, std::nullopt}},
      {R"(["e","FAILED",true,"m"])", ProductBundleUploadItemResultV1{"e", S::FAILED, true, "m"}},
      {R"(["e"])", std::nullopt},
      {R"(["e","FAILED",true,"m",1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::from_json<ProductBundleUploadItemResultV1>(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << reading_error(read);
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // The results member is required, though an empty array is a valid response.
  EXPECT_TRUE(json::from_json<ProductBundleUploadResponseV1>(R"({"results":[]})"));
  EXPECT_FALSE(json::from_json<ProductBundleUploadResponseV1>("{}"));
}

// syncRound is read as an unsigned 64-bit integer: 18446744073709551615 (2^64-1) reads and 2^64
// does not. The forms 1.0 and "1" are refused as well. Each target may be an object or a
// two-element array, and stockSnapshotRequired must be a boolean.
TEST(SyncRunRecords, Reading) {
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> runs = {
      {R"({"syncRound":0,"targets":[]})", true},
      {R"({"syncRound":18446744073709551615,"targets":[["G-1",true],{"sourceGoodsCode":"G-2","stockSnapshotRequired":false,"x":[1]}]})", true},
      {R"({"syncRound":18446744073709551616,"targets":[]})", false},
      {R"({"syncRound":1.0,"targets":[]})", false},
      {R"({"syncRound":"1","targets":[]})", false},
      {R"({"syncRound":1,"targets":null})", false},
      {R"({"syncRound":1,"targets":[{"sourceGoodsCode":"G"}]})", false},
      {R"({"syncRound":1,"targets":[{"sourceGoodsCode":"G","stockSnapshotRequired":0}]})", false},
      {R"({"syncRound":1,"targets":[["G"]]})", false},
  };
  for (const auto& c : runs) EXPECT_EQ(json::from_json<ExternalDatabaseSyncRunV1>(c.text).has_value(), c.reads) << c.text;
  auto missing = json::from_json<ExternalDatabaseSyncRunV1>("{}");
  ASSERT_FALSE(missing);
  // The error names the first missing member, syncRound.
  EXPECT_EQ(missing.error().name, "syncRound");

  // accepted fits 32 unsigned bits: 4294967295 reads, and 4294967296 and -1 do not. deactivated is
  // required. A repeated key is refused here, unlike payload trees, where the last value wins.
  const std::vector<Case> acks = {
      {R"({"accepted":4294967295,"deactivated":0})", true},
      {R"({"accepted":4294967296,"deactivated":0})", false},
      {R"({"accepted":-1,"deactivated":0})", false},
      {R"({"accepted":1})", false},
      {R"({"accepted":1,"accepted":1,"deactivated":0})", false},
  };
  for (const auto& c : acks) EXPECT_EQ(json::from_json<ErpCustomerSyncBatchAckV1>(c.text).has_value(), c.reads) << c.text;
  // The reporting result status accepts DUPLICATE but has no UPDATED value.
  EXPECT_TRUE(json::from_json<ErpReportingBatchUploadResponseV1>(R"({"results":[{"eventId":"e","status":"DUPLICATE"}]})"));
  EXPECT_FALSE(json::from_json<ErpReportingBatchUploadResponseV1>(R"({"results":[{"eventId":"e","status":"UPDATED"}]})"));
  EXPECT_FALSE(json::from_json<ErpReportingBatchUploadResponseV1>("{}"));
}

// Absent optionals such as merchantCode and clientId are omitted, while an empty items array is
// still written. The embedded record comes out canonical, with keys sorted as code < credit <
// name, 12.50 keeping its text and the non-ASCII name kept as raw bytes.
TEST(ErpUploadBodies, GoldenBytes) {
  auto record = json::parse_tree_l(R"({"name":"客户","code":"C-1","credit":12.50})");
  ASSERT_TRUE(record);
  struct Case {
    const char* what;
    Result<std::string, json::Error> text;
    std::string golden;
  };
  // The observation is RawJson and is embedded exactly as given. The newline in syncErrorDetail is
  // written as the \n escape.
  ErpHeartbeatV1 full;
  full.source_observations.push_back(json::RawJson{R"({"eventId":"o-1","sourceKey":"productInfo"})"});
  full.database_status = "CONNECTED";
  full.sync_error_detail = "line1\nline2";
  const std::vector<Case> cases = {
      {"reporting batch, bare", json::to_json(ErpReportingBatchUploadV1{"ErpPurchase", std::nullopt, std::nullopt, {}}),
       R"({"objectType":"ErpPurchase","items":[]})"},
      {"reporting batch, full",
       json::to_json(ErpReportingBatchUploadV1{"ErpSales", "M-1", "client-1",
                                               {ExternalDatabaseUploadItemV1{"e1", "ErpSales", std::nullopt, *record,
                                                                             std::nullopt, std::nullopt, std::nullopt,
                                                                             std::nullopt}}}),
       R"({"objectType":"ErpSales","merchantCode":"M-1","clientId":"client-1","items":[{"eventId":"e1","objectType":"ErpSales","payloadJson":{"code":"C-1","credit":12.50,"name":"客户"}}]})"},
      {"customer batch", json::to_json(ErpCustomerSyncBatchV1{"sync-1", {*record}, {"C-9"}, true}),
       R"({"syncId":"sync-1","records":[{"code":"C-1","credit":12.50,"name":"客户"}],"invalid":["C-9"],"complete":true})"},
      {"empty heartbeat", json::to_json(ErpHeartbeatV1{}), "{}"},
      {"heartbeat", json::to_json(full),
       R"({"sourceObservations":[{"eventId":"o-1","sourceKey":"productInfo"}],"databaseStatus":"CONNECTED","syncErrorDetail":"line1\nline2"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text) << c.what;
    EXPECT_EQ(*c.text, c.golden) << c.what;
  }
}

// Uses the fake cloud from FakeCloudTest. Each test queues replies and then inspects the requests
// it received.
class ErpUploadClient : public FakeCloudTest {};

// The bundle read from the queue record is sent without change, so the body must equal
// kRequestText byte for byte. The reply mixes the object and array item forms, and the array
// form's fourth element becomes error_message.
TEST_F(ErpUploadClient, UploadsTheQueuedBytes) {
  reply(std::string(kProductBundleEventsPath), 200,
        ok_envelope(R"({"results":[{"eventId":"ProductInfo:0a1b","status":"SUCCESS"},["ProductPrice:2c3d","FAILED",true,"busy"]]})"));
  auto bundle = read_stored_product_bundle(kStoredText);
  ASSERT_TRUE(bundle);
  auto results = CloudErpUploader(endpoint_).upload_product_bundle_events(kToken, bundle->request);
  ASSERT_TRUE(results) << code_of(results);
  ASSERT_EQ(results->results.size(), 2u);
  EXPECT_EQ(results->results[1].error_message, "busy");
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "POST /api/v1/external-database/events/batch HTTP/1.1");
  EXPECT_EQ(log[0].body, kRequestText);
}

// Called through the ErpUploadCloud reference to cover that interface. The request carries no body
// at all, yet it still declares a JSON content type and a zero length.
TEST_F(ErpUploadClient, SyncRunSendsAnEmptyJsonBody) {
  reply(std::string(kSyncRunsPath), 200, ok_envelope(R"({"syncRound":7,"targets":[["G-1",true]]})"));
  CloudErpUploader uploader(endpoint_);
  const ErpUploadCloud& port = uploader;
  auto run = port.create_sync_run(kToken);
  ASSERT_TRUE(run) << code_of(run);
  EXPECT_EQ(run->sync_round, 7u);
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_TRUE(has_header(log[0], "Content-Type: application/json"));
  EXPECT_TRUE(has_header(log[0], "Content-Length: 0"));
}

// The customer batch upload needs a data record, but the heartbeat succeeds with no data or null
// data. A failed envelope maps code 600 to ERP_SYNC_REJECTED, 503 to BACKEND_UNAVAILABLE and 403
// to AUTHORIZATION_REJECTED. HTTP 404 is ERP_SYNC_REJECTED, 401 is AUTHORIZATION_REJECTED, and
// 429, 503 and 600 are BACKEND_UNAVAILABLE.
TEST_F(ErpUploadClient, JudgingTable) {
  struct Case {
    int status;
    std::string body;
    std::string upload_code;
    std::string heartbeat_code;
  };
  const std::string no_data = R"({"success":true,"code":0,"message":""})";
  const std::vector<Case> cases = {
      {200, no_data, "INVALID_SERVER_RESPONSE", "(success)"},
      {200, ok_envelope("null"), "INVALID_SERVER_RESPONSE", "(success)"},
      {200, ok_envelope(R"({"accepted":1,"deactivated":2})"), "(success)", "(success)"},
      {200, "[true,0,\"\"] x", "INVALID_SERVER_RESPONSE", "INVALID_SERVER_RESPONSE"},
      {200, R"({"success":false,"code":600,"message":""})", "ERP_SYNC_REJECTED", "ERP_SYNC_REJECTED"},
      {200, R"({"success":false,"code":503,"message":""})", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE"},
      {200, R"({"success":false,"code":403,"message":""})", "AUTHORIZATION_REJECTED", "AUTHORIZATION_REJECTED"},
      {404, "{}", "ERP_SYNC_REJECTED", "ERP_SYNC_REJECTED"},
      {401, "{}", "AUTHORIZATION_REJECTED", "AUTHORIZATION_REJECTED"},
      {429, "{}", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE"},
      {503, "{}", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE"},
      {600, "{}", "BACKEND_UNAVAILABLE", "BACKEND_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // The reply is replaced before each call, so each case is judged against its own status and
    // body.
    reply(std::string(kErpCustomerBatchesPath), c.status, c.body);
    EXPECT_EQ(code_of(CloudErpUploader(endpoint_).upload_erp_customer_batch(kToken, ErpCustomerSyncBatchV1{})),
              c.upload_code)
        << c.status << " " << c.body;
    reply(std::string(kErpHeartbeatPath), c.status, c.body);
    EXPECT_EQ(code_of(CloudErpUploader(endpoint_).send_erp_heartbeat(kToken, ErpHeartbeatV1{})), c.heartbeat_code)
        << c.status << " " << c.body;
  }
}

// A token of 8193 characters is refused before anything is sent. The heartbeat reports
// CONFIGURATION_MISSING while create_sync_run reports INVALID_SERVER_RESPONSE.
TEST_F(ErpUploadClient, TokenChecks) {
  const std::string long_token(8193, 'a');
  EXPECT_EQ(code_of(CloudErpUploader(endpoint_).send_erp_heartbeat(long_token, ErpHeartbeatV1{})),
            "CONFIGURATION_MISSING");
  EXPECT_EQ(code_of(CloudErpUploader(endpoint_).create_sync_run(long_token)), "INVALID_SERVER_RESPONSE");
  EXPECT_TRUE(requests().empty());

  reply(std::string(kErpHeartbeatPath), 200, R"({"success":true,"code":0,"message":""})");
  // The padded token goes out trimmed in the Bearer header, and an empty heartbeat is sent as the
  // body "{}".
  ASSERT_TRUE(CloudErpUploader(endpoint_).send_erp_heartbeat(std::string(" ") + kToken + " ", ErpHeartbeatV1{}));
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_TRUE(has_header(log[0], std::string("Authorization: Bearer ") + kToken));
}

// Every client of the family stops reading a reply at 1 MiB, whatever it would have said.
TEST_F(ErpUploadClient, OversizeRepliesAreRefused) {
  // A single reply, matched by the /api/v1/ prefix, answers every client of the family. Its body
  // is 1,048,577 spaces, one byte over 1 MiB.
  FakeReply huge = FakeReply::json("", "", 200, "");
  huge.path = "";
  huge.path_prefix = "/api/v1/";
  huge.body_fill = std::make_pair(' ', std::uint64_t{1'048'577});
  ASSERT_TRUE(cloud().set_replies({huge}));
  EXPECT_EQ(code_of(CloudErpUploader(endpoint_).upload_product_bundle_events(kToken, ProductBundleUploadV1{})),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudErpConfigurationSource(endpoint_).fetch_erp_cloud_configuration(kToken)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudStagingExchange(endpoint_).claim_erp_exports(kToken, 20)), "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudOrderReview(endpoint_).fetch_order_review_platform_mappings(kToken)),
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(code_of(CloudCustomerDocuments(endpoint_).claim_customer_document_requests(kToken, 10)),
            "INVALID_SERVER_RESPONSE");
  // Just under the limit the body is read, and white space alone is not an envelope.
  huge.body_fill = std::make_pair(' ', std::uint64_t{1'048'576});
  ASSERT_TRUE(cloud().set_replies({huge}));
  EXPECT_EQ(code_of(CloudErpUploader(endpoint_).create_sync_run(kToken)), "INVALID_SERVER_RESPONSE");
  // Each of the six calls reached the fake cloud. The size refusal happens while reading the
  // reply, not before sending.
  EXPECT_EQ(requests().size(), 6u);
}

}  // namespace
}  // namespace brenvia::cloud
