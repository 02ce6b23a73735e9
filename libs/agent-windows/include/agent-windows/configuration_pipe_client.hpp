// Vornsetup's way to the service: one device token handed to the running service over the
// configuration pipe, and the service's verdict brought back. The service is started first when
// it is stopped; the process at the other end of the pipe must be the service's main process
// before a byte is written.
//
// Linux stand-ins: the service control manager is a platform::ServiceManager (its start wait is
// polled the same way); the pipe is the configuration socket, whose connect is retried while it
// is missing or refused (Win32 2), not permitted (5) or its queue is full (231). WaitNamedPipeW has
// no counterpart (a connect to a socket does not wait for a free instance), and the paused states
// do not exist under systemd. The frame write and read have no deadline of their own: the service
// bounds its side and closes the connection.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvia::windows {

struct ConfigurationClientOptions {
  std::string service_name;
  std::filesystem::path socket_path;
  // The wait for the service to run, polled every start_poll; then the wait for the socket,
  // retried every connect_poll.
  std::chrono::milliseconds start_wait{60000};
  std::chrono::milliseconds start_poll{250};
  std::chrono::milliseconds connect_wait{60000};
  std::chrono::milliseconds connect_poll{100};
};

// This build's service and configuration socket with the specified waits; the socket path is
// empty when the run folder cannot be named (the connect then fails with its own text).
ConfigurationClientOptions default_configuration_client_options();

// The failure texts (each a message of the AgentError the exchange returns).
inline constexpr std::string_view kServiceNotInstalledText = "Vornhost 尚未安装；请先运行安装程序。";
inline constexpr std::string_view kServiceOpenFailedAction = "无法启动 Vornhost（Win32 ";
inline constexpr std::string_view kServiceStatusFailedAction = "读取 Vornhost 状态失败（Win32 ";
inline constexpr std::string_view kServiceStartFailedAction = "启动 Vornhost 失败（Win32 ";
inline constexpr std::string_view kServiceStartTimeoutText = "等待 Vornhost 启动超时。";
inline constexpr std::string_view kPipeConnectFailedAction = "连接 Vornhost 失败（Win32 ";
inline constexpr std::string_view kPipeUnavailableAction = "Vornhost 配置通道不可用（Win32 ";
inline constexpr std::string_view kPipeNotServiceText = "本机配置通道不是已安装的 Vornhost；Token 未发送。";
inline constexpr std::string_view kRequestEncodeFailedText = "配置请求编码失败。";
inline constexpr std::string_view kRequestTooLargeText = "Token 请求超过本机配置通道大小限制。";
inline constexpr std::string_view kResponseInvalidText = "Vornhost 返回的配置响应格式无效。";

// Blocking; never on a UI thread. The caller keeps the request and wipes its token. A reply that
// reads as a DeviceConfigurationResponseV1 is returned whatever it says; every failure is an
// AgentError whose message is the text to show (codes: CONFIGURATION_MISSING when the service is
// not installed, INVALID_SERVER_RESPONSE for a reply that does not read, LOCAL_CONFIGURATION_FAILED
// otherwise). The serialized request and the reply body are wiped on every path.
Result<DeviceConfigurationResponseV1, AgentError> exchange_device_configuration(
    const DeviceConfigurationRequestV1& request, platform::ServiceManager& services,
    const ConfigurationClientOptions& options);

}  // namespace brenvia::windows
