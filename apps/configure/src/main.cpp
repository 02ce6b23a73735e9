#include <cstdio>

int main() {
  std::fprintf(stderr, "vornsetup: not available in this build yet\n");
  return 1;
}
