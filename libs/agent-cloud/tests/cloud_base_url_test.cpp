#include <gtest/gtest.h>

#include <string>

#include "agent-cloud/cloud_endpoint.hpp"

#include "agent-core/build_config.hpp"

namespace brenvia::cloud {
namespace {

struct Accepted {
  std::string url;
  std::string environment;
  std::string host;
  std::uint16_t port;
  bool secure;
};

class BaseUrlAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(BaseUrlAccepted, GivesHostPortAndSecureFlag) {
  const Accepted& c = GetParam();
  const auto base = validate_cloud_base_url(c.url, c.environment);
  ASSERT_TRUE(base.has_value()) << c.url << " in " << c.environment;
  EXPECT_EQ(*base, (CloudBaseUrl{c.host, "/api/v1", c.port, c.secure})) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrlAccepted,
    ::testing::Values(
        Accepted{"https://cloud.brenvia.example/api/v1", "production", "cloud.brenvia.example", 443, true},
        Accepted{"https://cloud.brenvia.example/api/v1/", "production", "cloud.brenvia.example", 443, true},
        Accepted{"https://cloud.brenvia.example:8443/api/v1", "production", "cloud.brenvia.example", 8443, true},
        Accepted{"https://cloud.brenvia.example:443/api/v1", "production", "cloud.brenvia.example", 443, true},
        Accepted{"HTTPS://Cloud.Brenvia.EXAMPLE/api/v1", "production", "cloud.brenvia.example", 443, true},
        Accepted{"https://[::1]/api/v1", "production", "::1", 443, true},
        Accepted{"https://[0:0:0:0:0:0:0:1]:9443/api/v1", "test", "::1", 9443, true},
        Accepted{"https://[2001:DB8:0:0:1:0:0:1]/api/v1", "production", "2001:db8::1:0:0:1", 443, true},
        Accepted{"https://[::ffff:127.0.0.1]/api/v1", "production", "::ffff:7f00:1", 443, true},
        Accepted{"https://0x7f.1/api/v1", "production", "127.0.0.1", 443, true},
        Accepted{"https://2130706433/api/v1", "production", "127.0.0.1", 443, true},
        Accepted{"https://b\xC3\xBC"
                 "cher.example/api/v1",
                 "production", "xn--bcher-kva.example", 443, true},
        Accepted{"http://localhost:8080/api/v1", "development", "localhost", 8080, false},
        Accepted{"http://127.0.0.5/api/v1", "development", "127.0.0.5", 80, false},
        Accepted{"http://127.1:47801/api/v1", "development", "127.0.0.1", 47801, false},
        Accepted{"http://[::1]:8080/api/v1/", "development", "::1", 8080, false},
        Accepted{"http://10.0.0.5/api/v1", "test", "10.0.0.5", 80, false},
        Accepted{"http://cloud.brenvia.example:80/api/v1", "test", "cloud.brenvia.example", 80, false},
        // Punycode labels are checked as Unicode whatever their case; a plain domain only lowercased.
        Accepted{"https://XN--BCHER-KVA.Example/api/v1", "production", "xn--bcher-kva.example", 443, true},
        Accepted{"https://-Cloud--1..Example-/api/v1", "production", "-cloud--1..example-", 443, true}));

struct Refused {
  std::string url;
  std::string environment;
};

class BaseUrlRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(BaseUrlRefused, IsRefused) {
  const Refused& c = GetParam();
  EXPECT_FALSE(validate_cloud_base_url(c.url, c.environment).has_value()) << c.url << " in " << c.environment;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrlRefused,
    ::testing::Values(
        // environment
        Refused{"https://cloud.brenvia.example/api/v1", "Production"},
        Refused{"https://cloud.brenvia.example/api/v1", "staging"}, Refused{"https://cloud.brenvia.example/api/v1", ""},
        // characters
        Refused{"", "production"}, Refused{"https://cloud.brenvia.example/api/v1 ", "production"},
        Refused{"https://cloud.brenvia.example/api/v1\t", "production"},
        Refused{"https://cloud.brenvia.example/api/v1\xC2\xA0", "production"},      // U+00A0
        Refused{"https://cloud.brenvia.example/api/v1\xE3\x80\x80", "production"},  // U+3000
        Refused{"https://cloud.brenvia.example/api/v1\x7F", "production"},
        Refused{"https://cloud.brenvia.example/api/v1\xC2\x85", "production"},  // U+0085
        Refused{"https://cloud.brenvia.example/api/v1\xFF", "production"},      // not UTF-8
        Refused{"https://cloud.brenvia.example/api/v1?x=1", "production"},
        Refused{"https://cloud.brenvia.example/api/v1#top", "production"},
        Refused{"https://cloud%2Ebrenvia.example/api/v1", "production"},
        Refused{"https://user@cloud.brenvia.example/api/v1", "production"},
        Refused{"https://user:secret@cloud.brenvia.example/api/v1", "test"},
        Refused{"https:\\\\cloud.brenvia.example/api/v1", "production"},
        // not an absolute URL, no host, bad host or port
        Refused{"cloud.brenvia.example/api/v1", "production"}, Refused{"https:///api/v1", "production"},
        Refused{"https://:443/api/v1", "production"}, Refused{"https://[::1/api/v1", "production"},
        Refused{"https://256.0.0.1/api/v1", "production"}, Refused{"https://1.2.3.4.5/api/v1", "production"},
        Refused{"https://a<b.example/api/v1", "production"}, Refused{"https://xn--a.example/api/v1", "production"},
        Refused{"https://cloud.XN--A/api/v1", "production"},
        Refused{"https://cloud.brenvia.example:65536/api/v1", "production"},
        Refused{"https://cloud.brenvia.example:44a/api/v1", "production"},
        Refused{"https://cloud.brenvia.example:0/api/v1", "production"},
        // scheme
        Refused{"ftp://cloud.brenvia.example/api/v1", "production"},
        Refused{"ftp://cloud.brenvia.example/api/v1", "development"}, Refused{"ftp://127.0.0.1/api/v1", "test"},
        Refused{"wss://cloud.brenvia.example/api/v1", "test"}, Refused{"http://localhost:8080/api/v1", "production"},
        Refused{"http://10.0.0.5/api/v1", "development"}, Refused{"http://10.0.0.5/api/v1", "production"},
        Refused{"http://128.0.0.1/api/v1", "development"},
        // path, parsed and as written
        Refused{"https://cloud.brenvia.example", "production"}, Refused{"https://cloud.brenvia.example/", "production"},
        Refused{"https://cloud.brenvia.example/api/v1/x", "production"},
        Refused{"https://cloud.brenvia.example/API/v1", "production"},
        Refused{"https://cloud.brenvia.example/api/v1//", "production"},
        Refused{"https://cloud.brenvia.example/api/./v1", "production"},
        Refused{"https://cloud.brenvia.example/api/v2/../v1", "production"},
        Refused{"https://cloud.brenvia.example/api/v1/.", "production"},
        Refused{"https:cloud.brenvia.example/api/v1", "production"},
        Refused{"https:///cloud.brenvia.example/api/v1", "production"}));

TEST(BaseUrl, LengthLimitIs4096Bytes) {
  // Labels of 60 letters keep the host a plain domain whatever its length.
  auto url_of_length = [](std::size_t total) {
    const std::string head = "https://", tail = ".example/api/v1";
    std::string host;
    while (head.size() + host.size() + tail.size() < total) {
      host += (host.size() % 61 == 60) ? '.' : 'a';
    }
    return head + host + tail;
  };
  const std::string longest = url_of_length(4096);
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_TRUE(validate_cloud_base_url(longest, "production").has_value());
  const std::string too_long = url_of_length(4097);
  ASSERT_EQ(too_long.size(), 4097u);
  EXPECT_FALSE(validate_cloud_base_url(too_long, "production").has_value());
}

TEST(BaseUrl, ObjectNameIsBasePathFollowedByEndpointPath) {
  const auto base = validate_cloud_base_url("https://cloud.brenvia.example/api/v1/", "production");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(object_name(*base, "/middleware-devices/authorization"), "/api/v1/middleware-devices/authorization");
  EXPECT_EQ(object_name(*base, "/machine-shipping/shipments?page=1&pageSize=20"),
            "/api/v1/machine-shipping/shipments?page=1&pageSize=20");
}

TEST(BaseUrl, TheBuildsOwnBaseUrlPassesInItsEnvironment) {
  const CloudEndpoint& endpoint = default_cloud_endpoint();
  EXPECT_EQ(endpoint.base_url, build::kApiBaseUrl);
  EXPECT_EQ(endpoint.environment, build::kEnvironment);
  EXPECT_TRUE(validate_cloud_base_url(endpoint.base_url, endpoint.environment).has_value()) << endpoint.base_url;
}

}  // namespace
}  // namespace brenvia::cloud
