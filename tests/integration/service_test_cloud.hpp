// What the integration tests of vornhost and vornrefit share about the cloud they talk to: the port the build's
// base URL names (the fake cloud must listen there), the API's paths and the cloud's device authorizations.
#pragma once

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/fake_cloud.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brenvia::integration {

// The port of the build's cloud base URL: vornhost talks to nothing else.
inline std::uint16_t cloud_port() {
  const auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  return base ? base->port : 0;
}

// The fake cloud on that port, over plain HTTP as the test build's base URL names it.
inline Result<std::unique_ptr<test_peers::FakeCloud>, std::string> start_cloud_on_build_port() {
  test_peers::FakeCloudOptions options;
  options.tls = test_peers::FakeCloudTls::None;
  options.port = cloud_port();
  return test_peers::FakeCloud::start(options);
}

inline const std::string kAuthorizationPath = "/api/v1/middleware-devices/authorization";
inline const std::string kAgent = "/api/v1/machine-agent";
inline const std::string kShipping = "/api/v1/machine-shipping";

// The cloud's answer for an enabled device with `capabilities`: JSON strings, comma-separated.
inline std::string authorization_body(const std::string& capabilities) {
  return R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
         R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
         R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
         R"("deviceName":"一号仓前台","capabilities":[)" +
         capabilities + R"(],"status":"NORMAL"}})";
}

// An enabled device with the shipping and ERP sync capabilities.
inline const std::string kAuthorizationBody = authorization_body(R"("SHIPPING_PRINT","ERP_SYNC")");
// A device that may print and nothing else, so that no ERP sync thread talks to the cloud meanwhile.
inline const std::string kShippingOnlyAuthorizationBody = authorization_body(R"("SHIPPING_PRINT")");

// The cloud of a device that is authorized (`authorization`) and idle: heartbeats every 2 s, no commands.
inline std::vector<test_peers::FakeReply> idle_device_replies(const std::string& authorization) {
  using cloud::testing::ok_envelope;
  return {
      test_peers::FakeReply::json("GET", kAuthorizationPath, 200, authorization),
      test_peers::FakeReply::json("POST", kAgent + "/heartbeat", 200,
                                  ok_envelope(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":2,)"
                                              R"("onlineWindowSeconds":30,"signals":[]})")),
      test_peers::FakeReply::json("POST", kAgent + "/commands/claim", 200,
                                  ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
  };
}

}  // namespace brenvia::integration
