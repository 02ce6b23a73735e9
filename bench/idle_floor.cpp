// idle-floor: what the service's shared libraries cost before it does anything. Linked with the service's
// own library set (every one loaded, as the service loads them) and nothing else run; prints its resident set
// in KiB once the loader and the libraries' constructors are done. idle-bench prints it beside the service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(status);
  std::printf("%ld\n", kib);
  return kib < 0 ? 1 : 0;
}
