// A control-pipe server of the test on the real socket, in process (so that the stand-alone status record
// can name this process as the service): every request frame is answered by the responder with the kind
// of its operation; the kinds are kept in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-windows/machine_control_pipe.hpp"

namespace brenvia::updater::test {

class ScriptedControlServer {
 public:
  // Returns the JSON reply body for an operation kind ("REQUEST_MAINTENANCE" ...).
  using Responder = std::function<std::string(const std::string& kind)>;

  explicit ScriptedControlServer(Responder responder) : responder_(std::move(responder)) {
    auto path = windows::control_pipe_socket_path();
    std::filesystem::create_directories(path->parent_path());
    server_.emplace(std::move(*platform::LocalServer::listen(*path)));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedControlServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

  static std::string status(bool pending, bool ready) {
    return std::string(R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"statusCode":2,)") +
           R"("maintenancePending":)" + (pending ? "true" : "false") + R"(,"maintenanceReady":)" +
           (ready ? "true" : "false") + R"(,"printCheckTotal":0}}})";
  }
  static std::string error(std::string_view code) {
    return R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":")" + std::string(code) + R"("}}})";
  }

 private:
  void serve() {
    while (!stop_) {
      auto stream = server_->accept(platform::deadline_after(std::chrono::milliseconds(50)));
      if (!stream) continue;
      for (;;) {
        auto request = platform::read_frame(*stream, 1u << 20, platform::deadline_after(std::chrono::seconds(5)));
        if (!request) break;
        const std::string text(request->view());
        std::string kind;
        for (const char* known : {"BACKGROUND_STATUS", "REQUEST_MAINTENANCE", "CANCEL_MAINTENANCE"}) {
          if (text.find(std::string("\"") + known + "\"") != std::string::npos) kind = known;
        }
        {
          std::lock_guard lock(mutex_);
          kinds_.push_back(kind);
        }
        if (!platform::write_frame(*stream, responder_(kind), platform::deadline_after(std::chrono::seconds(5)))) break;
      }
    }
  }

  Responder responder_;
  std::optional<platform::LocalServer> server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> kinds_;
};

}  // namespace brenvia::updater::test
