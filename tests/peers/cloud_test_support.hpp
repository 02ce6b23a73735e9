// Shared by the tests that talk to the fake cloud.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "peers/fake_cloud.hpp"

namespace brenvia::cloud::testing {

using test_peers::FakeCloud;
using test_peers::FakeCloudOptions;
using test_peers::FakeCloudTls;
using test_peers::FakeReply;

inline std::unique_ptr<FakeCloud> start_fake_cloud(const FakeCloudOptions& options = {}) {
  auto cloud = FakeCloud::start(options);
  if (!cloud) {
    ADD_FAILURE() << "fake cloud: " << cloud.error();
    return nullptr;
  }
  return std::move(*cloud);
}

// Time-outs far above anything a busy machine makes of a loopback exchange (a TLS handshake under
// sanitizers included), so that only tests about a time-out ever see one; those shorten the limit they test
// and use a peer that never answers.
inline constexpr CloudTimeouts kGenerousTimeouts{30000, 30000, 30000, 30000};

// An endpoint on the fake cloud, with its CA trusted and generous time-outs.
inline CloudEndpoint endpoint_for(const FakeCloud& cloud) {
  CloudEndpoint endpoint;
  endpoint.base_url = cloud.base_url();
  endpoint.environment = "test";
  endpoint.extra_ca_file = cloud.ca_file();
  endpoint.timeouts = kGenerousTimeouts;
  return endpoint;
}

// A 2xx reply body: the envelope reporting success around `data`.
inline std::string ok_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
}

// True when the request carried exactly this header line ("Name: value").
inline bool has_header(const test_peers::RecordedRequest& request, const std::string& line) {
  return std::find(request.header_lines.begin(), request.header_lines.end(), line) != request.header_lines.end();
}

// The error code, or a marker text when there was no error, for readable expectations.
template <class R>
std::string code_of(const R& result) {
  if (result.has_value()) return "(success)";
  return std::string(agent_error_code_text(result.error().code));
}

// A suite that shares one HTTPS fake cloud; every test starts with no replies and no records.
class FakeCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = start_fake_cloud().release(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->reset());
    endpoint_ = endpoint_for(*cloud_);
  }

  // Answers every POST to `path` (below "/api/v1") with this reply.
  void reply(const std::string& path, int status, const std::string& body) {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1" + path, status, body)}));
  }

  static FakeCloud& cloud() { return *cloud_; }
  static std::vector<test_peers::RecordedRequest> requests() {
    auto log = cloud_->log();
    EXPECT_TRUE(log) << log.error();
    return log ? log->requests : std::vector<test_peers::RecordedRequest>{};
  }

  inline static FakeCloud* cloud_ = nullptr;
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud::testing
