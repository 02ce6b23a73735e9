// Runs a program as a child process and collects what it wrote to standard output and standard
// error, and how it ended. Test support only: the argument list is passed to the program as is.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent-platform/process.hpp"

namespace brenvia::testing {

struct ProgramRun {
  bool started = false;
  int exit_code = -1;  // -1 when the program did not end by exit()
  std::string out;
  std::string err;
};

inline ProgramRun run_program(const std::string& path, const std::vector<std::string>& args) {
  ProgramRun run;
  platform::ProcessOptions options;
  options.arguments = args;
  // Far beyond what a run takes: a program that hangs is ended and shows up as not exited.
  auto result = platform::run_process(path, options, std::chrono::minutes(2));
  if (!result) return run;
  run.started = true;
  run.exit_code = result->status.exit_code.value_or(-1);
  run.out = std::move(result->standard_output.text);
  run.err = std::move(result->standard_error.text);
  return run;
}

}  // namespace brenvia::testing
