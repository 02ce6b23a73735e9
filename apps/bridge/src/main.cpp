#include <cstdio>

int main() {
  std::fprintf(stderr, "vornpanel: not available in this build yet\n");
  return 1;
}
