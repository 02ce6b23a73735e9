// Device authorization records for tests: one good record, the same record as the cloud writes it (to vary
// one member at a time), its envelope, and an authorizer that answers whatever the test scripts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-cloud/device_authorization.hpp"

namespace brenvia::test_peers {

// Every member set, two capabilities, status NORMAL.
inline cloud::MiddlewareDeviceAuthorizationV1 authorization_record() {
  cloud::MiddlewareDeviceAuthorizationV1 record;
  record.organization_unique_id = "org-1";
  record.organization_name = "示例医药";
  record.external_database_source_unique_id = "erp-1";
  record.bound_user_unique_id = "user-1";
  record.bound_user_account = "warehouse";
  record.bound_user_role = "ADMIN";
  record.device_unique_id = "device-1";
  record.client_id = "client-1";
  record.device_name = "前台电脑";
  record.capabilities = {cloud::DeviceCapabilityV1::SHIPPING_PRINT, cloud::DeviceCapabilityV1::ERP_SYNC};
  record.status = cloud::DeviceAuthorizationStatus::NORMAL;
  return record;
}

// authorization_record() as the cloud writes it, with `key` set to `value` (a JSON text): left out when
// `value` is empty, added at the end when the record has no such key. An empty key gives the record itself.
inline std::string authorization_record_json(std::string_view key = {}, std::string_view value = {}) {
  static const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"organizationUniqueId", R"("org-1")"},
      {"organizationName", R"("示例医药")"},
      {"externalDatabaseSourceUniqueId", R"("erp-1")"},
      {"boundUserUniqueId", R"("user-1")"},
      {"boundUserAccount", R"("warehouse")"},
      {"boundUserRole", R"("ADMIN")"},
      {"deviceUniqueId", R"("device-1")"},
      {"clientId", R"("client-1")"},
      {"deviceName", R"("前台电脑")"},
      {"capabilities", R"(["SHIPPING_PRINT","ERP_SYNC"])"},
      {"status", R"("NORMAL")"},
  };
  std::string text = "{";
  auto add = [&text](std::string_view name, std::string_view json) {
    if (text.size() > 1) text += ",";
    text.append("\"").append(name).append("\":").append(json);
  };
  bool found = false;
  for (const auto& [name, json] : members) {
    if (name != key) {
      add(name, json);
      continue;
    }
    found = true;
    if (!value.empty()) add(name, value);
  }
  if (!found && !key.empty()) add(key, value);
  return text + "}";
}

// What a successful fetch hands over.
inline cloud::DeviceAuthorizationResponse authorization_envelope(cloud::MiddlewareDeviceAuthorizationV1 record) {
  return cloud::DeviceAuthorizationResponse{true, 200, "ok", std::move(record)};
}

// Answers every fetch with the scripted result and remembers the tokens it was given.
class ScriptedAuthorizer : public cloud::DeviceAuthorizer {
 public:
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> fetch_device_authorization(
      std::string_view token) const override {
    tokens.emplace_back(token);
    return answer;
  }
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> answer = authorization_envelope(authorization_record());
  mutable std::vector<std::string> tokens;
};

}  // namespace brenvia::test_peers
