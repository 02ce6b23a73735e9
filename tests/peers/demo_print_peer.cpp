// The demo's printing peers as a program, for scripts (scripts/demo): the tests' private cupsd with one usb://
// label queue made physical by a connected label printer laid under a sysfs root, and the renderer tests'
// courier-like SF label PDF as the sample shipment's label file.
//
//   demo-print-peer --sysfs-root S --queue Q --label-pdf F
//       Lays the label printer under S, starts the scheduler, adds Q on usb://Brenvia/Label?serial=T1, writes
//       the label PDF to F, prints "CUPS_READY socket=<path> output=<folder of job-<id>.pwg>" and serves until
//       SIGTERM or SIGINT (the scheduler ends with it).
#include "peers/cups_server.hpp"
#include "pdf_fixtures.hpp"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* name : {"--sysfs-root", "--queue", "--label-pdf"}) {
    if (options[name].empty()) {
      std::cerr << "demo-print-peer: " << name << " is required\n";
      return 2;
    }
  }
  // The signals end the wait below instead of the process, so that the scheduler is stopped on the way out.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!brenvia::testing::lay_usb_label_printer(options["--sysfs-root"])) {
    std::cerr << "demo-print-peer: cannot lay the label printer under " << options["--sysfs-root"] << "\n";
    return 1;
  }
  std::string error;
  auto cups = brenvia::testing::CupsServer::start(&error);
  if (!cups) {
    std::cerr << "demo-print-peer: " << error << "\n";
    return 1;
  }
  if (!cups->add_queue(options["--queue"], "usb://Brenvia/Label?serial=T1")) {
    std::cerr << "demo-print-peer: lpadmin failed: " << cups->error_log() << "\n";
    return 1;
  }
  {
    std::ofstream pdf(options["--label-pdf"], std::ios::binary | std::ios::trunc);
    pdf << brenvia::render::testing::sf_label_pdf();
    if (!pdf.flush()) {
      std::cerr << "demo-print-peer: cannot write " << options["--label-pdf"] << "\n";
      return 1;
    }
  }
  std::cout << "CUPS_READY socket=" << cups->socket_path() << " output=" << cups->output_folder().string()
            << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
