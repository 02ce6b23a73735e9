// What the integration tests of vornhost share about the cloud it talks to: the port the build's base URL names
// (the fake cloud must listen there) and an accepted device authorization.
#pragma once

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "peers/fake_cloud.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace brenvia::integration {

// The port of the build's cloud base URL: vornhost talks to nothing else.
inline std::uint16_t cloud_port() {
  const auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  return base ? base->port : 0;
}

inline const std::string kAuthorizationPath = "/api/v1/middleware-devices/authorization";

// The cloud's answer for an enabled device with the shipping and ERP sync capabilities.
inline const std::string kAuthorizationBody =
    R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
    R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
    R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
    R"("deviceName":"一号仓前台","capabilities":["SHIPPING_PRINT","ERP_SYNC"],"status":"NORMAL"}})";

// The cloud of a device that is authorized (`authorization_body`) and idle: heartbeats every 2 s, no commands.
inline std::vector<test_peers::FakeReply> idle_device_replies(const std::string& authorization_body) {
  const std::string agent = "/api/v1/machine-agent";
  auto ok = [](const std::string& data) { return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}"; };
  return {
      test_peers::FakeReply::json("GET", kAuthorizationPath, 200, authorization_body),
      test_peers::FakeReply::json("POST", agent + "/heartbeat", 200,
                                  ok(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":2,)"
                                     R"("onlineWindowSeconds":30,"signals":[]})")),
      test_peers::FakeReply::json("POST", agent + "/commands/claim", 200,
                                  ok(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
  };
}

}  // namespace brenvia::integration
