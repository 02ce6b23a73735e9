// Reply reading benchmark: the pipe clients' reader of a control-pipe reply, from the frame into records,
// for the two replies a client reads most:
//   - a SHIPMENT_LIST reply of about 4 MiB (the reply cap of a shipping operation);
//   - a BACKGROUND_STATUS reply with 20 print checks and a notice;
// each kind-first (as the service writes it) and body-first (the SHIPPING body or the status held before
// its kind, read from the held tree), beside the floor measured in the same run: RapidJSON's DOM parse of
// the same bytes (json-bench's peer). Goals: kind-first within 2x the floor, body-first within 3x.
//
//   reply-reading-bench [runs]        (default 7)
//
// The frames are made in a child and written to temporary files; each run of each side is a child of its
// own that first reads its frame whole, so its peak resident memory beyond the frame is its own, and the two
// sides take turns run by run. A run reads the frame `repeats` times (more for the small status) and the
// best run per read is printed. Prints the
// figures and their ratios; it never judges them.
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
#include <string>
#include <vector>

#include "forked_figures.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

namespace {

using namespace brenvia;

constexpr std::size_t kListBytes = std::size_t{4} << 20;

struct Figures {
  double best_seconds = 0;  // per read
  long frame_kib = 0;       // peak once the frame is read, before the first run
  long peak_kib = 0;
  int status = 0;
};

ShipmentV1 shipment(int n) {
  ShipmentV1 s;
  s.unique_id = "SHIP-" + std::to_string(100000 + n);
  s.purpose = n % 7 == 0 ? "TEST" : "NORMAL";
  s.status = "LABEL_READY";
  s.status_text = "面单已就绪";
  s.logistics_platform_code = "SF";
  s.label_template_code = "fm_76130_standard";
  s.recipient = ShipmentRecipientV1{"浙江省杭州市西湖区文三路 " + std::to_string(n) + " 号"};
  ShipmentLabelRenderContentV1 content;
  content.recipient_name_masked = "张*";
  content.recipient_contact_masked = "138****" + std::to_string(1000 + n % 9000);
  content.sender_name_masked = "康*大药房";
  content.sender_contact_masked = "0571-****8888";
  content.sender_address = "杭州市滨江区";
  content.notes = "请冷藏 \"2-8℃\"";
  s.label_render_content = content;
  for (int p = 0; p < 1 + n % 3; ++p) {
    ShipmentParcelV1 parcel;
    parcel.unique_id = s.unique_id + "-P" + std::to_string(p);
    parcel.sequence = static_cast<std::uint32_t>(p + 1);
    parcel.role = p == 0 ? ShipmentParcelRoleV1::MAIN : ShipmentParcelRoleV1::CHILD;
    parcel.waybill_no = "SF" + std::to_string(1400000000000LL + n * 10 + p);
    parcel.label_ready = true;
    parcel.print_count = static_cast<std::uint32_t>(n % 4);
    if (parcel.print_count > 0) parcel.last_printed_at = "2026-12-15T08:00:00Z";
    s.parcels.push_back(parcel);
  }
  s.allowed_actions.print_label = true;
  s.allowed_actions.reprint_label = n % 2 == 0;
  return s;
}

std::string list_frame() {
  ShipmentListV1 list;
  list.status_options = {{"LABEL_READY", "面单已就绪"}, {"PRINTED", "已打印"}};
  list.page = 1;
  list.page_size = 500;
  // About 1 KiB per shipment: grow until the written reply reaches the size.
  std::string text;
  for (int n = 0; text.size() < kListBytes; n += 64) {
    for (int i = 0; i < 64; ++i) list.items.push_back(shipment(n + i));
    list.total = list.items.size();
    auto written = write_machine_control_response(
        {1, MachineControlRpcResultV1::shipping(ShippingRpcResultV1::shipment_list(list))});
    if (!written) return {};
    text = std::move(*written);
  }
  return text;
}

std::string status_frame() {
  ServiceBackgroundStatusV1 status;
  status.device_name = "前台收银";
  status.status_code = 3;
  status.active_run_id = "RUN-20261215-0001";
  for (int i = 1; i <= 20; ++i) {
    ShippingPrintCheckV1 c;
    c.attempt_id = "0f8c2a1e-4b7d-4e0a-9c1d-" + std::to_string(100000000000LL + i);
    c.shipment_unique_id = "SHIP-" + std::to_string(100000 + i);
    c.parcel_unique_id = c.shipment_unique_id + "-P0";
    c.parcel_sequence = 1;
    c.planned_package_count = 2;
    c.waybill_no = "SF" + std::to_string(1400000000000LL + i);
    c.source_order_no = "SO-2026121500" + std::to_string(i);
    c.pharmacy_name = "康泰大药房第" + std::to_string(i) + "分店";
    status.print_checks.push_back(c);
  }
  status.print_check_total = 37;
  status.print_check_notice = PrintCheckNoticeV1{status.print_checks[4].attempt_id, status.print_checks[4].waybill_no,
                                                 PrintCheckAnswerStateV1::SUBMITTING, PrintCheckOutcomeV1::NOT_OUTPUT};
  auto text = write_machine_control_response({1, MachineControlRpcResultV1::background_status(status)});
  return text ? std::move(*text) : std::string();
}

// The same reply with the result's body (the whole SHIPPING body, or the status) before its kind.
std::string body_first(const std::string& frame, std::string_view kind) {
  const std::string prefix = R"({"protocolVersion":1,"result":{"kind":")" + std::string(kind) + R"(","response":)";
  if (frame.rfind(prefix, 0) != 0) return {};
  const std::string body = frame.substr(prefix.size(), frame.size() - prefix.size() - 2);
  return R"({"protocolVersion":1,"result":{"response":)" + body + R"(,"kind":")" + std::string(kind) + R"("}})";
}

std::string frame_from(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string frame(std::filesystem::file_size(file), '\0');
  in.read(frame.data(), static_cast<std::streamsize>(frame.size()));
  // Not a conditional expression: that would copy the frame and raise the peak the figures are measured from.
  if (!in) return {};
  return frame;
}

Figures in_child(const std::filesystem::path& file, int runs, int repeats,
                 const std::function<bool(const std::string&)>& step) {
  return bench::forked_figures(Figures{1e9, 0, 0, 0}, [&](Figures& figures) {
    const std::string frame = frame_from(file);
    rusage built{};
    ::getrusage(RUSAGE_SELF, &built);
    figures.frame_kib = built.ru_maxrss;
    if (frame.empty()) figures.status = 2;
    for (int i = 0; i < runs && figures.status == 0; ++i) {
      const auto started = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats && figures.status == 0; ++r) {
        if (!step(frame)) figures.status = 3;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      figures.best_seconds = std::min(figures.best_seconds, seconds / repeats);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    figures.peak_kib = usage.ru_maxrss;
  });
}

// The best time of the runs; the peak beyond the frame of the run that went highest.
void merge(Figures& into, const Figures& run) {
  into.best_seconds = std::min(into.best_seconds, run.best_seconds);
  if (run.peak_kib - run.frame_kib > into.peak_kib - into.frame_kib) {
    into.peak_kib = run.peak_kib;
    into.frame_kib = run.frame_kib;
  }
  if (into.status == 0) into.status = run.status;
}

bool ours_list(const std::string& frame) {
  auto reply = read_machine_control_response(frame);
  if (!reply) return false;
  const auto* shipping = reply->result.body_if<ShippingRpcResultV1>();
  const auto* list = shipping ? std::get_if<ShipmentListV1>(&shipping->body()) : nullptr;
  return list != nullptr && !list->items.empty();
}

bool ours_status(const std::string& frame) {
  auto reply = read_machine_control_response(frame);
  if (!reply) return false;
  const auto* status = reply->result.body_if<ServiceBackgroundStatusV1>();
  return status != nullptr && status->print_checks.size() == 20 && status->print_check_notice.has_value();
}

bool rapidjson_dom(const std::string& frame) {
  rapidjson::Document document;
  document.Parse(frame.data(), frame.size());
  return !document.HasParseError() && document.IsObject();
}

void print(const char* what, const Figures& figures, const Figures& floor) {
  std::printf("  %-34s %10.1f us   %5.2fx the floor   peak beyond the frame %7.2f MiB%s\n", what,
              figures.best_seconds * 1e6, floor.best_seconds > 0 ? figures.best_seconds / floor.best_seconds : 0.0,
              static_cast<double>(figures.peak_kib - figures.frame_kib) / 1024.0,
              figures.status == 0 ? "" : "   (FAILED)");
}

struct Frame {
  const char* name;
  std::filesystem::path file;
  std::function<bool(const std::string&)> ours;
  int repeats;
  const char* goal;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto folder = std::filesystem::temp_directory_path();
  const std::vector<Frame> frames = {
      {"SHIPMENT_LIST, kind-first", folder / "reply-reading-bench.list", ours_list, 1, "2x"},
      {"SHIPMENT_LIST, body-first", folder / "reply-reading-bench.list-held", ours_list, 1, "3x"},
      {"BACKGROUND_STATUS, kind-first", folder / "reply-reading-bench.status", ours_status, 2000, "2x"},
      {"BACKGROUND_STATUS, body-first", folder / "reply-reading-bench.status-held", ours_status, 2000, "3x"},
  };

  // Made in a child of its own: a forked child inherits its parent's peak, which must stay small.
  std::fflush(stdout);
  if (const pid_t maker = ::fork(); maker == 0) {
    const std::string list = list_frame();
    const std::string status = status_frame();
    const std::string texts[] = {list, body_first(list, "SHIPPING"), status, body_first(status, "BACKGROUND_STATUS")};
    bool made = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      made = made && !texts[i].empty();
      std::ofstream(frames[i].file, std::ios::binary).write(texts[i].data(), static_cast<std::streamsize>(texts[i].size()));
    }
    ::_exit(made ? 0 : 1);
  } else {
    int status = 0;
    ::waitpid(maker, &status, 0);
    if (status != 0) return 1;
  }

  std::printf("reply-reading-bench: replies read through the clients' entry into records, best of %d\n", runs);
  std::printf("  floor: RapidJSON DOM parse of the same bytes\n");
  bool clean = true;
  for (const Frame& frame : frames) {
    // The two sides take turns, one child per run each, so that a busy machine slows both alike.
    Figures floor{1e9, 0, 0, 0};
    Figures ours{1e9, 0, 0, 0};
    for (int run = 0; run < runs; ++run) {
      merge(floor, in_child(frame.file, 1, frame.repeats, rapidjson_dom));
      merge(ours, in_child(frame.file, 1, frame.repeats, frame.ours));
    }
    std::printf("%s (%ju bytes; goal within %s the floor)\n", frame.name,
                static_cast<std::uintmax_t>(std::filesystem::file_size(frame.file)), frame.goal);
    print("ours", ours, floor);
    print("floor: RapidJSON DOM", floor, floor);
    clean = clean && ours.status == 0 && floor.status == 0;
    if (std::getenv("KEEP_FRAMES") == nullptr) std::filesystem::remove(frame.file);
  }
  return clean ? 0 : 1;
}
