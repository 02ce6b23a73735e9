// A scripted stand-in for the exchange with the service: records the tokens it is handed, answers with a set
// result, and can be held until the test releases it (the busy state).
#pragma once

#include "configuration_outcome.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace brenvia::configure {

// Shared by the test thread and whichever thread calls the exchange; every member is read and
// written under mutex_.
class ScriptedExchange {
 public:
  using Answer = Result<windows::DeviceConfigurationResponseV1, AgentError>;

  explicit ScriptedExchange(Answer answer) : answer_(std::move(answer)) {}

  // The callable captures this, so the ScriptedExchange must outlive every call. It records the
  // token before waiting, so a held call has already shown which token it got.
  ConfigurationExchange function() {
    return [this](const windows::DeviceConfigurationRequestV1& request) -> Answer {
      std::unique_lock lock(mutex_);
      tokens_.push_back(request.accessToken);
      released_changed_.wait(lock, [this] { return released_; });
      return answer_;
    };
  }
  // Only blocks calls that start after it; a call already waiting stays blocked until release.
  void hold() {
    const std::lock_guard lock(mutex_);
    released_ = false;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    // Notified after the lock is dropped, so the woken call can take the mutex at once; notify_all
    // frees every waiting call.
    released_changed_.notify_all();
  }
  void answer(Answer answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Gives a copy taken under the lock, safe to read while calls continue.
  std::vector<std::string> tokens() {
    const std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_;
  // Starts released, so calls answer immediately unless a test holds them.
  bool released_ = true;
  Answer answer_;
  std::vector<std::string> tokens_;
};

inline windows::DeviceConfigurationResponseV1 accepted_response(std::optional<std::string> organization,
                                                                 std::optional<std::string> device) {
  windows::DeviceConfigurationResponseV1 response;
  response.success = true;
  response.organizationName = std::move(organization);
  response.deviceName = std::move(device);
  return response;
}

inline windows::DeviceConfigurationResponseV1 refused_response(std::optional<std::string> code) {
  windows::DeviceConfigurationResponseV1 response;
  response.errorCode = std::move(code);
  return response;
}

}  // namespace brenvia::configure
