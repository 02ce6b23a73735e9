// vornrefit-setup <file> [/S]: the elevated side of an update (see install/setup_program.hpp). The update
// window starts its setup program with the silent switch "/S"; this program is always silent, so the switch
// is accepted and changes nothing.
#include <cstdio>
#include <string_view>

#include "agent-cloud/client_update.hpp"
#include "agent-platform/process.hpp"
#include "install/setup_program.hpp"

int main(int argc, char** argv) {
  // The update window that started this through the elevator may have no reader on its output: a line
  // written then must not end the update (nor its report) half way.
  brenvia::platform::ignore_broken_pipes();
  // Nor may the terminal it was started from, by an interrupt or a hang-up.
  brenvia::platform::ignore_terminal_signals();
  // Nor may the limits the caller set before the authorization (ulimit -f, -t, -v), at a write of its choosing.
  brenvia::platform::lift_resource_limits();
  const bool silent_switch = argc == 3 && std::string_view(argv[2]) == "/S";
  if (argc != 2 && !silent_switch) {
    std::fputs("usage: vornrefit-setup <BrenviaAgent-Setup-<version>-x64.exe> [/S]\n", stderr);
    return 3;
  }
  return brenvia::updater::run_setup_program(argv[1], [] {
    return brenvia::cloud::fetch_update_manifest(brenvia::cloud::default_cloud_endpoint(), "x64",
                                                 brenvia::build::kProductVersion);
  });
}
