// The configuration client as a process of its own, so that the service sees a real client process of the uid
// the test runs it as (setpriv). Arguments: the token, then optional waits in milliseconds (start wait, connect
// wait). Prints one line: "response <reply JSON>" or "failure <code> <text>"; exit code 0.
#include "agent-core/agent_error.hpp"
#include "agent-platform/service_manager.hpp"
#include "agent-windows/configuration_pipe_client.hpp"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace brenvia;
  if (argc < 2) return 2;
  auto options = windows::default_configuration_client_options();
  if (argc > 2) options.start_wait = std::chrono::milliseconds(std::stoll(argv[2]));
  if (argc > 3) options.connect_wait = std::chrono::milliseconds(std::stoll(argv[3]));
  const windows::DeviceConfigurationRequestV1 request(1, argv[1]);
  auto services = platform::system_service_manager();
  auto result = windows::exchange_device_configuration(request, *services, options);
  if (result) {
    std::printf("response %s\n", windows::write_device_configuration_response(*result)->c_str());
  } else {
    std::printf("failure %s %s\n", std::string(agent_error_code_text(result.error().code)).c_str(),
                result.error().message.value_or("").c_str());
  }
  return 0;
}
