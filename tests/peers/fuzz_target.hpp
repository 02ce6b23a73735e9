// What the libFuzzer targets share: how a broken invariant ends the run, and the scheduling they run with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace brenvia::fuzzing {

// A broken invariant is a finding: named on stderr, and the run ends so that libFuzzer keeps the input.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// libFuzzer 14's entropic scheduling spends almost all its time on bookkeeping with a corpus of many features
// (25 runs a second instead of over a thousand): plain scheduling unless the command line names one. For a
// target's LLVMFuzzerInitialize, which hands libFuzzer the arguments it runs with.
inline int plain_scheduling(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).rfind("-entropic=", 0) == 0) return 0;
  }
  static std::vector<char*> args;
  static char plain[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, plain);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

}  // namespace brenvia::fuzzing
