// Vornsetup's command line: exactly "--owner-window <id>", the desktop window that owns the token
// window (a signed 64-bit decimal, not 0; a leading "+" or "-" accepted).
#pragma once

#include "agent-core/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::configure {

inline constexpr std::string_view kArgumentsInvalidText = "设备配置启动参数无效；未读取或写入设备 Token。";
inline constexpr std::string_view kOwnerMissingText = "缺少 Bridge 主窗口句柄；未读取或写入设备 Token。";

// The arguments after the program name: the owner window id, or the text to show.
Result<std::int64_t, std::string> parse_command_line(std::span<const std::string_view> arguments);

}  // namespace brenvia::configure
