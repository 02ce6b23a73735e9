// Shared by the machine-agent endpoint tests: reply cases and the checks that a request was or was not sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/cloud_test_support.hpp"

namespace brenvia::cloud::testing {

// One scripted reply and the code it must give ("(success)" for none).
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  const char* code;
};

class MachineAgentTest : public FakeCloudTest {
 protected:
  // The one request the fake cloud received.
  test_peers::RecordedRequest only_request() {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? test_peers::RecordedRequest{} : all.front();
  }
  void expect_nothing_sent() { EXPECT_TRUE(requests().empty()) << "a refused call reached the cloud"; }
};

}  // namespace brenvia::cloud::testing
