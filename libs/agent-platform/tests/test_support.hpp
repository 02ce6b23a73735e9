// Temporary folders, environment overrides and forked children for the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/crash_child.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::platform::testing {

// A fresh folder under the temporary folder, removed with everything in it at the end.
using TempDir = test_peers::TempFolder;

// Sets (or, with none, removes) environment variables and restores them at the end.
class EnvOverride {
 public:
  EnvOverride(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Forked children: the shared helpers.
using test_peers::fork_child;
using test_peers::kill_child;
using test_peers::Signal;
using test_peers::wait_child;

}  // namespace brenvia::platform::testing
