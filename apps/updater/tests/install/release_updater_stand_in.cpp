// The tests' stand-in for the updater inside a hand-built release file. Release files carry stripped programs, so
// the stand-in must be a real one: it answers --configuration the way the build asks it for instance.json and
// otherwise says that it ran, with its arguments.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--configuration") == 0) {
    std::puts("{}");
    return 0;
  }
  std::fputs("the release's updater", stdout);
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::puts("");
  return 0;
}
