/*
 * Saves a device token for one Windows user and applies a device configuration request.
 * acquire_configure_mutex takes a named mutex under the run folder so only one configuration runs
 * at a time, and its ConfigureGuard carries the sid and token path into save_device_token. That
 * function checks the token and path shape, creates the folders, reads the previous token and
 * authorized-user record, refuses a record naming another sid, then sets the service to demand
 * start, writes both files and sets it to automatic start. SaveState holds what was there before,
 * so any failure after the first change is rolled back. apply_configuration_request checks the
 * stored record, takes the mutex, and inside the host's authorization state authorizes the token
 * and saves it before applying the accepted record.
 */
#include "agent-windows/device_configuration.hpp"

#include "agent-core/encoding.hpp"
#include "agent-core/secret.hpp"
#include "agent-core/unicode.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-windows/device_configuration_credentials.hpp"
#include "configuration_failure.hpp"

#include <optional>
#include <vector>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

// The limit counts the raw input, white space included.
constexpr std::size_t kMaxTokenBytes = 8192;
// Separator placed between rollback failure texts.
constexpr std::string_view kJoin = "；";

// An empty optional means no file existed before the save, which makes restore_credential_file
// remove the file instead of writing one; the span views the buffer, so the buffer must outlive
// its use.
std::optional<std::span<const std::uint8_t>> bytes_or_none(const std::optional<SecretBuffer>& buffer) {
  if (!buffer) return std::nullopt;
  return buffer->bytes();
}

// What a started save has changed, so that a failure can put it back.
struct SaveState {
  // Held by reference: a SaveState must not outlive the guard it was built from.
  const ConfigureGuard& guard;
  fs::path user_path;
  // Each previous value is empty when that file did not exist before the save.
  std::optional<SecretBuffer> previous_token;
  std::optional<SecretBuffer> previous_record;
  std::unique_ptr<OpenService> service;
  // Set only after the start type was read and the service found not pending, so roll_back
  // restores a start type only when one was read.
  std::optional<std::uint32_t> previous_start_type;

  // Tries all three restorations even when one fails, gathers each failure text and returns one
  // error: the original failure plus either a note that everything was rolled back or the failures
  // joined, for example "A；B".
  AgentError roll_back(const std::string& failure) {
    std::vector<std::string> failed;
    if (auto r = restore_credential_file(guard.device_token_path(), bytes_or_none(previous_token), guard.sid()); !r) {
      failed.push_back(failure_text(r.error()));
    }
    if (auto r = restore_credential_file(user_path, bytes_or_none(previous_record), guard.sid()); !r) {
      failed.push_back(failure_text(r.error()));
    }
    if (service && previous_start_type) {
      if (auto r = service->change_service_start_type(*previous_start_type); !r) {
        failed.push_back(failure_text(r.error()));
      }
    }
    // The service handle is released whatever the outcome of the restorations.
    service.reset();
    if (failed.empty()) return configuration_failure(failure + "；本机 Token 与 Service 状态已回滚。");
    std::string joined;
    for (const auto& text : failed) {
      if (!joined.empty()) joined += kJoin;
      joined += text;
    }
    return configuration_failure(failure + "；回滚未完全成功：" + joined);
  }
};

}  // namespace

// The sid is checked first; a missing run folder reports an invalid-parameter failure, and a mutex
// already held elsewhere fails at once with a retry-later message instead of waiting.
Result<ConfigureGuard, AgentError> acquire_configure_mutex(std::string_view sid) {
  if (auto valid = validate_sid_string(sid); !valid) return fail(std::move(valid).error());
  const auto& identity = instance::build_identity();
  // A missing run folder becomes an empty path here and is refused just below.
  auto lock_file = platform::run_folder(identity.DATA_DIRECTORY).value_or(fs::path());
  auto created_failure = [](std::uint32_t number) {
    return configuration_failure(platform::win32_failure_text("无法创建设备配置互斥锁（Win32 ", number));
  };
  if (lock_file.empty()) return fail(created_failure(platform::win32::kInvalidParameter));
  auto path = platform::mutex_lock_path(lock_file, identity.CONFIGURE_MUTEX);
  if (!path) return fail(created_failure(path.error().win32_error()));
  auto mutex = platform::NamedMutex::try_acquire(*path);
  if (!mutex) return fail(created_failure(mutex.error().win32_error()));
  if (!mutex->has_value()) {
    return fail(configuration_failure("另一份设备配置程序正在运行；请等待当前配置完成后重试。"));
  }
  // The guard keeps the acquired mutex together with the sid and token path that save_device_token
  // uses.
  return ConfigureGuard(std::string(sid), windows::device_token_path(), std::move(**mutex));
}

// Nothing is changed until every check has passed and the service has been opened and queried, so
// early failures need no rollback.
Result<void, AgentError> save_device_token(const ConfigureGuard& guard, std::string_view token,
                                           ServiceControl& service_control) {
  if (auto valid = validate_sid_string(guard.sid()); !valid) return valid;
  // Token must be at most 8192 bytes raw, non-empty after trimming and free of control characters.
  const std::string_view trimmed = trim_white_space(token);
  if (token.size() > kMaxTokenBytes || trimmed.empty() || contains_control(trimmed)) {
    return fail(configuration_failure("设备 Token 输入无效，未写入本机配置。"));
  }

  // For a token at D/Credentials/device-token.bin the credential folder is D/Credentials and the
  // data folder D; both must be present and distinct.
  const fs::path& token_path = guard.device_token_path();
  const fs::path credential_folder = token_path.parent_path();
  if (credential_folder.empty() || credential_folder.filename().empty()) {
    return fail(configuration_failure("Token 路径缺少 Credentials 目录。"));
  }
  const fs::path data_folder = credential_folder.parent_path();
  // parent_path of a root gives the root again, which the equality test catches.
  if (data_folder.empty() || data_folder == credential_folder) {
    return fail(configuration_failure("Token 路径缺少机器级数据目录。"));
  }
  // All three entries are checked for links before anything is created.
  for (const fs::path* path : {&data_folder, &credential_folder, &token_path}) {
    if (auto refused = refuse_reparse_point(*path); !refused) return refused;
  }
  // The data folder is readable by the configuring user; the credential folder by nobody else.
  if (auto made = create_private_data_directory(data_folder, guard.sid()); !made) return made;
  if (auto made = create_credential_directory(credential_folder); !made) return made;

  // The authorized-user record sits beside the token file; every other field starts empty.
  SaveState state{guard, credential_folder / "authorized-user.bin", {}, {}, {}, {}};
  auto previous_record = read_existing_credential(state.user_path, kUserRecordStatFailure);
  if (!previous_record) return fail(std::move(previous_record).error());
  state.previous_record = std::move(*previous_record);
  // A record with the same sid lets that user rotate the token; no record means first
  // configuration.
  if (state.previous_record && state.previous_record->view() != guard.sid()) {
    return fail(configuration_failure("此设备已绑定其他 Windows 用户；请使用首次配置设备的用户进行 Token 轮换。"));
  }
  auto previous_token = read_existing_credential(token_path, "检查旧 Token 文件状态失败：");
  if (!previous_token) return fail(std::move(previous_token).error());
  state.previous_token = std::move(*previous_token);

  auto service = service_control.open_service_handle(kServiceConfigureAccess);
  if (!service) return fail(configuration_failure(failure_text(service.error())));
  // A null handle without an error means the service is not installed.
  if (!*service) return fail(configuration_failure("Vornhost 尚未安装，ERP_SYNC 配置未保存。"));
  state.service = std::move(*service);
  auto start_type = state.service->query_service_start_type();
  if (!start_type) return fail(configuration_failure(failure_text(start_type.error())));
  auto current = state.service->query_service_state();
  if (!current) return fail(configuration_failure(failure_text(current.error())));
  // A service in the middle of starting or stopping is refused before any change.
  if (*current == kServiceStartPending || *current == kServiceStopPending) {
    return fail(configuration_failure("Vornhost 正在切换状态，请稍后再保存 Token。"));
  }
  state.previous_start_type = *start_type;

  // From here every failure puts the previous files and start type back.
  if (auto r = state.service->change_service_start_type(kServiceDemandStart); !r) {
    return fail(state.roll_back(failure_text(r.error())));
  }
  if (auto r = write_protected_credential(token_path, bytes_of(trimmed), guard.sid()); !r) {
    return fail(state.roll_back(failure_text(r.error())));
  }
  // The record holds the configuring sid, encrypted like the token.
  if (auto r = write_protected_credential(state.user_path, bytes_of(guard.sid()), guard.sid()); !r) {
    return fail(state.roll_back(failure_text(r.error())));
  }
  if (auto r = state.service->change_service_start_type(kServiceAutoStart); !r) {
    return fail(state.roll_back(failure_text(r.error())));
  }
  return {};
}

// Always returns a response, never an error: an unreadable record or a failed mutex gives
// LOCAL_CONFIGURATION_FAILED, a record for another sid gives AUTHORIZATION_REJECTED, and
// authorization or save failures carry their own code.
DeviceConfigurationResponseV1 apply_configuration_request(std::string_view client_sid,
                                                          DeviceConfigurationRequestV1 request,
                                                          ConfigurationHost& host) {
  auto record = read_configuring_user_record();
  if (!record) return failed_configuration_response(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  if (*record && **record != client_sid) return failed_configuration_response(AgentErrorCode::AUTHORIZATION_REJECTED);

  auto guard = acquire_configure_mutex(std::string(client_sid));
  if (!guard) return failed_configuration_response(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);

  // Preset to a failure, so it stays a failure unless the callback reaches the success branch.
  DeviceConfigurationResponseV1 response = failed_configuration_response(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // Authorization, saving and applying all run inside the host's authorization state.
  host.with_authorization_state([&] {
    auto accepted = authorize_and_apply(
        request.accessToken, host.authorizer(),
        [&](std::string_view trimmed, const AcceptedDeviceAuthorization&) {
          // The record itself is applied below, once everything is stored.
          return save_device_token(*guard, trimmed, host.service_control());
        });
    if (!accepted) {
      response = failed_configuration_response(accepted.error().code);
      return;
    }
    // The accepted record is applied only after token and record files were stored.
    host.apply_accepted_configuration(accepted->record);
    response = DeviceConfigurationResponseV1{};
    response.success = true;
    response.organizationName = accepted->record.organization_name;
    response.deviceName = accepted->record.device_name;
    response.capabilities = accepted->record.capabilities;
    response.servicePolicy = accepted->service_policy;
  });
  // request was taken by value, so this clears this function's copy of the token whatever the
  // outcome.
  zeroize_secret_text(request.accessToken);
  return response;
}

}  // namespace brenvia::windows
