// The test supervisor as a program, for scripts (scripts/demo):
//
//   service-supervisor run --program P --root R [--program-data D] [--service-name N]
//       Runs the service under the notify protocol. Prints "report <text>" for every message (line
//       feeds inside a message shown as " | "); on SIGINT or SIGTERM stops the service with SIGTERM
//       and prints "exit <code>" (or "signal <n>").
//   service-supervisor register --root R --service-name N --program P [--automatic]
//       Writes the service's unit file under the root, as the installer registers a build.
//   service-supervisor configure --socket S --uid U --gid G
//       Reads a device token from standard input, sends it in one configuration request from a
//       process running as U:G and prints the reply's JSON body. Exit status 0 with a reply, 2
//       when the service closed without one.
#include "peers/service_supervisor.hpp"

#include "agent-windows/configuration_pipe_records.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace brenvia;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: service-supervisor run --program P --root R [--program-data D] [--service-name N]\n"
               "       service-supervisor register --root R --service-name N --program P [--automatic]\n"
               "       service-supervisor configure --socket S --uid U --gid G   (token on standard input)\n");
  return 64;
}

// "--name value" pairs; a flag without value maps to "".
std::map<std::string, std::string> options_of(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) continue;
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      options[name.substr(2)] = argv[++i];
    } else {
      options[name.substr(2)] = "";
    }
  }
  return options;
}

std::string one_line(std::string text) {
  for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, " | ");
  return text;
}

int run(std::map<std::string, std::string>& options) {
  if (!options.count("program") || !options.count("root")) return usage();
  test_peers::ServiceSupervisorOptions supervisor_options;
  supervisor_options.program = options["program"];
  supervisor_options.root = options["root"];
  if (options.count("program-data")) supervisor_options.program_data = fs::path(options["program-data"]);
  if (options.count("service-name")) supervisor_options.service_name = options["service-name"];
  ::setenv("BRENVIA_ROOT", options["root"].c_str(), 1);

  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  auto service = test_peers::ServiceSupervisor::start(supervisor_options);
  if (!service) {
    std::fprintf(stderr, "service-supervisor: %s\n", service.error().c_str());
    return 1;
  }
  std::printf("started pid=%d\n", (*service)->pid());
  std::fflush(stdout);
  std::size_t printed = 0;
  auto print_new = [&] {
    auto reports = (*service)->reports();
    for (; printed < reports.size(); ++printed) std::printf("report %s\n", one_line(reports[printed].text).c_str());
    std::fflush(stdout);
  };
  std::optional<platform::ExitStatus> status;
  while (!status) {
    print_new();
    if (g_stop.load()) {
      auto stopped = (*service)->stop(15s);
      if (!stopped) {
        std::fprintf(stderr, "service-supervisor: %s\n", stopped.error().c_str());
        return 1;
      }
      status = *stopped;
      break;
    }
    auto exited = (*service)->wait_exit(100ms);
    if (!exited) return 1;
    status = *exited;
  }
  std::this_thread::sleep_for(200ms);  // the last datagrams
  print_new();
  if (status->exit_code) {
    std::printf("exit %d\n", *status->exit_code);
  } else {
    std::printf("signal %d\n", status->signal.value_or(0));
  }
  return 0;
}

int register_unit(std::map<std::string, std::string>& options) {
  if (!options.count("root") || !options.count("service-name") || !options.count("program")) return usage();
  ::setenv("BRENVIA_ROOT", options["root"].c_str(), 1);
  auto registered =
      test_peers::register_service_unit(options["service-name"], options["program"], options.count("automatic") > 0);
  if (!registered) {
    std::fprintf(stderr, "service-supervisor: %s\n", registered.error().c_str());
    return 1;
  }
  return 0;
}

int configure(std::map<std::string, std::string>& options) {
  if (!options.count("socket") || !options.count("uid") || !options.count("gid")) return usage();
  std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  windows::DeviceConfigurationRequestV1 request(1, std::move(token));
  auto body = windows::write_device_configuration_request(request);
  if (!body) {
    std::fprintf(stderr, "service-supervisor: the token cannot be written as JSON\n");
    return 1;
  }
  const std::string frame = test_peers::configuration_frame(*body);
  auto exchange = test_peers::exchange_as_user(options["socket"], frame, false,
                                               static_cast<uid_t>(std::stoul(options["uid"])),
                                               static_cast<gid_t>(std::stoul(options["gid"])), 60s);
  if (!exchange) {
    std::fprintf(stderr, "service-supervisor: %s\n", exchange.error().c_str());
    return 1;
  }
  if (!exchange->connected) {
    std::fprintf(stderr, "service-supervisor: the configuration socket does not answer\n");
    return 1;
  }
  auto reply = test_peers::configuration_frame_body(exchange->received);
  if (!reply) return 2;
  std::printf("%s\n", reply->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto options = options_of(argc, argv);
  const std::string command = argv[1];
  if (command == "run") return run(options);
  if (command == "register") return register_unit(options);
  if (command == "configure") return configure(options);
  return usage();
}
