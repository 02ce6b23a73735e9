/*
 * Maps device-command codes to their status lines and derives the product name and title texts
 * from the program title. It also fits the device name into two label lines by a binary search
 * over code-point prefixes, each measured through the caller's TextHeight.
 */
#include "ui/view/status_texts.hpp"

#include "agent-core/unicode.hpp"

#include <array>

namespace brenvia::bridge::view {
namespace {

constexpr std::array<std::string_view, 13> kStatusTexts = {
    "设备命令：本机未绑定设备，请点击“配置设备 Token”",
    "设备命令：正在连接本机 Service",
    "设备命令：在线，等待命令",
    "远程命令：已执行完成",
    "远程命令：未执行，原因见后台“中间件 › 设备与命令”",
    "设备命令：无法连接服务器，请检查网络，正在自动重试",
    "设备命令：设备已在后台停用或 Token 失效；后台启用后自动恢复",
    "设备命令：正在等待维护操作完成",
    "设备命令：本机控制通道异常",
    "设备命令：服务器响应异常，可能需要升级中间件，请联系管理员",
    "设备命令：服务器暂时拒绝了请求，正在自动重试",
    "设备命令：本机配置读取失败，请重启中间件服务",
    "设备命令：正在验证设备授权",
};

constexpr std::string_view kEllipsis = "…";

}  // namespace

std::string_view device_command_text(std::uint8_t code) noexcept {
  // Code 13 and above reads as the entry at index 8.
  return code < kStatusTexts.size() ? kStatusTexts[code] : kStatusTexts[8];
}

std::string program_title(std::string_view environment_label) {
  return "Brenvia Agent [" + std::string(environment_label) + "]";
}

std::string_view product_name(std::string_view title) noexcept {
  const auto bracket = title.find(" [");
  // Only the first " [" counts: "Brenvia Agent [X]" gives "Brenvia Agent".
  return bracket == std::string_view::npos ? title : title.substr(0, bracket);
}

std::string title_label_text(std::string_view title, std::string_view version) {
  return std::string(product_name(title)) + "  v" + std::string(version);
}

std::string fit_device_name(std::string_view name, const TextHeight& height) {
  // One line's height is a single wide character measured on one line, and a fit allows twice
  // that.
  const int line = height("国", true);
  if (line <= 0) return std::string(name);
  const std::string whole(name);
  if (height(whole, false) <= 2 * line) return whole;
  std::size_t lo = 0;
  std::size_t hi = count_code_points(name);
  // Prefixes up to `lo` are taken to fit and those above `hi` not. `mid` rounds up so that `lo =
  // mid` always moves. For 10 characters the first try is 5. The search never goes below 0, so a
  // name whose ellipsis alone overflows shows just the ellipsis.
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (height(std::string(truncate_code_points(name, mid)) + std::string(kEllipsis), false) <= 2 * line) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::string(truncate_code_points(name, lo)) + std::string(kEllipsis);
}

}  // namespace brenvia::bridge::view
