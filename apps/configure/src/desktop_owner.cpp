// The owner is the desktop window, reached over its window socket: IsWindow is a PING answered with the id
// that --owner-window carries, EnableWindow(false) a DISABLE held on this program's connection (so a killed
// vornsetup never leaves the desktop disabled), and giving the owner back is ENABLE, then ACTIVATE (restore,
// front), then the keyboard focus handed to it (SetForegroundWindow, called by the program in front).
#include "owner_window.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-windows/desktop_window_channel.hpp"
#include "desktop-focus/input_focus.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace brenvia::configure {
namespace {

using namespace std::chrono_literals;
constexpr auto kMessageWait = 2s;

class DesktopOwner final : public OwnerWindow {
 public:
  DesktopOwner(windows::WindowChannelClient channel, std::uint64_t window_id)
      : channel_(std::move(channel)), window_id_(window_id) {}

  void disable() override {
    disabled_ = channel_.send(windows::WindowMessage::disable, platform::deadline_after(kMessageWait)).has_value();
  }
  void give_back() override {
    if (!std::exchange(disabled_, false)) return;
    // Only while the desktop window is still there (it answers on this connection).
    if (!channel_.send(windows::WindowMessage::enable, platform::deadline_after(kMessageWait))) return;
    // Answered once the desktop has restored and raised its window.
    if (!channel_.send(windows::WindowMessage::activate, platform::deadline_after(kMessageWait))) return;
    // The desktop program, idle behind this window, holds no input time that X11 would accept for the focus:
    // this program, the one the person is using, hands it over.
    desktop::hand_input_focus(window_id_);
  }

 private:
  windows::WindowChannelClient channel_;
  std::uint64_t window_id_;
  bool disabled_ = false;
};

}  // namespace

std::unique_ptr<OwnerWindow> open_owner_window(std::int64_t window_id) {
  auto socket = windows::window_socket_path(instance::build_identity().BRIDGE_WINDOW_CLASS);
  if (!socket) return nullptr;
  auto channel = windows::WindowChannelClient::connect(*socket, platform::deadline_after(kMessageWait));
  if (!channel) return nullptr;
  auto ping = channel->ping(platform::deadline_after(kMessageWait));
  if (!ping || static_cast<std::int64_t>(ping->window_id) != window_id) return nullptr;
  return std::make_unique<DesktopOwner>(std::move(*channel), ping->window_id);
}

}  // namespace brenvia::configure
