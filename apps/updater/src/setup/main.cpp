// vornrefit-setup <file>: the elevated side of an update (see install/setup_program.hpp).
#include <cstdio>
#include <string_view>

#include "agent-cloud/client_update.hpp"
#include "install/setup_program.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vornrefit-setup <BrenviaAgent-Setup-<version>-x64.exe>\n", stderr);
    return 3;
  }
  return brenvia::updater::run_setup_program(argv[1], [] {
    return brenvia::cloud::fetch_update_manifest(brenvia::cloud::default_cloud_endpoint(), "x64", "0.1.20");
  });
}
