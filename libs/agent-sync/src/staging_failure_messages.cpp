// The Chinese texts the organisation sees for a staging database failure: in a connection test's result
// and, composed with the code, as each export's failure when a whole batch write fails.
#include <string>

#include "agent-sync/erp_exchange.hpp"

namespace brenvia::sync {

std::string_view staging_failure_message(AgentErrorCode code) noexcept {
  switch (code) {
    case AgentErrorCode::INVALID_SERVER_RESPONSE:
      return "中间库库名、架构或表名格式无效。";
    case AgentErrorCode::ERP_DATABASE_AUTHENTICATION_REJECTED:
      return "中间库用户名或密码错误。";
    case AgentErrorCode::ERP_DATABASE_TLS_FAILED:
      return "中间库连接失败，请检查服务端连接策略。";
    case AgentErrorCode::ERP_DATABASE_TIMEOUT:
      return "连接中间库超时，请检查地址、端口与网络。";
    case AgentErrorCode::ERP_SQL_FAILED:
      return "已连接中间库，但读取表结构失败，请检查账号权限。";
    default:
      return "无法连接中间库，请检查地址、端口与网络。";
  }
}

std::string staging_batch_failure_text(AgentErrorCode code) {
  constexpr std::string_view kFullStop = "。";
  std::string_view message = staging_failure_message(code);
  if (message.ends_with(kFullStop)) message.remove_suffix(kFullStop.size());
  std::string text(message);
  text += "（";
  text += agent_error_code_text(code);
  text += "）";
  return text;
}

}  // namespace brenvia::sync
