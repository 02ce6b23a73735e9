// Test and bench helper: one figure of a running process's /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace brenvia::test_peers {

// A "Vm…" (or "Threads") line of /proc/<pid>/status, in KiB for the Vm lines; -1 when missing.
inline long long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace brenvia::test_peers
