// Vornrefit entry: exactly one mode per start, chosen by the command line.
#include "dispatch.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = brenvia::updater::dispatch_updater_arguments(args);
  std::fflush(stdout);
  return code;
}
