/*
 * Implements ServiceControlOperations on top of the platform's ServiceManager. open_service_handle
 * first checks that the service is registered. For requests that include a changing right, it also
 * checks change access, then hands out an OpenServiceHandle. That handle forwards start-type
 * queries, state queries and start-type changes to the manager, using the service name. Every
 * failure becomes LOCAL_CONFIGURATION_FAILED, with a text that carries the platform error number.
 * ensure_service_start_type combines these calls to make the service start automatically.
 */
#include "host/service_control.hpp"

#include "agent-platform/platform_error.hpp"

namespace brenvia::service {
namespace {

using platform::win32_failure_text;

// The rights that change or run the service; querying needs none here.
constexpr std::uint32_t kChangingAccess = 0x0002 /* CHANGE_CONFIG */ | 0x0010 /* START */ | 0x0020 /* STOP */;

// All control failures share one code, so callers can tell them apart only by the message.
AgentError control_failure(std::string text) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text));
}

AgentError open_failure(const platform::PlatformError& error) {
  return control_failure(win32_failure_text("打开 Vornhost 失败（Win32 ", error) + "请确认当前管理员账号有权修改服务。");
}

class OpenServiceHandle final : public windows::OpenService {
 public:
  OpenServiceHandle(platform::ServiceManager& manager, std::string name) : manager_(manager), name_(std::move(name)) {}

  Result<std::uint32_t, AgentError> query_service_start_type() override {
    auto type = manager_.start_type(name_);
    if (!type) return fail(control_failure(win32_failure_text("读取 Vornhost 启动类型失败（Win32 ", type.error())));
    return static_cast<std::uint32_t>(*type);
  }

  Result<std::uint32_t, AgentError> query_service_state() override {
    auto status = manager_.status(name_);
    if (!status) {
      return fail(control_failure(win32_failure_text("读取 Vornhost 运行状态失败（Win32 ", status.error())));
    }
    return static_cast<std::uint32_t>(status->state);
  }

  Result<void, AgentError> change_service_start_type(std::uint32_t start_type) override {
    // Values outside 2..4 are refused before the manager is called and are reported as an
    // invalid-parameter failure; the cast below relies on this range.
    if (start_type < 2 || start_type > 4) {
      return fail(
          control_failure(win32_failure_text("修改 Vornhost 启动类型失败（Win32 ", platform::win32::kInvalidParameter)));
    }
    auto changed = manager_.set_start_type(name_, static_cast<platform::ServiceStartType>(start_type));
    if (!changed) {
      return fail(control_failure(win32_failure_text("修改 Vornhost 启动类型失败（Win32 ", changed.error())));
    }
    return {};
  }

 private:
  platform::ServiceManager& manager_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<windows::OpenService>, AgentError> ServiceControlOperations::open_service_handle(
    std::uint32_t desired_access) {
  // A failed lookup is an error, but an unregistered service is a success carrying a null handle,
  // which callers must check.
  auto registered = manager_.is_registered(service_name_);
  if (!registered) return fail(open_failure(registered.error()));
  if (!*registered) return std::unique_ptr<windows::OpenService>();
  // Only requests that include a changing right pay for the access check; query-only requests skip
  // it.
  if ((desired_access & kChangingAccess) != 0) {
    if (auto allowed = manager_.check_change_access(service_name_); !allowed) return fail(open_failure(allowed.error()));
  }
  return std::unique_ptr<windows::OpenService>(std::make_unique<OpenServiceHandle>(manager_, service_name_));
}

Result<void, AgentError> ServiceControlOperations::ensure_service_start_type() {
  auto service = open_service_handle(windows::kServiceConfigureAccess);
  if (!service) return fail(std::move(service).error());
  // The null handle from an unregistered service is turned into an error here, because a start
  // type cannot be set without one.
  if (!*service) {
    return fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "service is not registered"));
  }
  auto type = (*service)->query_service_start_type();
  if (!type) return fail(std::move(type).error());
  // When the start type is already automatic, nothing is written, so calling this after every
  // authorization costs only a query.
  if (*type == windows::kServiceAutoStart) return {};
  return (*service)->change_service_start_type(windows::kServiceAutoStart);
}

}  // namespace brenvia::service
