// Shared by the machine-agent endpoint tests: scripting one reply, the envelope, and the checks that a
// request was or was not sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud_test_support.hpp"

namespace brenvia::cloud::testing {

inline std::string ok_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
}

inline bool has_header(const test_peers::RecordedRequest& request, const std::string& line) {
  return std::find(request.header_lines.begin(), request.header_lines.end(), line) != request.header_lines.end();
}

// One scripted reply and the code it must give ("(success)" for none).
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  const char* code;
};

class MachineAgentTest : public FakeCloudTest {
 protected:
  // Answers every POST to `path` ("/machine-agent/...") with this reply.
  void reply(const std::string& path, int status, const std::string& body) {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json("POST", "/api/v1" + path, status, body)}));
  }
  // The one request the fake cloud received.
  test_peers::RecordedRequest only_request() {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? test_peers::RecordedRequest{} : all.front();
  }
  void expect_nothing_sent() { EXPECT_TRUE(requests().empty()) << "a refused call reached the cloud"; }
};

}  // namespace brenvia::cloud::testing
