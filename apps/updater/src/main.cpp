// Vornrefit entry: exactly one mode per start, chosen by the command line.
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "agent-instance/instance_configuration.hpp"
#include "install/install_commands.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: vornrefit --configuration | --install <staging folder> | --uninstall | --recover\n"
    "  --configuration  print this build's instance configuration as one JSON line\n";

// Writes the whole text to standard output; false when it could not be written (a closed pipe,
// a full disk), so the caller never reports a line it did not deliver.
bool write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return std::fflush(stdout) == 0;
}

int run_configuration() {
  const auto line =
      brenvia::instance::write_instance_configuration(brenvia::instance::build_instance_configuration());
  if (!line) {
    std::fprintf(stderr, "vornrefit: %s\n", line.error().message().c_str());
    return 1;
  }
  if (!write_stdout(*line)) {
    std::fputs("vornrefit: cannot write to standard output\n", stderr);
    return 1;
  }
  return 0;
}

int dispatch_updater_arguments(std::span<const std::string_view> args) {
  // Matching is exact: no prefix, case folding or "=value" form.
  if (args.size() == 1 && args[0] == "--configuration") return run_configuration();
  if (args.size() == 2 && args[0] == "--install") return brenvia::updater::run_install_command(args[1]);
  if (args.size() == 1 && args[0] == "--uninstall") return brenvia::updater::run_uninstall_command();
  if (args.size() == 1 && args[0] == "--recover") return brenvia::updater::run_recover_command();
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dispatch_updater_arguments(args);
}
