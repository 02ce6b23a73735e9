// Test helper: sets (or, with none, removes) environment variables for the life of the object and puts back
// what was there before, in reverse order, also when a test fails.
//
//   test_peers::EnvOverride env{{"BRENVIA_ROOT", root.string()}, {"HOME", std::nullopt}};
//   test_peers::EnvOverride one("PROGRAMDATA", folder.string());
//
// The environment is process-wide: tests that override it must not run other threads that read it meanwhile.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvia::test_peers {

class EnvOverride {
 public:
  EnvOverride(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  EnvOverride(const char* name, std::optional<std::string> value) { set(name, value); }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brenvia::test_peers
