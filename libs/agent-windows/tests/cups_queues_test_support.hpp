// The agent-windows tests' one private cupsd and its queues, started on first use and stopped at exit, and a
// sysfs tree with one connected USB printer (serial T1, Brenvia Label).
//
//   Label76    usb://Brenvia/Label?serial=T1   the label driver (76x130, 100x150 mm; 203, 300 dpi)
//   NoSerial   usb://Brenvia/Label             the same driver, named by make and model only
//   Paused     usb://…?serial=T1               disabled (cupsdisable): jobs stay pending
//   Offline    usb://…?serial=T1               rejecting (cupsreject)
//   Held       usb://…?serial=T1               for tests that hold a job
//   Office     usb://Brenvia/Office?serial=T1  A4 with 4 mm side margins and 4x6 in; 203 dpi
//   FileQ      file:///dev/null
//   NetQ       socket://127.0.0.1:9
#pragma once

#include "agent-platform/print_spooler.hpp"
#include "agent-windows/printer_catalog.hpp"
#include "peers/cups_server.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brenvia::windows::testing {

inline brenvia::testing::CupsServer* shared_cups() {
  static std::string failure;
  static std::unique_ptr<brenvia::testing::CupsServer> server = [] {
    auto started = brenvia::testing::CupsServer::start(&failure);
    if (!started) return started;
    brenvia::testing::TestDriver office;
    office.model = "Brenvia Office";
    office.sizes = {{"A4", 210, 297, 4, 4, 5, 5}, {"4x6", 101.6, 152.4}};
    office.resolutions = {203};
    const bool ok = started->add_queue("Label76", "usb://Brenvia/Label?serial=T1") &&
                    started->add_queue("NoSerial", "usb://Brenvia/Label") &&
                    started->add_queue("Paused", "usb://Brenvia/Label?serial=T1") &&
                    started->add_queue("Offline", "usb://Brenvia/Label?serial=T1") &&
                    started->add_queue("Held", "usb://Brenvia/Label?serial=T1") &&
                    started->add_queue("Office", "usb://Brenvia/Office?serial=T1", office) &&
                    started->add_queue("FileQ", "file:///dev/null") &&
                    started->add_queue("NetQ", "socket://127.0.0.1:9") && started->run({"cupsdisable", "Paused"}) &&
                    started->run({"cupsreject", "Offline"});
    if (!ok) {
      failure = "adding the test queues failed: " + started->error_log();
      started.reset();
    }
    return started;
  }();
  EXPECT_NE(server, nullptr) << failure;
  return server.get();
}

// <root>/bus/usb/devices with one printer: 0a5f:0164, serial T1, Brenvia Label.
inline const std::filesystem::path& sysfs_with_label_printer() {
  static test_peers::TempFolder root("brenvia-sysfs");
  static const bool laid = [] {
    return brenvia::testing::lay_usb_label_printer(root.path());
  }();
  (void)laid;
  return root.path();
}

inline const std::filesystem::path& sysfs_without_devices() {
  static test_peers::TempFolder root("brenvia-sysfs-empty");
  return root.path();
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until `done` holds, within a limit far above any machine's load.
template <class Fn>
bool eventually(Fn&& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One page of a PWG raster document as the test reads it back: its header fields and 8-bit pixels.
struct DecodedPwgPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x_dpi = 0;
  std::uint32_t y_dpi = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t color_space = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads the first page of a one-byte-per-pixel PWG raster; none when the document is not one.
inline std::optional<DecodedPwgPage> decode_pwg(const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kHeader = 1796;
  if (data.size() < 4 + kHeader || std::string(data.begin(), data.begin() + 4) != "RaS2") return std::nullopt;
  const std::uint8_t* header = data.data() + 4;
  auto field = [header](std::size_t offset) {
    return (std::uint32_t{header[offset]} << 24) | (std::uint32_t{header[offset + 1]} << 16) |
           (std::uint32_t{header[offset + 2]} << 8) | std::uint32_t{header[offset + 3]};
  };
  DecodedPwgPage page;
  page.x_dpi = field(276);
  page.y_dpi = field(280);
  page.width = field(372);
  page.height = field(376);
  page.bits_per_pixel = field(388);
  page.color_space = field(400);
  if (page.bits_per_pixel != 8 || field(392) != page.width || page.width == 0 || page.height == 0 ||
      page.width > 12000 || page.height > 12000) {
    return std::nullopt;
  }
  page.pixels.reserve(static_cast<std::size_t>(page.width) * page.height);
  std::size_t at = 4 + kHeader;
  std::uint32_t rows = 0;
  while (rows < page.height) {
    if (at >= data.size()) return std::nullopt;
    const unsigned repeat = data[at++] + 1u;
    std::vector<std::uint8_t> line;
    while (line.size() < page.width) {
      if (at >= data.size()) return std::nullopt;
      const unsigned code = data[at++];
      if (code == 128) {
        line.resize(page.width, 0xFF);
      } else if (code < 128) {
        if (at >= data.size()) return std::nullopt;
        line.insert(line.end(), code + 1, data[at++]);
      } else {
        const std::size_t count = 257 - code;
        if (at + count > data.size()) return std::nullopt;
        line.insert(line.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
      }
    }
    if (line.size() != page.width) return std::nullopt;
    for (unsigned i = 0; i < repeat && rows < page.height; ++i, ++rows) {
      page.pixels.insert(page.pixels.end(), line.begin(), line.end());
    }
  }
  return page;
}

}  // namespace brenvia::windows::testing
