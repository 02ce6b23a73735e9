// Parcel label reply benchmark: the control pipe's PARCEL_LABEL reply of a 20 MiB PDF (about 28 MB of
// JSON) read from its frame into the reply, its ShippingParcelLabelV1 and the decoded PDF, beside two
// figures measured in the same run:
//   - RapidJSON parsing the same document in place of our reader, plus the same decode (goal: ours within
//     1.0x of it);
//   - a bare Base64 decode of the same characters (the floor).
//
//   parcel-label-bench [runs]        (default 5)
//
// The parent writes the frame to a temporary file; each side runs in a child process of its own that first
// reads the frame whole, so its peak resident memory beyond the frame is its own: for ours that should be one Base64 copy (the wiping text) and the PDF. The
// time is the best of `runs`. Prints the figures and their ratios; it never judges them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "forked_figures.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-core/secret.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

namespace {

using namespace brenvia;

constexpr std::size_t kPdfBytes = std::size_t{20} << 20;

struct Figures {
  double best_seconds = 0;
  long frame_kib = 0;  // peak once the frame is built, before the first run
  long peak_kib = 0;
  int status = 0;
};

// The frame's payload: the reply the service writes for a 20 MiB label.
std::string reply_frame() {
  std::string pdf = "%PDF-1.7\n";
  std::mt19937_64 random(7);
  while (pdf.size() < kPdfBytes) pdf.push_back(static_cast<char>(random() & 0xFF));
  ShippingParcelLabelV1 label;
  label.pdf_base64 = SecretText(base64_encode_secret(bytes_of(pdf)));
  label.sha256 = sha256_hex(pdf).value();
  auto text = write_machine_control_response(
      {1, MachineControlRpcResultV1::shipping(ShippingRpcResultV1::parcel_label(std::move(label)))});
  return text ? std::move(*text) : std::string();
}

// The frame as the pipe client holds it: read whole from the file the parent wrote, so that making it
// (the PDF, its Base64, the writer) leaves no freed memory behind for the measured step to reuse.
std::string frame_from(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string frame(std::filesystem::file_size(file), '\0');
  in.read(frame.data(), static_cast<std::streamsize>(frame.size()));
  // Not a conditional expression: that would copy the frame and raise the peak the figures are measured from.
  if (!in) return {};
  return frame;
}

// Runs `step` over the frame `runs` times in a child; figures come back through a pipe.
Figures in_child(const std::filesystem::path& file, int runs, const std::function<bool(const std::string&)>& step) {
  return bench::forked_figures(Figures{1e9, 0, 0, 0}, [&](Figures& figures) {
    const std::string frame = frame_from(file);
    rusage built{};
    ::getrusage(RUSAGE_SELF, &built);
    figures.frame_kib = built.ru_maxrss;
    if (frame.empty()) figures.status = 2;
    for (int i = 0; i < runs && figures.status == 0; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (!step(frame)) figures.status = 3;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      figures.best_seconds = std::min(figures.best_seconds, seconds);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    figures.peak_kib = usage.ru_maxrss;
  });
}

void print(const char* what, const Figures& figures) {
  std::printf("  %-40s %8.1f ms   peak beyond the frame %7.1f MiB%s\n", what, figures.best_seconds * 1e3,
              static_cast<double>(figures.peak_kib - figures.frame_kib) / 1024.0,
              figures.status == 0 ? "" : "   (FAILED)");
}

// The Base64 text between the label's quotes, found without a parser (for the floor).
std::string_view base64_in(const std::string& frame) {
  const std::string_view key = "\"pdfBase64\":\"";
  const auto start = frame.find(key);
  if (start == std::string::npos) return {};
  const auto from = start + key.size();
  return std::string_view(frame).substr(from, frame.find('"', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("parcel-label-bench: a %zu-byte PDF in a PARCEL_LABEL reply, best of %d\n", kPdfBytes, runs);

  const auto file = std::filesystem::temp_directory_path() / "parcel-label-bench.frame";
  // Made in a child of its own: a forked child inherits its parent's peak, which must stay small.
  std::fflush(stdout);
  if (const pid_t maker = ::fork(); maker == 0) {
    const std::string frame = reply_frame();
    std::ofstream(file, std::ios::binary).write(frame.data(), static_cast<std::streamsize>(frame.size()));
    ::_exit(frame.empty() ? 1 : 0);
  } else {
    int status = 0;
    ::waitpid(maker, &status, 0);
    if (status != 0) return 1;
  }
  const Figures ours = in_child(file, runs, [](const std::string& frame) {
    auto reply = read_machine_control_response(frame);
    if (!reply) return false;
    const auto* shipping = reply->result.body_if<ShippingRpcResultV1>();
    const auto* label = shipping ? std::get_if<ShippingParcelLabelV1>(&shipping->body()) : nullptr;
    if (label == nullptr) return false;
    auto pdf = base64_decode_secret(label->pdf_base64.view());
    return pdf.has_value() && pdf->size() == kPdfBytes;
  });
  const Figures rapid = in_child(file, runs, [](const std::string& frame) {
    rapidjson::Document document;
    document.Parse(frame.data(), frame.size());
    if (document.HasParseError() || !document.IsObject()) return false;
    const auto& label = document["result"]["response"]["response"];
    if (!label.IsObject() || !label.HasMember("pdfBase64") || !label["pdfBase64"].IsString()) return false;
    const auto& text = label["pdfBase64"];
    auto pdf = base64_decode_secret(std::string_view(text.GetString(), text.GetStringLength()));
    return pdf.has_value() && pdf->size() == kPdfBytes;
  });
  const Figures floor = in_child(file, runs, [](const std::string& frame) {
    auto pdf = base64_decode_secret(base64_in(frame));
    return pdf.has_value() && pdf->size() == kPdfBytes;
  });

  print("ours: reply, label and decoded PDF", ours);
  print("RapidJSON parse + the same decode", rapid);
  print("floor: bare Base64 decode", floor);
  if (rapid.best_seconds > 0 && floor.best_seconds > 0) {
    std::printf("  time ratio to RapidJSON %.2fx (goal <= 1.0x), to the floor %.2fx\n",
                ours.best_seconds / rapid.best_seconds, ours.best_seconds / floor.best_seconds);
  }
  const std::size_t base64_bytes = (kPdfBytes + 2) / 3 * 4;
  std::printf("  one Base64 copy %.1f MiB + the PDF %.1f MiB = %.1f MiB expected beyond the frame\n",
              static_cast<double>(base64_bytes) / (1024.0 * 1024.0), static_cast<double>(kPdfBytes) / (1024.0 * 1024.0),
              static_cast<double>(base64_bytes + kPdfBytes) / (1024.0 * 1024.0));
  std::filesystem::remove(file);
  return ours.status == 0 && rapid.status == 0 && floor.status == 0 ? 0 : 1;
}
