// Vornrefit entry: exactly one mode per start, chosen by the command line.
#include "dispatch.hpp"

#include "agent-platform/process.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // Whoever started this run may have stopped reading its output (a desktop program's closed pipe): a line
  // written then must not kill an install between its journal writes, nor turn a finished one into a failure.
  brenvia::platform::ignore_broken_pipes();
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = brenvia::updater::dispatch_updater_arguments(args);
  std::fflush(stdout);
  return code;
}
