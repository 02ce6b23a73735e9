// update-download-bench: the updater's verified download of a 300 MiB package from the fake cloud over HTTPS
// (streamed to disk, hashed as it arrives and again from disk), beside `curl -o` of the same body plus two
// `sha256sum` passes, in the same run. Figures: wall time of both and the ratio (floor: at most 1.2), and the
// peak RSS of the download beside that of a 1 MiB download (floor: within 8 MiB). Then the release file this
// build made: its size and the time of its verified download.
//
//   build/test/bench/update-download-bench [size in MiB, default 300]
#include "forked_figures.hpp"

#include "agent-cloud/client_update.hpp"
#include "agent-core/crypto.hpp"
#include "agent-platform/process.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace brenvia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run's figures: status 0 means the run succeeded, seconds is wall time, and peak_rss_kib is
// filled only by measure_download, so it stays 0 for the curl run.
struct Figures {
  int status = 0;
  double seconds = 0;
  long peak_rss_kib = 0;
};

// The manifest that publishes a package of `bytes` bytes with that SHA-256 as `version`.
ClientUpdateManifestV1 manifest_for(const std::string& version, std::uint64_t bytes, std::string sha256) {
  ClientUpdateManifestV1 manifest;
  manifest.product = "brenvia-agent";
  manifest.version = version;
  manifest.architecture = "x64";
  // The installer name embeds the version, e.g. "0.1.21" gives
  // "BrenviaAgent-Setup-0.1.21-x64.exe".
  manifest.installer_file_name = "BrenviaAgent-Setup-" + version + "-x64.exe";
  manifest.installer_sha256 = std::move(sha256);
  manifest.installer_size = bytes;
  return manifest;
}

// A package of `bytes` bytes and its manifest for `version`.
ClientUpdateManifestV1 write_package(const fs::path& file, std::uint64_t bytes, const std::string& version) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  Sha256 digest;
  // Each call restarts from the same seed, so every package is the same byte stream cut to its own
  // length, and the file and its digest are hashed from the very same bytes.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (char& c : block) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      c = static_cast<char>(seed);
    }
    // The last piece may be shorter than the 1 MiB block: 1.5 MiB writes 1 MiB, then the first
    // half of a freshly filled block.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(piece));
    digest.update(std::string_view(block.data(), piece));
    written += piece;
  }
  const auto sum = digest.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sha256;
  // Lower-case hex, high nibble first, two digits per byte: 0xa3 becomes "a3".
  for (std::uint8_t byte : *sum) {
    sha256.push_back(kHex[byte >> 4]);
    sha256.push_back(kHex[byte & 0xf]);
  }
  return manifest_for(version, bytes, std::move(sha256));
}

// ru_maxrss is the process's high-water mark, in KiB on Linux, so it never falls between calls.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Figures measure_download(const cloud::CloudEndpoint& endpoint, const ClientUpdateManifestV1& manifest,
                         const fs::path& destination) {
  return bench::forked_figures(Figures{}, [&](Figures& figures) {
    // download_installer_verified refuses an existing destination, so a file left by an earlier
    // run is removed first.
    fs::remove(destination);
    const auto start = Clock::now();
    std::uint64_t last = 0;
    // The progress callback keeps only the latest count, the bytes written so far.
    auto file = cloud::download_installer_verified(endpoint, manifest, destination, [&](std::uint64_t n) { last = n; });
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.peak_rss_kib = peak_rss_kib();
    // Success needs both an open file and a final progress count equal to the manifest's size, so
    // a short stream that still opened counts as a failure.
    figures.status = file && last == manifest.installer_size ? 0 : 1;
  });
}

Figures measure_curl(const test_peers::FakeCloud& cloud, const std::string& path, const fs::path& destination) {
  Figures figures;
  fs::remove(destination);
  const auto start = Clock::now();
  platform::ProcessOptions options;
  // Seven characters, the length of "/api/v1", are cut off the base URL because the path already
  // begins with it; -f makes curl fail on an HTTP error status.
  options.arguments = {"-s", "-f", "--cacert", cloud.ca_file(), "-o", destination.string(), cloud.base_url().substr(0, cloud.base_url().size() - 7) + path};
  auto fetched = platform::run_process("/usr/bin/curl", options, std::chrono::minutes(10));
  bool ok = fetched && fetched->status.success();
  // Two hash passes run only while every step so far succeeded, matching the updater's hash as the
  // body arrives and again from disk.
  for (int pass = 0; pass < 2 && ok; ++pass) {
    platform::ProcessOptions hash;
    hash.arguments = {destination.string()};
    auto summed = platform::run_process("/usr/bin/sha256sum", hash, std::chrono::minutes(10));
    ok = summed && summed->status.success();
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.status = ok ? 0 : 1;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument means 300 MiB, i.e. 300 << 20 = 314,572,800 bytes; text strtoull cannot
  // read gives 0, and then an empty package.
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  test_peers::TempFolder folder("brenvia-update-download-bench");
  auto started = test_peers::FakeCloud::start();
  if (!started) {
    std::fprintf(stderr, "fake cloud: %s\n", started.error().c_str());
    return 1;
  }
  auto& cloud = **started;
  const auto big = write_package(folder.path() / "big.bin", mebibytes << 20, "0.1.21");
  const auto small = write_package(folder.path() / "small.bin", 1 << 20, "0.1.22");
  const std::string big_path = "/api/v1/client-updates/brenvia-agent/installers/0.1.21?architecture=x64";
  const std::string small_path = "/api/v1/client-updates/brenvia-agent/installers/0.1.22?architecture=x64";
  test_peers::FakeReply big_reply = test_peers::FakeReply::json("GET", big_path, 200, "");
  big_reply.body_file = (folder.path() / "big.bin").string();
  test_peers::FakeReply small_reply = test_peers::FakeReply::json("GET", small_path, 200, "");
  small_reply.body_file = (folder.path() / "small.bin").string();
  // The release file this build made, published as the next version.
  const fs::path built(BRENVIA_SETUP_PACKAGE);
  std::ifstream built_in(built, std::ios::binary);
  const std::string built_bytes((std::istreambuf_iterator<char>(built_in)), std::istreambuf_iterator<char>());
  const auto built_sha256 = sha256_hex(built_bytes);
  // The stream is false only when the open failed, since reading through istreambuf_iterator
  // leaves the stream's state alone.
  if (!built_in || !built_sha256) {
    std::fprintf(stderr, "cannot read %s\n", built.c_str());
    return 1;
  }
  const auto release = manifest_for("0.1.23", built_bytes.size(), *built_sha256);
  test_peers::FakeReply release_reply = test_peers::FakeReply::json(
      "GET", "/api/v1/client-updates/brenvia-agent/installers/0.1.23?architecture=x64", 200, "");
  release_reply.body_file = built.string();
  // A refused reply set ends the run with status 1 and no message.
  if (!cloud.set_replies({big_reply, small_reply, release_reply})) return 1;

  cloud::CloudEndpoint endpoint;
  endpoint.base_url = cloud.base_url();
  // "test" lets the base URL be plain http on any host, and extra_ca_file makes the fake cloud's
  // CA trusted.
  endpoint.environment = "test";
  endpoint.extra_ca_file = cloud.ca_file();

  // The 1 MiB download is the RSS baseline that the big download's peak is compared against.
  const Figures small_download = measure_download(endpoint, small, folder.path() / "small-download");
  const Figures download = measure_download(endpoint, big, folder.path() / "download");
  const Figures curl = measure_curl(cloud, big_path, folder.path() / "curl-download");
  if (download.status != 0 || small_download.status != 0 || curl.status != 0) {
    std::fprintf(stderr, "a run failed (download %d, 1 MiB download %d, curl %d)\n", download.status,
                 small_download.status, curl.status);
    return 1;
  }
  // For example 6.0 s against 5.2 s gives 1.15, within the 1.2 floor.
  const double ratio = download.seconds / curl.seconds;
  // For example 40,000 KiB against 35,000 KiB is a growth of 5,000 KiB, within the 8,192 KiB
  // floor.
  const long rss_growth = download.peak_rss_kib - small_download.peak_rss_kib;
  std::printf("download_installer_verified %llu MiB: %.2f s; curl -o + 2 x sha256sum: %.2f s\n",
              static_cast<unsigned long long>(mebibytes), download.seconds, curl.seconds);
  // A floor that is exceeded only prints OVER; the exit status stays 0.
  std::printf("time ratio: %.2f (floor: at most 1.20) %s\n", ratio, ratio <= 1.2 ? "ok" : "OVER");
  std::printf("peak RSS: %ld KiB; 1 MiB download: %ld KiB; growth %ld KiB (floor: at most 8192 KiB) %s\n",
              download.peak_rss_kib, small_download.peak_rss_kib, rss_growth, rss_growth <= 8192 ? "ok" : "OVER");

  // The release download is timed after the floors are printed and is not part of either floor.
  const Figures release_download = measure_download(endpoint, release, folder.path() / "release-download");
  if (release_download.status != 0) {
    std::fprintf(stderr, "the download of %s failed\n", built.c_str());
    return 1;
  }
  std::printf("release file %s: %ju bytes (%.1f MiB); download_installer_verified: %.2f s\n",
              built.filename().c_str(), static_cast<std::uintmax_t>(built_bytes.size()),
              static_cast<double>(built_bytes.size()) / 1048576.0, release_download.seconds);
  return 0;
}
