// Label download benchmark: download_parcel_label of a 20 MiB label (the largest the client accepts) from the
// fake cloud on loopback (plain HTTP), beside its floor measured in the same run: the same exchange through
// device_token_request (same options: application/pdf, 20 MiB limit, digest header captured) plus one
// SHA-256 pass over the body, without the held buffer, the header check or the comparison.
//
//   shipping-label-bench [runs]        (default 5)
//
// Each side runs in a child process of its own, so its peak resident memory (ru_maxrss) is its own; the time
// is the best of `runs` downloads. Prints both figures and their ratio (goal: within 1.1x of the floor; one
// label's worth of peak memory above the process's base). The figures are printed, never judged.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "forked_figures.hpp"
#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-cloud/machine_shipping_cloud.hpp"
#include "agent-core/crypto.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"

namespace {

using namespace brenvia;

constexpr std::string_view kToken = "bench-device-token";
constexpr std::string_view kShipment = "01HZY3K8D2W6Q9V5T7R4N0M1PX";
constexpr std::string_view kParcel = "01HZY3K8D2W6Q9V5T7R4N0M1PY";

struct Figures {
  double best_seconds = 0;
  long peak_kib = 0;        // over all runs
  long first_peak_kib = 0;  // after the first run: one download on a fresh heap
  int status = 0;
};

// Runs `download` `runs` times in a child; the best time and the child's peak resident memory come back
// through a pipe.
Figures in_child(int runs, const std::function<bool()>& download) {
  return bench::forked_figures(Figures{1e9, 0, 0, 0}, [&](Figures& figures) {
    for (int i = 0; i < runs && figures.status == 0; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (!download()) figures.status = 3;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      figures.best_seconds = std::min(figures.best_seconds, seconds);
      if (i == 0) {
        rusage first{};
        ::getrusage(RUSAGE_SELF, &first);
        figures.first_peak_kib = first.ru_maxrss;
      }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    figures.peak_kib = usage.ru_maxrss;
  });
}

void print(const char* what, const Figures& figures) {
  std::printf("  %-44s %8.1f ms   peak RSS %7.1f MiB (first download %.1f MiB)%s\n", what,
              figures.best_seconds * 1e3, static_cast<double>(figures.peak_kib) / 1024.0,
              static_cast<double>(figures.first_peak_kib) / 1024.0, figures.status == 0 ? "" : "   (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  test_peers::TempFolder folder;
  const std::string label_path = (folder / "label.pdf").string();
  {
    std::string label = "%PDF-1.7\n";
    std::mt19937_64 random(7);
    while (label.size() < cloud::kMaxPdfReplyBytes) label.push_back(static_cast<char>(random() & 0xFF));
    label.resize(cloud::kMaxPdfReplyBytes);
    std::ofstream(label_path, std::ios::binary).write(label.data(), static_cast<std::streamsize>(label.size()));
  }

  test_peers::FakeCloudOptions options;
  options.tls = test_peers::FakeCloudTls::None;
  auto fake = test_peers::FakeCloud::start(options);
  if (!fake) {
    std::fprintf(stderr, "fake cloud: %s\n", fake.error().c_str());
    return 1;
  }
  const std::string path = "/machine-shipping/shipments/" + std::string(kShipment) + "/parcels/" +
                           std::string(kParcel) + "/label-file";
  test_peers::FakeReply reply;
  reply.method = "GET";
  reply.path = "/api/v1" + path;
  reply.body_file = label_path;
  reply.headers = {{"Content-Type", "application/pdf"}, {"X-Label-SHA256", "{{body_sha256}}"}};
  if (!(*fake)->set_replies({reply})) return 1;

  cloud::CloudEndpoint endpoint;
  endpoint.base_url = (*fake)->base_url();
  endpoint.environment = "test";
  endpoint.timeouts = {30000, 30000, 120000, 120000};

  std::printf("shipping-label-bench: a %llu-byte label, best of %d\n",
              static_cast<unsigned long long>(cloud::kMaxPdfReplyBytes), runs);

  const Figures figure = in_child(runs, [&] {
    const cloud::CloudMachineShipping shipping(cloud::new_shipping_transport(endpoint));
    auto label = shipping.download_parcel_label(kToken, kShipment, kParcel);
    return label.has_value() && label->pdf.size() == cloud::kMaxPdfReplyBytes;
  });
  (void)(*fake)->clear_log();

  const Figures floor = in_child(runs, [&] {
    cloud::CloudRequestOptions request = cloud::json_request_options();
    request.accept = "application/pdf";
    request.captured_header = std::string(cloud::kLabelDigestHeader);
    request.max_response_bytes = cloud::kMaxPdfReplyBytes;
    auto response = cloud::device_token_request(endpoint, kToken, "GET", path, std::nullopt, request);
    if (!response || response->status != 200) return false;
    auto digest = sha256_hex(response->body);
    return digest.has_value() && response->captured_header_value == *digest;
  });

  // The process before any download: what the peaks above stand on.
  const Figures base = in_child(1, [] { return true; });

  print("download_parcel_label", figure);
  print("floor: device_token_request + one SHA-256", floor);
  std::printf("  %-44s %8s      peak RSS %7.1f MiB\n", "base (no download)", "", static_cast<double>(base.peak_kib) / 1024.0);
  // After the first free of a label glibc raises its mmap threshold, so later labels come from the heap and
  // the all-runs peak also holds freed blocks; the first download's peak is the one a single label costs.
  std::printf("  first download's peak above base %.1f MiB (one label is %.1f MiB)\n",
              static_cast<double>(figure.first_peak_kib - base.peak_kib) / 1024.0,
              static_cast<double>(cloud::kMaxPdfReplyBytes) / (1024.0 * 1024.0));
  if (floor.best_seconds > 0) {
    std::printf("  time ratio %.2fx (goal <= 1.1x), peak above floor %+.1f MiB\n", figure.best_seconds / floor.best_seconds,
                static_cast<double>(figure.peak_kib - floor.peak_kib) / 1024.0);
  }
  return figure.status == 0 && floor.status == 0 ? 0 : 1;
}
