#include <cstdio>

int main() {
  std::fprintf(stderr, "vornrefit: not available in this build yet\n");
  return 1;
}
