// Both engines against the fake cloud over real sockets: what goes on the wire, what comes back, and every
// way an exchange can be cut short.

#include "agent-cloud/cloud_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent-core/build_config.hpp"
#include "peers/cloud_test_support.hpp"
#include "http_exchange.hpp"
#include "peers/temp_folder.hpp"
#include "trust_store.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::string_view kAuthPath = "/middleware-devices/authorization";
// A pause no test waits out: the peer never answers.
constexpr std::uint32_t kNeverMs = 600'000;

class Engines : public FakeCloudTest {
 protected:
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(cloud().port()); }
};

TEST_F(Engines, JsonGetSendsExactlyTheDeviceTokenHeaderBlock) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));

  auto response = json_request(endpoint_, "tok-123", "GET", kAuthPath, std::nullopt);
  ASSERT_TRUE(response) << code_of(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "{}");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /api/v1/middleware-devices/authorization HTTP/1.1");
  EXPECT_EQ(seen[0].header_lines,
            (std::vector<std::string>{host_line(), "User-Agent: BrenviaAgent/0.1.20", "Authorization: Bearer tok-123",
                                      "Accept: application/json", "X-Brenvia-Client-Version: 0.1.20"}));
  EXPECT_EQ(seen[0].body, "");
  // The server offers TLS 1.3 too; the client holds to 1.2.
  EXPECT_EQ(seen[0].tls_version, "TLSv1.2");
}

// The version the cloud sees, in the user agent and in its own header, is the build's one version (which names
// the release file too), and it is still the version every site runs today.
TEST_F(Engines, TheVersionSentIsTheBuildsVersion) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));
  ASSERT_TRUE(json_request(endpoint_, "tok", "GET", kAuthPath, std::nullopt));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string version(build::kProductVersion);
  for (const std::string& line : {"User-Agent: BrenviaAgent/" + version, "X-Brenvia-Client-Version: " + version}) {
    EXPECT_EQ(std::ranges::count(seen[0].header_lines, line), 1) << line;
  }
  EXPECT_EQ(version, "0.1.20");
}

TEST_F(Engines, DeviceTokenPostSendsBodyWithContentTypeAndNoExpect) {
  // Large enough that curl would otherwise announce "Expect: 100-continue".
  const std::string body(1'500'000, 'b');
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1/machine-erp/heartbeat", 200, "{}")}));

  auto response = json_request(endpoint_, "tok", "POST", "/machine-erp/heartbeat", body_bytes(body));
  ASSERT_TRUE(response) << code_of(response);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "POST /api/v1/machine-erp/heartbeat HTTP/1.1");
  EXPECT_EQ(seen[0].header_lines,
            (std::vector<std::string>{host_line(), "User-Agent: BrenviaAgent/0.1.20", "Authorization: Bearer tok",
                                      "Accept: application/json", "Content-Type: application/json",
                                      "X-Brenvia-Client-Version: 0.1.20", "Content-Length: 1500000"}));
  EXPECT_EQ(seen[0].body, body);
}

TEST_F(Engines, DeviceTokenPostWithoutBodySendsNoDataAndNoContentType) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1/external-database/sync-runs", 201, "{}")}));

  auto response = json_request(endpoint_, "tok", "POST", "/external-database/sync-runs", std::nullopt);
  ASSERT_TRUE(response) << code_of(response);
  EXPECT_EQ(response->status, 201u);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_lines, (std::vector<std::string>{host_line(), "User-Agent: BrenviaAgent/0.1.20",
                                                            "Authorization: Bearer tok", "Accept: application/json",
                                                            "X-Brenvia-Client-Version: 0.1.20", "Content-Length: 0"}));
}

TEST_F(Engines, MachineAgentRequestSendsItsHeaderBlockAndTheBodyAsGiven) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("", "/api/v1/machine-agent/heartbeat", 200, R"({"ok":1})")}));

  const std::string body = R"({"bridgeSessionId":"b"})";
  auto response = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/heartbeat", body_bytes(body),
                                        "application/json", kMaxJsonReplyBytes);
  ASSERT_TRUE(response) << code_of(response);
  EXPECT_EQ(response->body, R"({"ok":1})");
  EXPECT_FALSE(response->captured_header_value.has_value());

  // An empty body still goes out, with its length and content type.
  auto empty = machine_agent_request(endpoint_, "tok", "PUT", "/machine-agent/heartbeat", {}, "application/zip",
                                     kMaxJsonReplyBytes);
  ASSERT_TRUE(empty) << code_of(empty);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "POST /api/v1/machine-agent/heartbeat HTTP/1.1");
  EXPECT_EQ(seen[0].header_lines,
            (std::vector<std::string>{host_line(), "User-Agent: BrenviaAgent/0.1.20", "Authorization: Bearer tok",
                                      "Content-Type: application/json", "Accept: */*",
                                      "X-Brenvia-Client-Version: 0.1.20", "Content-Length: 23"}));
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[1].request_line, "PUT /api/v1/machine-agent/heartbeat HTTP/1.1");
  EXPECT_EQ(seen[1].header_lines,
            (std::vector<std::string>{host_line(), "User-Agent: BrenviaAgent/0.1.20", "Authorization: Bearer tok",
                                      "Content-Type: application/zip", "Accept: */*",
                                      "X-Brenvia-Client-Version: 0.1.20", "Content-Length: 0"}));
}

TEST_F(Engines, EveryStatusIsReturnedWithItsBodyAndNoRedirectIsFollowed) {
  FakeReply redirect = FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 302, R"({"moved":true})");
  redirect.headers.emplace_back("Location", "/api/v1/elsewhere");
  ASSERT_TRUE(cloud().set_replies({redirect, FakeReply::json("GET", "/api/v1/elsewhere", 200, "{}"),
                                   FakeReply::json("POST", "/api/v1/external-database/heartbeat", 503, "down")}));

  auto moved = json_request(endpoint_, "tok", "GET", kAuthPath, std::nullopt);
  ASSERT_TRUE(moved) << code_of(moved);
  EXPECT_EQ(moved->status, 302u);
  EXPECT_EQ(moved->body, R"({"moved":true})");

  auto down = json_request(endpoint_, "tok", "POST", "/external-database/heartbeat", std::nullopt);
  ASSERT_TRUE(down) << code_of(down);
  EXPECT_EQ(down->status, 503u);
  EXPECT_EQ(down->body, "down");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request_line, "POST /api/v1/external-database/heartbeat HTTP/1.1");
}

struct LimitCase {
  const char* name;
  std::uint64_t size;
  bool chunked;
  bool no_length;
  const char* expected;  // "(success)" or the error code
};

TEST_F(Engines, ReplyLimitIsInclusiveAndEnforcedWhileReceiving) {
  constexpr std::uint64_t kLimit = 4096;
  const LimitCase cases[] = {
      {"length, at the limit", kLimit, false, false, "(success)"},
      {"length, one over", kLimit + 1, false, false, "INVALID_SERVER_RESPONSE"},
      {"chunked, at the limit", kLimit, true, false, "(success)"},
      {"chunked, one over", kLimit + 1, true, false, "INVALID_SERVER_RESPONSE"},
      {"until close, at the limit", kLimit, false, true, "(success)"},
      {"until close, one over", kLimit + 1, false, true, "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = FakeReply::json("GET", "/api/v1/machine-erp/exports", 200, "");
    reply.body_fill = std::pair{'x', c.size};
    reply.chunked = c.chunked;
    reply.chunk_size = 1000;
    reply.no_content_length = c.no_length;
    ASSERT_TRUE(cloud().set_replies({reply}));
    CloudRequestOptions options = json_request_options();
    options.max_response_bytes = kLimit;
    auto response = device_token_request(endpoint_, "tok", "GET", "/machine-erp/exports", std::nullopt, options);
    EXPECT_EQ(code_of(response), c.expected);
    if (response) {
      EXPECT_EQ(response->body, std::string(kLimit, 'x'));
    }
  }
}

TEST_F(Engines, OversizeReplyIsCutOffWithoutReadingTheRest) {
  // Far more than the socket buffers hold: the server can only finish if the client reads it all.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    ASSERT_TRUE(cloud().reset());
    FakeReply reply = FakeReply::json("", "/api/v1/machine-agent/printers", 200, "");
    reply.body_fill = std::pair{'y', kMaxJsonReplyBytes + 64 * 1024 * 1024};
    reply.chunked = chunked;
    ASSERT_TRUE(cloud().set_replies({reply}));

    auto response = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/printers", body_bytes("{}"),
                                          "application/json", kMaxJsonReplyBytes);
    EXPECT_EQ(code_of(response), "INVALID_SERVER_RESPONSE");
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].response_state, "aborted");
    EXPECT_LT(seen[0].response_bytes_sent, 32u * 1024 * 1024);
  }
}

TEST_F(Engines, LabelPdfLimitAcceptsTwentyMebibytes) {
  FakeReply reply;
  reply.method = "GET";
  reply.path = "/api/v1/machine-shipping/shipments/S1/parcels/P1/label-file";
  reply.headers = {{"Content-Type", "application/pdf"}};
  reply.body_fill = std::pair{'%', kMaxPdfReplyBytes};
  ASSERT_TRUE(cloud().set_replies({reply}));

  CloudRequestOptions options = json_request_options();
  options.accept = "application/pdf";
  options.max_response_bytes = kMaxPdfReplyBytes;
  auto response = device_token_request(endpoint_, "tok", "GET", "/machine-shipping/shipments/S1/parcels/P1/label-file",
                                       std::nullopt, options);
  ASSERT_TRUE(response) << code_of(response);
  EXPECT_EQ(response->body.size(), kMaxPdfReplyBytes);
}

TEST_F(Engines, StalledOrSilentServerIsCutOffByTheTimeOut) {
  // Both peers never finish: only the 300 ms send/receive time-out can end these calls. Every other limit
  // is tens of seconds, so an end well before them is that time-out's doing, however busy the machine.
  FakeReply stalled = FakeReply::json("GET", "/api/v1/stalled", 200, std::string(100, 'a'));
  stalled.stall_after_bytes = 10;
  stalled.stall_ms = kNeverMs;
  FakeReply silent = FakeReply::json("", "/api/v1/machine-agent/silent", 200, "{}");
  silent.delay_ms = kNeverMs;
  ASSERT_TRUE(cloud().set_replies({stalled, silent}));

  CloudRequestOptions options = json_request_options();
  options.timeout_ms = 300;
  auto started = steady_clock::now();
  auto cut = device_token_request(endpoint_, "tok", "GET", "/stalled", std::nullopt, options);
  EXPECT_EQ(code_of(cut), "BACKEND_UNAVAILABLE");
  EXPECT_LT(steady_clock::now() - started, seconds(30));

  endpoint_.timeouts.machine_agent_io_ms = 300;
  started = steady_clock::now();
  auto quiet = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/silent", body_bytes("{}"),
                                     "application/json", kMaxJsonReplyBytes);
  EXPECT_EQ(code_of(quiet), "BACKEND_UNAVAILABLE");
  EXPECT_LT(steady_clock::now() - started, seconds(30));
}

TEST_F(Engines, DeadlineBoundsTheWholeRequest) {
  // A server that never answers: only the 300 ms budget can end the call before the 30 s time-outs.
  FakeReply slow = FakeReply::json("POST", "/api/v1/machine-shipping/test-orders/batch/B/items/0", 200, "{}");
  slow.delay_ms = kNeverMs;
  ASSERT_TRUE(cloud().set_replies({slow}));

  auto started = steady_clock::now();
  auto late = json_post_with_deadline(endpoint_, "tok", "/machine-shipping/test-orders/batch/B/items/0",
                                      body_bytes("{}"), milliseconds(300));
  EXPECT_EQ(code_of(late), "BACKEND_UNAVAILABLE");
  EXPECT_LT(steady_clock::now() - started, seconds(20));

  // Less than one millisecond of budget: nothing is sent.
  ASSERT_TRUE(cloud().reset());
  auto spent =
      json_post_with_deadline(endpoint_, "tok", "/machine-shipping/x", std::nullopt, std::chrono::microseconds(999));
  EXPECT_EQ(code_of(spent), "BACKEND_UNAVAILABLE");
  // A deadline needs a positive send/receive time-out.
  CloudRequestOptions options = json_request_options();
  options.deadline = milliseconds(5000);
  options.timeout_ms = 0;
  auto no_timeout = device_token_request(endpoint_, "tok", "GET", "/machine-shipping/x", std::nullopt, options);
  EXPECT_EQ(code_of(no_timeout), "BACKEND_UNAVAILABLE");
  EXPECT_TRUE(requests().empty());

  // With enough budget the request goes through.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1/machine-shipping/x", 200, "{}")}));
  auto in_time = json_post_with_deadline(endpoint_, "tok", "/machine-shipping/x", std::nullopt, milliseconds(5000));
  EXPECT_TRUE(in_time) << code_of(in_time);
}

TEST_F(Engines, CapturedHeaderFollowsTheWinHttpBuffer) {
  struct Case {
    const char* name;
    std::optional<std::string> sent;  // none: header absent
    std::optional<std::string> captured;
  };
  const std::string digest(64, 'a');
  const Case cases[] = {
      {"digest", digest, digest},
      {"127 units", std::string(127, 'z'), std::string(127, 'z')},
      {"128 units", std::string(128, 'z'), std::nullopt},
      {"126 bytes and one character outside the BMP", std::string(125, 'z') + "\xF0\x9F\x98\x80",
       std::string(125, 'z') + "\xF0\x9F\x98\x80"},
      {"white space around",
       "\xE3\x80\x80"
       "abc"
       "\xE3\x80\x80",
       "abc"},
      {"blank", "\xE3\x80\x80", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = FakeReply::json("GET", "/api/v1/label", 200, "%PDF-1.7");
    if (c.sent) reply.headers.emplace_back("x-label-sha256", *c.sent);
    ASSERT_TRUE(cloud().set_replies({reply}));
    CloudRequestOptions options = json_request_options();
    options.captured_header = "X-Label-SHA256";
    auto response = device_token_request(endpoint_, "tok", "GET", "/label", std::nullopt, options);
    ASSERT_TRUE(response) << code_of(response);
    EXPECT_EQ(response->captured_header_value, c.captured);
  }
  // The JSON presets drop it.
  auto plain = json_request(endpoint_, "tok", "GET", "/label", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->captured_header_value.has_value());
}

TEST_F(Engines, RefusedArgumentsSendNothing) {
  struct Case {
    const char* name;
    std::string token;
    CloudRequestOptions options;
    std::string body;
  };
  auto with = [](auto change) {
    CloudRequestOptions options = json_request_options();
    change(options);
    return options;
  };
  const Case cases[] = {
      {"token of 8193 bytes", std::string(8193, 't'), json_request_options(), "{}"},
      {"blank token", " \t", json_request_options(), "{}"},
      {"token with a line feed", "tok\n", json_request_options(), "{}"},
      {"empty content type", "tok", with([](auto& o) { o.content_type = ""; }), ""},
      {"content type with a control", "tok", with([](auto& o) { o.content_type = "application/json\r"; }), "{}"},
      {"accept with a blank", "tok", with([](auto& o) { o.accept = "application/json, */*"; }), "{}"},
      {"empty accept", "tok", with([](auto& o) { o.accept = ""; }), "{}"},
      {"captured header with an underscore", "tok", with([](auto& o) { o.captured_header = "X_Label"; }), "{}"},
      {"empty captured header name", "tok", with([](auto& o) { o.captured_header = ""; }), "{}"},
      {"body over the request limit", "tok", with([](auto& o) { o.max_request_bytes = 1; }), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        device_token_request(endpoint_, c.token, "POST", "/machine-erp/heartbeat", body_bytes(c.body), c.options);
    EXPECT_EQ(code_of(response), "INVALID_SERVER_RESPONSE");
  }
  auto no_type = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/heartbeat", {}, "", 100);
  EXPECT_EQ(code_of(no_type), "INVALID_SERVER_RESPONSE");
  auto bad_type = machine_agent_request(endpoint_, "tok", "POST", "/machine-agent/heartbeat", {}, "a\x01", 100);
  EXPECT_EQ(code_of(bad_type), "INVALID_SERVER_RESPONSE");
  // A token that would split the header line is refused even where the engine does not check tokens.
  auto split = machine_agent_request(endpoint_, "tok\r\nX-Injected: 1", "POST", "/machine-agent/heartbeat", {},
                                     "application/json", 100);
  EXPECT_EQ(code_of(split), "INVALID_SERVER_RESPONSE");

  CloudEndpoint production = endpoint_;
  production.environment = "production";
  production.base_url = "http://127.0.0.1:" + std::to_string(cloud().port()) + "/api/v1";
  auto refused = json_request(production, "tok", "GET", kAuthPath, std::nullopt);
  EXPECT_EQ(code_of(refused), "INVALID_SERVER_RESPONSE");

  EXPECT_TRUE(requests().empty());
}

TEST_F(Engines, ProxyEnvironmentIsIgnored) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));
  // A proxy that does not exist: using it would fail the request.
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  auto response = json_request(endpoint_, "tok", "GET", kAuthPath, std::nullopt);
  for (const char* name : names) unsetenv(name);
  EXPECT_TRUE(response) << code_of(response);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Engines, BrokenExchangesAreBackendUnavailable) {
  FakeReply truncated = FakeReply::json("GET", "/api/v1/truncated", 200, std::string(1000, 'a'));
  truncated.truncate_after_bytes = 100;
  ASSERT_TRUE(cloud().set_replies({truncated}));
  auto cut = json_request(endpoint_, "tok", "GET", "/truncated", std::nullopt);
  EXPECT_EQ(code_of(cut), "BACKEND_UNAVAILABLE");

  // Nothing listens on port 9 of the loopback.
  CloudEndpoint closed = endpoint_;
  closed.base_url = "https://127.0.0.1:9/api/v1";
  auto refused = json_request(closed, "tok", "GET", kAuthPath, std::nullopt);
  EXPECT_EQ(code_of(refused), "BACKEND_UNAVAILABLE");
}

TEST_F(Engines, HeaderBlockIsZeroedAfterTheSendFailedOrNot) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", "/api/v1/zero", 200, "{}")}));
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "sent" : "send failed");
    const std::string url = reachable ? cloud().base_url() : "https://127.0.0.1:9/api/v1";
    detail::ExchangeRequest exchange;
    exchange.base = *validate_cloud_base_url(url, "test");
    exchange.method = "GET";
    exchange.object_name = "/api/v1/zero";
    exchange.extra_ca_file = cloud().ca_file();
    exchange.resolve_ms = 2000;
    exchange.connect_ms = 2000;
    exchange.io_ms = 2000;
    exchange.max_response_bytes = 100;
    ASSERT_TRUE(detail::append_header_line(exchange.header_block, "Authorization", "Bearer secret-token"));
    const std::size_t size = exchange.header_block.size();

    auto response = detail::perform_exchange(exchange);
    EXPECT_EQ(response.has_value(), reachable) << code_of(response);
    ASSERT_EQ(exchange.header_block.size(), size);
    const auto bytes = exchange.header_block.bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// ---- A slow cloud: the overall limit and the stop flag -----------------------------------------------------

// One engine call as a caller family makes it. `io_ms` is the send/receive time-out the call runs with.
struct FamilyCall {
  const char* name;
  std::function<CloudResult<CloudResponse>(const CloudEndpoint&, std::int32_t io_ms)> call;
};

std::vector<FamilyCall> family_calls() {
  return {
      {"device-token request",
       [](const CloudEndpoint& endpoint, std::int32_t io_ms) {
         CloudRequestOptions options = json_request_options();
         options.timeout_ms = io_ms;
         return device_token_request(endpoint, "tok", "GET", "/middleware-devices/authorization", std::nullopt,
                                     options);
       }},
      {"machine-agent request",
       [](const CloudEndpoint& endpoint, std::int32_t io_ms) {
         CloudEndpoint with_io = endpoint;
         with_io.timeouts.machine_agent_io_ms = io_ms;
         return machine_agent_request(with_io, "tok", "POST", "/machine-agent/heartbeat", body_bytes("{}"),
                                      "application/json", kMaxJsonReplyBytes);
       }},
      {"request under a 60 s deadline",
       [](const CloudEndpoint& endpoint, std::int32_t io_ms) {
         CloudEndpoint with_io = endpoint;
         with_io.timeouts.deadline_io_ms = io_ms;
         return json_post_with_deadline(with_io, "tok", "/machine-shipping/x", body_bytes("{}"), seconds(60));
       }},
  };
}

// Every request, whatever its method and path, gets this reply.
FakeReply any_request(FakeReply reply) {
  reply.method.clear();
  reply.path.clear();
  reply.path_prefix = "/api/v1/";
  return reply;
}

// A plain-HTTP fake cloud: no TLS handshake, so even short connect limits hold on a loaded machine.
class OverallLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = start_fake_cloud({.tls = FakeCloudTls::None}).release(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->reset());
  }
  inline static FakeCloud* cloud_ = nullptr;
};

TEST_F(OverallLimit, DrippingReplyEndsWithinTheSumOfTheTimeOuts) {
  // One byte every 10 ms: no header line takes near the 2 s send/receive time-out and no pause in the body
  // comes near it, but the ~5100-byte reply would take over 50 s. Without the overall limit of
  // 1 + 1 + 2 + 2 = 6 s the calls would succeed.
  FakeReply drip = any_request(FakeReply::json("", "", 200, std::string(5000, 'x')));
  drip.drip_ms = 10;
  CloudEndpoint endpoint = endpoint_for(*cloud_);
  endpoint.timeouts = CloudTimeouts{1000, 1000, 2000, 2000};

  for (const auto& family : family_calls()) {
    SCOPED_TRACE(family.name);
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->set_replies({drip}));
    const auto started = steady_clock::now();
    auto response = family.call(endpoint, 2000);
    EXPECT_EQ(code_of(response), "BACKEND_UNAVAILABLE");
    EXPECT_LT(steady_clock::now() - started, seconds(60));  // far less than the dripped reply needs
    auto log = cloud_->log();
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->requests.size(), 1u);
    // The client hung up in the middle of the reply.
    EXPECT_EQ(log->requests[0].response_state, "aborted");
    EXPECT_LT(log->requests[0].response_bytes_sent, 5000u);
  }
}

class StopFlag : public FakeCloudTest {};

TEST_F(StopFlag, SetDuringAHangingCallEndsItPromptly) {
  FakeReply hang = any_request(FakeReply::json("", "", 200, "{}"));
  hang.hang_after_headers = true;
  FakeReply silent = any_request(FakeReply::json("", "", 200, "{}"));
  silent.delay_ms = kNeverMs;
  // Every limit is 30 s or more (send/receive 60 s): only the stop flag can end these calls within 10 s.
  for (const auto& family : family_calls()) {
    for (const auto& [reply_name, reply] : {std::pair{"headers, then nothing", hang}, std::pair{"silent", silent}}) {
      SCOPED_TRACE(std::string(family.name) + ", " + reply_name);
      ASSERT_TRUE(cloud().reset());
      ASSERT_TRUE(cloud().set_replies({reply}));
      std::atomic<bool> stop{false};
      CloudEndpoint endpoint = endpoint_;
      endpoint.stop_requested = &stop;

      // Sets the flag once the fake cloud holds the request, so the call is surely in flight.
      steady_clock::time_point flagged{};
      std::thread stopper([&] {
        const auto give_up = steady_clock::now() + seconds(60);
        while (steady_clock::now() < give_up) {
          auto log = cloud().log(0);
          if (log && !log->requests.empty()) break;
          std::this_thread::sleep_for(milliseconds(20));
        }
        flagged = steady_clock::now();
        stop = true;
      });
      auto response = family.call(endpoint, 60000);
      const auto returned = steady_clock::now();
      stopper.join();

      EXPECT_EQ(code_of(response), "BACKEND_UNAVAILABLE");
      EXPECT_LT(returned - flagged, seconds(10));
      auto log = cloud().log(0);  // the silent peer never settles its record
      ASSERT_TRUE(log) << log.error();
      EXPECT_EQ(log->requests.size(), 1u);
    }
  }
}

TEST_F(StopFlag, AlreadySetConnectsToNothing) {
  ASSERT_TRUE(cloud().set_replies({any_request(FakeReply::json("", "", 200, "{}"))}));
  std::atomic<bool> stop{false};
  endpoint_.stop_requested = &stop;
  for (const auto& family : family_calls()) {
    SCOPED_TRACE(family.name);
    ASSERT_TRUE(cloud().clear_log());
    stop = false;
    auto running = family.call(endpoint_, 30000);
    EXPECT_TRUE(running) << code_of(running);
    EXPECT_EQ(requests().size(), 1u);

    ASSERT_TRUE(cloud().clear_log());
    stop = true;
    auto stopped = family.call(endpoint_, 30000);
    EXPECT_EQ(code_of(stopped), "BACKEND_UNAVAILABLE");
    auto log = cloud().log();
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(log->requests.empty());
    EXPECT_TRUE(log->tls_failures.empty());  // not even a handshake was begun
  }
}

// ---- Transport security --------------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  test_peers::FakeCloudOptions options;
  bool trust_fake_ca;
  bool accepted;
};

class TransportSecurity : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TransportSecurity, OnlyTls12WithAVerifiedCertificateIsAccepted) {
  const TlsCase& c = GetParam();
  auto cloud = start_fake_cloud(c.options);
  ASSERT_NE(cloud, nullptr);
  ASSERT_TRUE(cloud->set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));
  CloudEndpoint endpoint = endpoint_for(*cloud);
  if (!c.trust_fake_ca) endpoint.extra_ca_file.clear();

  auto response = json_request(endpoint, "tok", "GET", kAuthPath, std::nullopt);
  EXPECT_EQ(code_of(response), c.accepted ? "(success)" : "BACKEND_UNAVAILABLE");
  auto log = cloud->log();
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->requests.size(), c.accepted ? 1u : 0u);
  if (!c.accepted && c.options.tls != FakeCloudTls::None) {
    // The refusal happened in the handshake, not before the connection.
    EXPECT_FALSE(log->tls_failures.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TransportSecurity,
    ::testing::Values(
        TlsCase{"tls12_and_13", {FakeCloudTls::Default, test_peers::FakeCloudCertificate::CaSigned, 0}, true, true},
        TlsCase{"tls13_only", {FakeCloudTls::Tls13Only, test_peers::FakeCloudCertificate::CaSigned, 0}, true, false},
        TlsCase{"tls11_only", {FakeCloudTls::Tls11Only, test_peers::FakeCloudCertificate::CaSigned, 0}, true, false},
        TlsCase{"ca_not_trusted", {FakeCloudTls::Default, test_peers::FakeCloudCertificate::CaSigned, 0}, false, false},
        TlsCase{"self_signed", {FakeCloudTls::Default, test_peers::FakeCloudCertificate::SelfSigned, 0}, true, false},
        TlsCase{"plain_http_in_test", {FakeCloudTls::None, test_peers::FakeCloudCertificate::CaSigned, 0}, true, true}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// ---- The shared trust store -----------------------------------------------------------------------------

// An exchange to `cloud` that trusts the CA in `ca_file`, its parsed store kept in `stores`.
CloudResult<CloudResponse> get_through(const FakeCloud& cloud, const std::string& ca_file,
                                       detail::TrustStoreCache& stores) {
  detail::ExchangeRequest exchange;
  exchange.base = *validate_cloud_base_url(cloud.base_url(), "test");
  exchange.method = "GET";
  exchange.object_name = "/api/v1/middleware-devices/authorization";
  exchange.extra_ca_file = ca_file;
  exchange.trust_stores = &stores;
  exchange.resolve_ms = 30000;
  exchange.connect_ms = 30000;
  exchange.io_ms = 30000;
  exchange.max_response_bytes = 100;
  return detail::perform_exchange(exchange);
}

// Replaces the file at `to` with a copy of `from` as an installer does: written beside it, renamed over it.
void replace_file(const std::string& from, const std::filesystem::path& to) {
  const auto beside = to.string() + ".new";
  std::filesystem::copy_file(from, beside, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(beside, to);
}

// The store is parsed once and kept while its files stay as they were; a CA file replaced between two calls
// is read again, so the new CA is trusted and the one it replaced no longer is. The cache's clock runs a
// minute ahead, so each read counts as long settled and the kept store is used as a running service uses it.
TEST(TrustStore, KeptUntilTheCaFileChangesThenTheNewCaIsUsed) {
  auto first = start_fake_cloud();
  auto second = start_fake_cloud();
  ASSERT_TRUE(first && second);
  for (FakeCloud* cloud : {first.get(), second.get()}) {
    ASSERT_TRUE(cloud->set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));
  }
  auto folder = test_peers::TempFolder::make("brenvia-trust");
  ASSERT_TRUE(folder);
  const auto ca_file = folder->path() / "ca.pem";
  replace_file(first->ca_file(), ca_file);
  detail::TrustStoreCache stores([] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });

  EXPECT_EQ(code_of(get_through(*first, ca_file, stores)), "(success)");
  EXPECT_EQ(code_of(get_through(*first, ca_file, stores)), "(success)");
  EXPECT_EQ(code_of(get_through(*second, ca_file, stores)), "BACKEND_UNAVAILABLE");  // the wrong CA
  EXPECT_EQ(stores.loads(), 1u);

  replace_file(second->ca_file(), ca_file);
  EXPECT_EQ(code_of(get_through(*second, ca_file, stores)), "(success)");
  EXPECT_EQ(code_of(get_through(*first, ca_file, stores)), "BACKEND_UNAVAILABLE");
  EXPECT_EQ(stores.loads(), 2u);

  auto refused = first->log();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->requests.size(), 2u);
  EXPECT_EQ(refused->tls_failures.size(), 1u);  // refused in the handshake, by the certificate check
}

// A CA file that is gone or holds no certificate trusts nothing: no connection is made with a partial store,
// and nothing broken is kept.
TEST(TrustStore, UnreadableCaFileSendsNothing) {
  auto cloud = start_fake_cloud();
  ASSERT_TRUE(cloud);
  ASSERT_TRUE(cloud->set_replies({FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, "{}")}));
  auto folder = test_peers::TempFolder::make("brenvia-trust");
  ASSERT_TRUE(folder);
  const auto ca_file = folder->path() / "ca.pem";
  detail::TrustStoreCache stores([] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });

  EXPECT_EQ(code_of(get_through(*cloud, ca_file, stores)), "BACKEND_UNAVAILABLE");  // missing
  {
    std::ofstream out(ca_file);
    out << "not a certificate\n";
  }
  EXPECT_EQ(code_of(get_through(*cloud, ca_file, stores)), "BACKEND_UNAVAILABLE");
  auto log = cloud->log();
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->requests.empty());
  EXPECT_TRUE(log->tls_failures.empty());

  replace_file(cloud->ca_file(), ca_file);
  EXPECT_EQ(code_of(get_through(*cloud, ca_file, stores)), "(success)");
}

// ---- Checks without the network ------------------------------------------------------------------------

TEST(DeviceTokenChecks, FormsOfTheTokenCheck) {
  struct Case {
    std::string token;
    std::optional<std::string> plain;    // check_device_token: the trimmed token, none when refused
    std::optional<std::string> trimmed;  // check_trimmed_device_token
  };
  const Case cases[] = {
      {"tok", "tok", "tok"},
      {" tok\xE3\x80\x80", "tok", "tok"},
      {"tok\n", std::nullopt, "tok"},
      {"\ttok", std::nullopt, "tok"},
      {"to\x01k", std::nullopt, std::nullopt},
      {"to\xC2\x85k", std::nullopt, std::nullopt},  // U+0085 is a control inside the token
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {std::string(8192, 't'), std::string(8192, 't'), std::string(8192, 't')},
      {std::string(8193, 't'), std::nullopt, std::nullopt},
      {" " + std::string(8192, 't'), std::nullopt, std::string(8192, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20));
    auto plain = check_device_token(c.token);
    auto trimmed = check_trimmed_device_token(c.token);
    EXPECT_EQ(plain ? std::optional<std::string>(*plain) : std::nullopt, c.plain);
    EXPECT_EQ(trimmed ? std::optional<std::string>(*trimmed) : std::nullopt, c.trimmed);
    if (!plain) {
      EXPECT_EQ(plain.error(), cloud_error(AgentErrorCode::CONFIGURATION_MISSING));
    }
    if (!trimmed) {
      EXPECT_EQ(trimmed.error(), cloud_error(AgentErrorCode::CONFIGURATION_MISSING));
    }
  }
}

TEST(DeviceTokenChecks, MachineAgentTarget) {
  EXPECT_TRUE(check_machine_agent_target(" tok ", "/machine-agent/x"));
  EXPECT_EQ(*check_machine_agent_target(" tok ", "/machine-agent/x"), "tok");
  EXPECT_TRUE(check_machine_agent_target("tok", "/machine-agent/"));  // 15 bytes, the shortest
  for (const char* path : {"/machine-agent", "/machine-agents/x", "/machine-agent/x?y=1", "/machine-agent/x#y",
                           "/machine-agent/x\\y", "/external-database/x"}) {
    SCOPED_TRACE(path);
    auto checked = check_machine_agent_target("tok", path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), cloud_error(AgentErrorCode::CONFIGURATION_MISSING));
  }
  EXPECT_FALSE(check_machine_agent_target("tok\n", "/machine-agent/x"));
}

TEST(Deadlines, TimeLeftAndClamping) {
  const auto now = steady_clock::now();
  const RequestDeadline fresh{now, milliseconds(1000)};
  EXPECT_EQ(fresh.time_left_ms(now), 1000);
  EXPECT_EQ(fresh.time_left_ms(now + std::chrono::microseconds(400'500)), 599);  // rounded down
  EXPECT_EQ(fresh.time_left_ms(now + milliseconds(2000)), 0);
  // A start in the future counts as no time elapsed.
  EXPECT_EQ((RequestDeadline{now + milliseconds(500), milliseconds(100)}.time_left_ms(now)), 100);
  EXPECT_EQ((RequestDeadline{now, std::chrono::microseconds(1900)}.time_left_ms(now)), 1);

  const RequestDeadline roomy{steady_clock::now(), std::chrono::hours(1)};
  EXPECT_EQ(*clamp_to_deadline(roomy, 5000), 5000);
  EXPECT_FALSE(clamp_to_deadline(roomy, 0));
  EXPECT_FALSE(clamp_to_deadline(roomy, -1));
  const RequestDeadline tight{steady_clock::now(), milliseconds(50)};
  auto clamped = clamp_to_deadline(tight, 10000);
  ASSERT_TRUE(clamped);
  EXPECT_LE(*clamped, 50);
  const RequestDeadline spent{steady_clock::now() - milliseconds(10), milliseconds(5)};
  EXPECT_EQ(clamp_to_deadline(spent, 10000).error(), cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  EXPECT_EQ(check_deadline(spent).error(), cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  EXPECT_TRUE(check_deadline(roomy));
}

}  // namespace
}  // namespace brenvia::cloud
