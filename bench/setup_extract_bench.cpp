// setup-extract-bench: vornrefit-setup's verified copy (no link followed, hashed while copied) and its checked
// extraction of a package of 300 MiB, beside `cp`, `sha256sum` and `tar -xzf` of the same package, in the same
// run. Figures: wall time of both and the ratio (floor: at most 1.2), and the peak RSS of the copy and
// extraction beside that of a 10 MiB package (floor: within 8 MiB, i.e. constant in the package size). Then the
// release file this build made: its size, its size unpacked, and the time of its copy and extraction.
//
//   build/test/bench/setup-extract-bench [size in MiB, default 300]
#include "forked_figures.hpp"

#include "agent-platform/process.hpp"
#include "install/release_package.hpp"
#include "peers/temp_folder.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace brenvia;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figures {
  int status = 0;
  double seconds = 0;
  long peak_rss_kib = 0;
};

bool run(const char* program, std::vector<std::string> arguments) {
  platform::ProcessOptions options;
  options.arguments = std::move(arguments);
  options.capture_output = false;
  auto done = platform::run_process(program, options, std::chrono::minutes(20));
  return done && done->status.success();
}

// A release of `mebibytes` MiB of incompressible bytes in three files, as a tar.gz and as the release file (the
// stub line, padded to 8192 bytes, then the same tar.gz).
void write_package(const fs::path& folder, std::uint64_t mebibytes) {
  const fs::path release = folder / "release";
  fs::create_directories(release / "renderer");
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::string block(1 << 20, '\0');
  for (int part = 0; part < 3; ++part) {
    std::ofstream out(release / ("program" + std::to_string(part)), std::ios::binary);
    for (std::uint64_t written = 0; written < mebibytes / 3 + (part == 0 ? mebibytes % 3 : 0); ++written) {
      for (char& c : block) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>(seed);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  run("/usr/bin/tar", {"--owner=0", "--group=0", "-czf", (folder / "release.tar.gz").string(), "-C", folder.string(), "release"});
  std::string stub = updater::archive_offset_line(8192) + "exit 0\n";
  stub.resize(8192, '\n');
  std::ofstream(folder / "package.exe", std::ios::binary) << stub << std::ifstream(folder / "release.tar.gz", std::ios::binary).rdbuf();
  fs::remove_all(release);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Copies and extracts `package` (by default the one in `folder`) into `folder`/staging.
Figures measure_setup(const fs::path& folder, const fs::path& package = {}) {
  const fs::path source_path = package.empty() ? folder / "package.exe" : package;
  return bench::forked_figures(Figures{}, [&](Figures& figures) {
    fs::remove_all(folder / "staging");
    const auto start = Clock::now();
    auto source = updater::open_package_source(source_path);
    auto copy = platform::FileStream::create_unnamed(folder);
    if (!source || !copy) {
      figures.status = 1;
      return;
    }
    auto copied = updater::copy_and_hash(*source, source_path, *copy);
    auto extracted = copied ? updater::extract_release(*copy, source_path, folder / "staging")
                            : Result<void, windows::InstallError>(fail(copied.error()));
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.peak_rss_kib = peak_rss_kib();
    figures.status = extracted ? 0 : 1;
  });
}

Figures measure_tools(const fs::path& folder) {
  Figures figures;
  fs::remove(folder / "cp.exe");
  fs::remove_all(folder / "tar");
  fs::create_directories(folder / "tar");
  const auto start = Clock::now();
  const bool ok = run("/bin/cp", {(folder / "package.exe").string(), (folder / "cp.exe").string()}) &&
                  run("/usr/bin/sha256sum", {(folder / "cp.exe").string()}) &&
                  run("/usr/bin/tar", {"-xzf", (folder / "release.tar.gz").string(), "-C", (folder / "tar").string()});
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.status = ok ? 0 : 1;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  test_peers::TempFolder big("brenvia-setup-bench");
  test_peers::TempFolder small("brenvia-setup-bench-small");
  // The package may be at most 300 MiB: the stub and gzip's framing take part of the last MiB.
  write_package(big.path(), mebibytes - 1);
  write_package(small.path(), 10);
  // sha256sum prints a line per run; keep the figures apart from it.
  const Figures small_setup = measure_setup(small.path());
  const Figures setup = measure_setup(big.path());
  const Figures tools = measure_tools(big.path());
  if (setup.status != 0 || small_setup.status != 0 || tools.status != 0) {
    std::fprintf(stderr, "a run failed (setup %d, 10 MiB setup %d, tools %d)\n", setup.status, small_setup.status,
                 tools.status);
    return 1;
  }
  const double ratio = setup.seconds / tools.seconds;
  const long growth = setup.peak_rss_kib - small_setup.peak_rss_kib;
  std::printf("copy_and_hash + extract_release %llu MiB: %.2f s; cp + sha256sum + tar -xzf: %.2f s\n",
              static_cast<unsigned long long>(mebibytes), setup.seconds, tools.seconds);
  std::printf("time ratio: %.2f (floor: at most 1.20) %s\n", ratio, ratio <= 1.2 ? "ok" : "OVER");
  std::printf("peak RSS: %ld KiB; 10 MiB package: %ld KiB; growth %ld KiB (floor: at most 8192 KiB) %s\n",
              setup.peak_rss_kib, small_setup.peak_rss_kib, growth, growth <= 8192 ? "ok" : "OVER");

  const fs::path built(BRENVIA_SETUP_PACKAGE);
  const Figures release = measure_setup(small.path(), built);
  if (release.status != 0) {
    std::fprintf(stderr, "the setup of %s failed\n", built.c_str());
    return 1;
  }
  std::uintmax_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(small.path() / "staging")) {
    if (entry.is_regular_file()) unpacked += entry.file_size();
  }
  const std::uintmax_t packed = fs::file_size(built);
  std::printf("release file %s: %ju bytes (%.1f MiB), unpacked %ju bytes (%.1f MiB); copy_and_hash + "
              "extract_release: %.2f s\n",
              built.filename().c_str(), packed, packed / 1048576.0, unpacked, unpacked / 1048576.0, release.seconds);
  return 0;
}
