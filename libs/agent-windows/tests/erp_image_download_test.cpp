// The image download against real servers on loopback: a fake cloud serving plain HTTP and one serving
// HTTPS with a CA made at test time, both scripted as image servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent-windows/erp_image_download.hpp"
#include "peers/fake_cloud.hpp"

namespace brenvia::windows {
namespace {

using test_peers::FakeCloud;
using test_peers::FakeCloudOptions;
using test_peers::FakeCloudTls;
using test_peers::FakeReply;
using test_peers::RecordedRequest;
using Kind = ErpImageDownloadFailure;

std::unique_ptr<FakeCloud> start_server(FakeCloudTls tls) {
  FakeCloudOptions options;
  options.tls = tls;
  auto server = FakeCloud::start(options);
  if (!server) {
    ADD_FAILURE() << "image server: " << server.error();
    return nullptr;
  }
  return std::move(*server);
}

FakeReply image(std::string path, std::string body, int status = 200) {
  FakeReply reply;
  reply.method = "GET";
  reply.path = std::move(path);
  reply.status = status;
  reply.headers = {{"Content-Type", "image/png"}};
  reply.body = std::move(body);
  return reply;
}

FakeReply redirect(std::string path, std::string location, int status = 302) {
  FakeReply reply;
  reply.method = "GET";
  reply.path = std::move(path);
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

bool has_header(const RecordedRequest& request, std::string_view prefix) {
  return std::any_of(request.header_lines.begin(), request.header_lines.end(), [&](const std::string& line) {
    return line.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), line.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

class ImageDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_ = start_server(FakeCloudTls::None).release();
    https_ = start_server(FakeCloudTls::Default).release();
  }
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    http_ = https_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(http_, nullptr);
    ASSERT_NE(https_, nullptr);
    ASSERT_TRUE(http_->reset());
    ASSERT_TRUE(https_->reset());
  }

  static std::string http_origin() { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  static std::string https_origin() { return "https://127.0.0.1:" + std::to_string(https_->port()); }

  // Trusts the HTTPS server's CA, with the production time-outs.
  HttpErpImageDownloader trusting() const {
    ErpImageDownloadSettings settings;
    settings.extra_ca_file = https_->ca_file();
    return HttpErpImageDownloader(settings);
  }

  static std::vector<RecordedRequest> requests(FakeCloud& server) {
    auto log = server.log();
    EXPECT_TRUE(log) << log.error();
    return log ? log->requests : std::vector<RecordedRequest>{};
  }

  inline static FakeCloud* http_ = nullptr;
  inline static FakeCloud* https_ = nullptr;
};

std::string bytes_text(const ErpImageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ImageAddress, CheckedAndNormalisedBeforeAnyConnection) {
  const std::string cjk2048 = "http://h/" + [] {
    std::string text;
    for (int i = 0; i < 2048 - 9; ++i) text += "图";
    return text;
  }();
  struct Case {
    std::string address;
    std::string normalized;  // empty: InvalidUrl
  };
  const std::vector<Case> cases = {
      {"http://h/a.png", "http://h/a.png"},
      {"  HTTPS://H/a.png \n", "HTTPS://H/a.png"},
      {"Http://h", "Http://h"},
      {"http://h/图 a\\b%20c?x=1 2", "http://h/%E5%9B%BE%20a/b%20c?x=1%202"},
      {"ftp://h/a.png", ""},
      {"http:/h/a.png", ""},
      {"h/a.png", ""},
      {"https:/", ""},
      {"http://h/a\tb", ""},
      {"http://h/a\nb", ""},
      {"http://h/a\u0085b", ""},
      {"file:///etc/passwd", ""},
      {cjk2048 + "图", ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.address.substr(0, 40));
    auto result = check_erp_image_address(each.address);
    if (each.normalized.empty()) {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), (ErpImageDownloadError{Kind::InvalidUrl, 0}));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, each.normalized);
    }
  }
  // 2048 characters pass although they take 6,150 bytes; each byte of a character is written as %XX.
  auto longest = check_erp_image_address(cjk2048);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 9 + (2048 - 9) * 9u);
}

TEST_F(ImageDownload, RequestsTheNormalisedPathWithTheAgentsUserAgentOnly) {
  ASSERT_TRUE(http_->set_replies({image("/img/%E5%9B%BE%20a/b%41.png?size=1%202", kPng), image("/", "root")}));
  const auto downloader = trusting();

  auto body = downloader.download_erp_image(" " + http_origin() + "/img/图 a\\b%41.png?size=1 2 ", kErpImageSizeLimit);
  ASSERT_TRUE(body) << static_cast<int>(body.error().kind);
  EXPECT_EQ(bytes_text(*body), kPng);

  // User information is dropped: neither in the request nor as Basic authentication.
  body = downloader.download_erp_image("http://reader:secret@127.0.0.1:" + std::to_string(http_->port()),
                                       kErpImageSizeLimit);
  ASSERT_TRUE(body);
  EXPECT_EQ(bytes_text(*body), "root");

  const auto sent = requests(*http_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request_line, "GET /img/%E5%9B%BE%20a/b%41.png?size=1%202 HTTP/1.1");
  EXPECT_EQ(sent[1].request_line, "GET / HTTP/1.1");
  for (const auto& request : sent) {
    EXPECT_TRUE(has_header(request, "User-Agent: BrenviaAgent/0.1.20"));
    EXPECT_FALSE(has_header(request, "Authorization:"));
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(ImageDownload, HttpsInCapitalsIsVerifiedAgainstTheTrustedCa) {
  ASSERT_TRUE(https_->set_replies({image("/img/a.png", kPng)}));
  const std::string address = "HTTPS://127.0.0.1:" + std::to_string(https_->port()) + "/img/a.png";

  auto body = trusting().download_erp_image(address, kErpImageSizeLimit);
  ASSERT_TRUE(body) << static_cast<int>(body.error().kind);
  EXPECT_EQ(bytes_text(*body), kPng);
  const auto sent = requests(*https_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].tls_version.has_value());

  // Without the test CA the server's certificate is not trusted: nothing is requested.
  ASSERT_TRUE(https_->clear_log());
  auto untrusted = HttpErpImageDownloader(ErpImageDownloadSettings{}).download_erp_image(address, kErpImageSizeLimit);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), (ErpImageDownloadError{Kind::ServerUnreachable, 0}));
  EXPECT_TRUE(requests(*https_).empty());
}

TEST_F(ImageDownload, AnyStatusButTwoHundredIsNotFound) {
  ASSERT_TRUE(http_->set_replies({image("/404", "gone", 404), image("/500", "broken", 500), image("/empty", ""),
                                  image("/304", "", 304)}));
  const auto downloader = trusting();
  auto status_of = [&](const std::string& path) -> std::string {
    auto body = downloader.download_erp_image(http_origin() + path, kErpImageSizeLimit);
    if (body) return "200:" + std::to_string(body->size());
    return std::to_string(static_cast<int>(body.error().kind)) + ":" + std::to_string(body.error().http_status);
  };
  const std::string not_found = std::to_string(static_cast<int>(Kind::NotFound));
  EXPECT_EQ(status_of("/404"), not_found + ":404");
  EXPECT_EQ(status_of("/500"), not_found + ":500");
  EXPECT_EQ(status_of("/304"), not_found + ":304");
  EXPECT_EQ(status_of("/empty"), "200:0");
}

TEST_F(ImageDownload, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  ASSERT_TRUE(http_->set_replies({
      redirect("/up", https_origin() + "/img/a.png"),
      redirect("/relative/start", "../img/b.png", 301),
      image("/img/b.png", "bee"),
      redirect("/with-user", "http://user:pw@127.0.0.1:" + std::to_string(http_->port()) + "/img/b.png", 307),
      image("/plain.png", "plain"),
  }));
  ASSERT_TRUE(https_->set_replies({image("/img/a.png", kPng), redirect("/down", http_origin() + "/plain.png", 308)}));
  const auto downloader = trusting();

  auto up = downloader.download_erp_image(http_origin() + "/up", kErpImageSizeLimit);
  ASSERT_TRUE(up);
  EXPECT_EQ(bytes_text(*up), kPng);
  auto relative = downloader.download_erp_image(http_origin() + "/relative/start", kErpImageSizeLimit);
  ASSERT_TRUE(relative);
  EXPECT_EQ(bytes_text(*relative), "bee");
  auto with_user = downloader.download_erp_image(http_origin() + "/with-user", kErpImageSizeLimit);
  ASSERT_TRUE(with_user);

  auto down = downloader.download_erp_image(https_origin() + "/down", kErpImageSizeLimit);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), (ErpImageDownloadError{Kind::NotFound, 308}));

  std::vector<std::string> http_lines;
  for (const auto& request : requests(*http_)) {
    http_lines.push_back(request.request_line);
    EXPECT_FALSE(has_header(request, "Authorization:"));
  }
  EXPECT_EQ(http_lines, (std::vector<std::string>{"GET /up HTTP/1.1", "GET /relative/start HTTP/1.1",
                                                  "GET /img/b.png HTTP/1.1", "GET /with-user HTTP/1.1",
                                                  "GET /img/b.png HTTP/1.1"}));
}

TEST_F(ImageDownload, AtMostTenRedirectsAreFollowed) {
  std::vector<FakeReply> replies;
  for (int hop = 0; hop < 11; ++hop) replies.push_back(redirect("/hop" + std::to_string(hop), "/hop" + std::to_string(hop + 1)));
  replies.push_back(image("/hop10", "ten"));
  const auto downloader = trusting();

  // Ten redirects reach the image.
  std::vector<FakeReply> ten(replies.begin(), replies.begin() + 10);
  ten.push_back(image("/hop10", "ten"));
  ASSERT_TRUE(http_->set_replies(ten));
  auto reached = downloader.download_erp_image(http_origin() + "/hop0", kErpImageSizeLimit);
  ASSERT_TRUE(reached);
  EXPECT_EQ(bytes_text(*reached), "ten");

  // An eleventh is the answer.
  ASSERT_TRUE(http_->reset());
  replies.pop_back();
  ASSERT_TRUE(http_->set_replies(replies));
  auto too_many = downloader.download_erp_image(http_origin() + "/hop0", kErpImageSizeLimit);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), (ErpImageDownloadError{Kind::NotFound, 302}));
  EXPECT_EQ(requests(*http_).size(), 11u);
}

TEST_F(ImageDownload, TheLimitHoldsWithAndWithoutAnnouncedLength) {
  auto filled = [](std::string path, std::uint64_t count, bool announced) {
    FakeReply reply = image(std::move(path), "");
    reply.body_fill = std::pair<char, std::uint64_t>('x', count);
    reply.chunked = !announced;
    return reply;
  };
  ASSERT_TRUE(http_->set_replies({filled("/limit", kErpImageSizeLimit, true),
                                  filled("/over", kErpImageSizeLimit + 1, true),
                                  filled("/limit-chunked", kErpImageSizeLimit, false),
                                  filled("/over-chunked", kErpImageSizeLimit + 1, false)}));
  const auto downloader = trusting();
  for (const std::string suffix : {"", "-chunked"}) {
    SCOPED_TRACE(suffix);
    auto limit = downloader.download_erp_image(http_origin() + "/limit" + suffix, kErpImageSizeLimit);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->size(), kErpImageSizeLimit);
    auto over = downloader.download_erp_image(http_origin() + "/over" + suffix, kErpImageSizeLimit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (ErpImageDownloadError{Kind::TooLarge, 0}));
  }
  // A small limit is the caller's to choose.
  auto small = downloader.download_erp_image(http_origin() + "/limit", 1000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, Kind::TooLarge);
}

TEST_F(ImageDownload, UnreachableServersAndAddressesWithoutHost) {
  const auto downloader = trusting();
  std::uint16_t closed_port = 0;
  {
    auto gone = start_server(FakeCloudTls::None);
    ASSERT_NE(gone, nullptr);
    closed_port = gone->port();
  }
  auto refused = downloader.download_erp_image("http://127.0.0.1:" + std::to_string(closed_port) + "/a.png",
                                               kErpImageSizeLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ErpImageDownloadError{Kind::ServerUnreachable, 0}));

  auto unresolved = downloader.download_erp_image("http://no-such-host.invalid/a.png", kErpImageSizeLimit);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, Kind::ServerUnreachable);

  for (const std::string address : {"http://", "http:///a.png", "https://:443/a.png"}) {
    auto result = downloader.download_erp_image(address, kErpImageSizeLimit);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().kind, Kind::InvalidUrl) << address;
  }
}

TEST_F(ImageDownload, SilentServersRunIntoTheStallTimeOut) {
  FakeReply silent = image("/silent", kPng);
  silent.delay_ms = 120'000;
  FakeReply stalled = image("/stalled", kPng);
  stalled.hang_after_headers = true;
  ASSERT_TRUE(http_->set_replies({silent, stalled}));
  ErpImageDownloadSettings settings;
  settings.stall_timeout = std::chrono::seconds(1);
  const HttpErpImageDownloader downloader(settings);

  // No answer head: the request could not be answered.
  auto no_head = downloader.download_erp_image(http_origin() + "/silent", kErpImageSizeLimit);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, Kind::ServerUnreachable);
  // A 200 whose body never comes: the body could not be read.
  auto no_body = downloader.download_erp_image(http_origin() + "/stalled", kErpImageSizeLimit);
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().kind, Kind::DownloadFailed);
}

}  // namespace
}  // namespace brenvia::windows
