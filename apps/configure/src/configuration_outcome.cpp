#include "configuration_outcome.hpp"

#include "agent-core/unicode.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/configuration_pipe_client.hpp"

#include <utility>

namespace brenvia::configure {
namespace {

struct ErrorText {
  std::string_view code;
  std::string_view text;
};

// LOCAL_CONFIGURATION_FAILED is also the answer when another configuration runs or the stored user record
// cannot be read, before any cloud call: its text must not say that the token passed verification.
constexpr ErrorText kErrorTexts[] = {
    {"BACKEND_UNAVAILABLE", "暂时无法连接授权服务器。原有本机配置未修改。"},
    {"CONFIGURATION_MISSING", "授权码为空或格式无效，原有配置未更改。"},
    {"AUTHORIZATION_REJECTED", "授权码未通过验证，或设备暂不可用。原有配置未更改。"},
    {"INVALID_SERVER_RESPONSE", "服务器授权响应无效。原有本机配置未修改。"},
    {"LOCAL_CONFIGURATION_FAILED", "本机配置未能完成，原有配置未更改，请稍后重试。"},
};
constexpr std::string_view kOtherErrorText = "授权配置未完成，请重试；原有配置未更改。";

std::string_view text_for_error_code(std::string_view code) {
  for (const auto& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return kOtherErrorText;
}

}  // namespace

ConfigurationExchange service_configuration_exchange() {
  return [](const windows::DeviceConfigurationRequestV1& request) {
    auto services = platform::system_service_manager();
    return windows::exchange_device_configuration(request, *services,
                                                  windows::default_configuration_client_options());
  };
}

ConfigurationOutcome describe_configuration_result(SecretBuffer token, const ConfigurationExchange& exchange) {
  if (!is_valid_utf8(token.view())) return {"Token 输入编码无效，未修改原有配置。", true};

  // The token is written straight into the request's own text, sized once: moving a short string would leave
  // its bytes behind in the moved-from one, and growing would leave them in the block given back.
  windows::DeviceConfigurationRequestV1 request;
  request.protocolVersion = windows::kConfigurationProtocolVersion;
  request.accessToken.reserve(token.size());
  request.accessToken.append(token.view());
  token.clear();
  auto result = exchange(request);  // the request wipes its token when it goes away

  if (!result) return {result.error().message.value_or("") + std::string(kUnchangedTail), true};
  const auto& response = *result;
  if (response.protocolVersion == windows::kConfigurationProtocolVersion && response.success) {
    return {"授权成功，已保存。\r\n机构：" + response.organizationName.value_or("未知") +
                "\r\n设备：" + response.deviceName.value_or("未知"),
            false};
  }
  return {std::string(text_for_error_code(response.errorCode.value_or("INVALID_SERVER_RESPONSE"))), true};
}

}  // namespace brenvia::configure
