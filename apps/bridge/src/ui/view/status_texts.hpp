// The main window's fixed texts, the device-command status line and the fitting of the device name into its
// two-line label.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brenvia::bridge::view {

inline constexpr std::string_view kNoDeviceName = "未绑定设备";
inline constexpr std::string_view kConnectingText = "设备命令：正在连接本机 Service";
inline constexpr std::string_view kLocalStatusHeading = "本机状态";
inline constexpr std::string_view kReadingLocalStatus = "正在读取本机状态…";
inline constexpr std::string_view kConfigureButton = "配置设备 Token";
inline constexpr std::string_view kSelfCheckButton = "运行自检";
inline constexpr std::string_view kUpdateButton = "检查更新";
inline constexpr std::string_view kMaintenanceRefused = "请先停止自动打印，等待打印与回执完成，再重试更新。";

// The status line of a device-command status code; codes above 12 read as code 8.
std::string_view device_command_text(std::uint8_t code) noexcept;

// The program title "Brenvia Agent [<environment label>]" and the parts of it the windows show.
std::string program_title(std::string_view environment_label);
// The title up to its first " [" (the whole title without one).
std::string_view product_name(std::string_view title) noexcept;
// "<product name>  v<version>".
std::string title_label_text(std::string_view title, std::string_view version);

// The height of a text laid out in the device-name label's width: on one line (single_line) or wrapped at
// words, as the label shows it.
using TextHeight = std::function<int(const std::string& text, bool single_line)>;

// The device name as the label shows it: whole when it fits in two lines, else the longest prefix of whole
// characters that fits with "…" after it. A non-positive line height shows the whole name. Measures at most
// log2(n) + 3 times for n characters.
std::string fit_device_name(std::string_view name, const TextHeight& height);

}  // namespace brenvia::bridge::view
