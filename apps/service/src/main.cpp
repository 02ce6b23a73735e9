#include <cstdio>

int main() {
  std::fprintf(stderr, "vornhost: not available in this build yet\n");
  return 1;
}
