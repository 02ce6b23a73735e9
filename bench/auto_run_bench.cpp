// auto-run-bench: one automatic run of one-parcel SF shipments (next-order interval 0.1 s) handed out by the fake
// cloud's shipping world through the real vornhost to the private cupsd's usb:// label queue, beside the same labels
// printed by direct calls in the same run against the same scheduler.
//
// The figure: from the START_AUTO acknowledgement to the last shipment's backfill, as the fake cloud's clock saw
// the requests: time per label, labels per minute and cloud requests per label. Where the time goes is read from
// the request times of each shipment (the pause and the worker's cycle up to the poll, the shipment read and
// label download, the render and the journal's begin up to the cloud's begin, the print and watch up to the
// completion, the settlement and backfill), the cloud's share from the fake's own serving times, and the journal's
// from its five store writes, made after the run on the service's own store.
//
// The floor: the same shipments' labels by direct calls, one after the other: render_shipment_label,
// rasterize_pdf_page at 203 dpi, wait_printer_queue_ready, print_label_raster and watch_spooler_job at the run's
// 100 ms poll. Goal: the figure per label at most 1.5x the floor plus the 0.1 s next-order interval.
// Prints the figures beside the floor, the goal line ("met" or "NOT MET") and the peak memory of the service and
// of this program.
//
// Memory: each shipment has its own recipient, as at a site, so each label embeds its own subset of the font.
// vornhost's resident memory (VmRSS) is read while the fake cloud holds a backfill (applied, its reply not yet
// sent: the same quiet point of each label's cycle), for each of the ten labels up to the 20th and up to the
// last; "after 20 labels" is the highest of the first ten readings, "after N" of the last ten, since the service
// hands its free heap back to the system every half minute and a reading just after that would be low. The goal:
// the second at most 10% above the first. Run with 500 shipments for the figure of a long day. The time the
// backfills were held is left out of the run's figures.
//
// Needs an optimised build whose cloud base URL is plain http on loopback (vornhost talks to nothing else), e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIA_ENVIRONMENT=test
//     -DBRENVIA_API_BASE_URL=http://127.0.0.1:47803/api/v1
//   cmake --build build/bench --target auto-run-bench vornhost
//   build/bench/bin/auto-run-bench [shipments]      (default 50; run as root, like the integration tests)
#include "peers/configured_service.hpp"
#include "peers/cups_server.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/process_status.hpp"
#include "peers/sf_print_profile.hpp"
#include "peers/temp_folder.hpp"
#include "pdf_fixtures.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/crypto.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-render/label_renderer.hpp"
#include "agent-render/shipment_label.hpp"
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/print_recovery.hpp"
#include "agent-storage/storage_error.hpp"
#include "agent-windows/printer_catalog.hpp"
#include "agent-windows/printer_job.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using brenvia::test_peers::status_kib;

using namespace brenvia;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kGoalRatio = 1.5;
constexpr double kNextOrderMs = 100;
constexpr int kEarlyLabel = 20;  // the memory figure's first reading, after this many labels
constexpr int kReadings = 10;    // readings of each memory figure, up to its label
constexpr double kMemoryGrowthGoal = 0.10;
const std::string kQueue = "Label76";
const std::string kAgent = "/api/v1/machine-agent";
const std::string kShipping = "/api/v1/machine-shipping";
const std::string kRunId = "01JKBENCHRVN00000000000001";
const std::string kAccount = "bench-shop";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_since(Clock::time_point start) { return ms(Clock::now() - start); }

long own_peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string target_of(const test_peers::RecordedRequest& request) {
  std::string line = request.request_line.substr(0, request.request_line.rfind(' '));
  if (auto query = line.find('?'); query != std::string::npos) line.erase(query);
  return line;
}

int fail_with(const std::string& what) {
  std::fprintf(stderr, "auto-run-bench: %s\n", what.c_str());
  return 1;
}

class Cloud {
 public:
  explicit Cloud(test_peers::FakeCloud& cloud) : cloud_(cloud) {}

  bool world(const char* method, const std::string& path, const std::string& body = "{}") {
    auto answered = cloud_.world(method, path, body);
    if (!answered) std::fprintf(stderr, "world %s: %s\n", path.c_str(), answered.error().c_str());
    return answered.has_value();
  }
  std::optional<json::CanonicalTree> state() {
    auto text = cloud_.world("GET", "/world/state", "");
    if (!text) return std::nullopt;
    auto tree = json::parse_tree_l(*text);
    if (!tree) return std::nullopt;
    return std::move(*tree);
  }
  std::vector<test_peers::RecordedRequest> requests(std::uint32_t settle_ms = 0) {
    auto log = cloud_.log(settle_ms);
    return log ? log->requests : std::vector<test_peers::RecordedRequest>{};
  }
  // Waits until `found` picks a request; none at the time-out.
  template <class Found>
  std::optional<test_peers::RecordedRequest> wait_for(Found found, std::chrono::seconds timeout) {
    const auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      for (auto& request : requests()) {
        if (found(request)) return request;
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }
  std::optional<test_peers::RecordedRequest> wait_for_target(const std::string& target, std::chrono::seconds timeout) {
    return wait_for([&](const test_peers::RecordedRequest& r) { return target_of(r) == target; }, timeout);
  }
  // Holds the reply to the next `method` request to `path` once the world has applied it; the hold's id.
  std::optional<std::string> hold_reply(const std::string& method, const std::string& path) {
    auto armed = cloud_.world("POST", "/world/holds",
                              R"({"method":")" + method + R"(","path_prefix":")" + path + R"(","when":"after"})");
    if (!armed) return std::nullopt;
    auto tree = json::parse_tree_l(*armed);
    const json::CanonicalTree* id = tree ? tree->find("id") : nullptr;
    if (id == nullptr || id->as_number() == nullptr) return std::nullopt;
    return id->as_number()->text;
  }
  // Waits until the hold `id` holds its request; false at the time-out.
  bool wait_held(const std::string& id, std::chrono::seconds timeout) {
    const auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      auto answer = cloud_.world("GET", "/world/holds/" + id + "?wait_ms=5000", "");
      auto tree = answer ? json::parse_tree_l(*answer) : json::parse_tree_l("");
      const json::CanonicalTree* state = tree ? tree->find("state") : nullptr;
      if (state != nullptr && state->as_string() != nullptr && *state->as_string() != "armed") {
        return *state->as_string() == "holding";
      }
      if (!answer) std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  void release(const std::string& id) { (void)cloud_.world("POST", "/world/holds/" + id + "/release"); }

 private:
  test_peers::FakeCloud& cloud_;
};

std::string shipment_id(int index) {
  char id[32];
  std::snprintf(id, sizeof id, "SHP-BENCH-%04d", index);
  return id;
}

// The shipment's own recipient: a name and a building of two characters each taken from two lists of 30, so
// no two of the first 900 shipments draw the same characters.
std::string shipment_spec(int index) {
  static const char* const kFirst[] = {"华", "安", "宁", "福", "康", "泰", "兴", "盛", "和", "平", "新", "东",
                                       "西", "南", "北", "明", "光", "荣", "昌", "瑞", "祥", "嘉", "富", "永",
                                       "长", "春", "秋", "金", "银", "玉"};
  static const char* const kSecond[] = {"山", "河", "湖", "海", "林", "园", "桥", "城", "港", "湾", "峰", "岭",
                                        "溪", "泉", "洲", "苑", "庭", "阁", "楼", "轩", "坊", "街", "巷", "路",
                                        "道", "府", "台", "亭", "苗", "松"};
  const std::string first = kFirst[index % 30];
  const std::string second = kSecond[(index / 30) % 30];
  const std::string address = "广东省深圳市南山区" + first + second + "大厦" + std::to_string(index) + "号";
  return R"({"uniqueId":")" + shipment_id(index) + R"(","fields":{"recipient":{"address":")" + address +
         R"("},"labelRenderContent":{"recipientNameMasked":")" + first + second + R"(*",)" +
         R"("recipientContactMasked":"138****5678","senderNameMasked":"李*","senderContactMasked":"139****1234",)"
         R"("senderAddress":"上海市浦东新区世纪大道100号","recipientUnit":"示例医药","notes":"轻放"}}})";
}

std::string commands_document(const std::vector<std::array<std::string, 4>>& commands) {
  std::string out = R"({"commands":[)";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& [id, kind, payload, run] = commands[i];
    if (i > 0) out += ",";
    out += R"({"commandId":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload + R"(,"expectedRunId":)" +
           (run.empty() ? std::string("null") : "\"" + run + "\"") + "}";
  }
  return out + "]}";
}

// The times of one shipment's requests in the run, on the fake's clock.
struct ShipmentTimes {
  Clock::duration heartbeat{}, poll{}, label{}, label_done{}, begin{}, begin_done{}, complete{}, backfill_done{};
  double cloud_ms = 0;  // the fake's serving time of the requests from the heartbeat to the backfill
};

struct Segments {
  double pause_ms = 0, cycle_ms = 0, read_ms = 0, render_ms = 0, print_ms = 0, settle_ms = 0, cloud_ms = 0;
};

// One label by direct calls; the times of its parts, or none (and a reason on stderr).
struct FloorLabel {
  double render_ms = 0, raster_ms = 0, ready_ms = 0, print_ms = 0, watch_ms = 0;
  double total() const { return render_ms + raster_ms + ready_ms + print_ms + watch_ms; }
};

std::optional<FloorLabel> no_label(const std::string& why) {
  std::fprintf(stderr, "auto-run-bench: floor: %s\n", why.c_str());
  return std::nullopt;
}

std::optional<FloorLabel> floor_label(const render::LabelRenderer& renderer,
                                      const LabelPdfPreviewRendererKeyV1& key, const ShipmentV1& shipment,
                                      const std::string& courier, const windows::CupsPrinterBackend& backend,
                                      const PrinterPaperFormV1& form) {
  FloorLabel label;
  auto started = Clock::now();
  auto rendered = render::render_shipment_label(renderer, key, shipment, shipment.parcels.front().unique_id, courier);
  if (!rendered) return no_label("render failed");
  label.render_ms = ms_since(started);
  started = Clock::now();
  auto raster = render::rasterize_pdf_page(renderer, rendered->pdf, 203, 203);
  if (!raster) return no_label("rasterize failed");
  label.raster_ms = ms_since(started);
  started = Clock::now();
  if (!shipping::wait_printer_queue_ready(backend, kQueue)) return no_label("queue not ready");
  label.ready_ms = ms_since(started);
  started = Clock::now();
  auto job = backend.print_label_raster(kQueue, form, 203, 203, test_peers::sf_template_profile(form), *raster);
  if (!job) return no_label("print failed");
  label.print_ms = ms_since(started);
  started = Clock::now();
  if (!shipping::watch_spooler_job(backend, kQueue, *job, shipping::PrintAttemptTiming{})) {
    return no_label("job " + *job + " did not print");
  }
  label.watch_ms = ms_since(started);
  return label;
}

// The journal's five writes of one attempt (create, then READY_TO_SUBMIT, JOB_SUBMITTED,
// COMPLETION_PENDING_SERVER, COMPLETED) on the service's store; ms per attempt, negative on failure.
double journal_ms(const fs::path& folder, int attempts) {
  auto store = storage::LocalStore::open(storage::database_file_in(folder));
  if (!store) {
    const AgentError error = storage_agent_error(store.error());
    std::fprintf(stderr, "journal store: %s\n", std::string(agent_error_code_text(error.code)).c_str());
    return -1;
  }
  const auto started = Clock::now();
  for (int i = 0; i < attempts; ++i) {
    PrintAttemptRecoveryRecordV1 row;
    row.attempt_id = sha256_hex("bench-" + std::to_string(i)).value();
    row.shipment_unique_id = "SHP-J-" + std::to_string(i);
    row.parcel_unique_id = row.shipment_unique_id + "-P1";
    row.label_sha256 = std::string(64, 'a');
    row.printer_name = kQueue;
    row.purpose = PrintAttemptRecoveryPurposeV1::INITIAL;
    row.phase = PrintAttemptRecoveryPhaseV1::BEGIN_PENDING;
    row.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
    row.updated_at_unix = 1000;
    if (auto created = storage::create_print_recovery(**store, row); !created) {
      std::fprintf(stderr, "journal row: %s\n", std::string(agent_error_code_text(created.error().code)).c_str());
      return -1;
    }
    using Phase = PrintAttemptRecoveryPhaseV1;
    for (auto [from, to] : {std::pair{Phase::BEGIN_PENDING, Phase::READY_TO_SUBMIT},
                            std::pair{Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED},
                            std::pair{Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER},
                            std::pair{Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED}}) {
      row.phase = to;
      if (to == Phase::JOB_SUBMITTED) row.spooler_job_id = 7;
      row.updated_at_unix += 1;
      if (auto moved = storage::transition_print_recovery(**store, from, row); !moved) {
        std::fprintf(stderr, "journal move: %s\n", std::string(agent_error_code_text(moved.error().code)).c_str());
        return -1;
      }
    }
  }
  return ms_since(started) / attempts;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  if (!base || base->secure) {
    return fail_with("this build's cloud base URL is not plain http on loopback (see the header)");
  }

  test_peers::TempFolder temp("brenvia-auto-run-bench");
  const fs::path root = temp.path();
  ::chmod(root.c_str(), 0755);
  ::setenv("BRENVIA_ROOT", root.c_str(), 1);
  ::setenv("PROGRAMDATA", (root / "ProgramData").c_str(), 1);

  std::string failure;
  auto cups = brenvia::testing::CupsServer::start(&failure);
  if (!cups) return fail_with("cupsd: " + failure);
  if (!cups->add_queue(kQueue, "usb://Brenvia/Label?serial=T1")) return fail_with("lpadmin: " + cups->error_log());
  if (!brenvia::testing::lay_usb_label_printer(root / "sys")) return fail_with("cannot lay the label printer");

  test_peers::FakeCloudOptions options;
  options.tls = test_peers::FakeCloudTls::None;
  options.port = base->port;
  auto fake = test_peers::FakeCloud::start(options);
  if (!fake) return fail_with("fake cloud: " + fake.error());
  Cloud cloud(**fake);
  const std::string courier = render::testing::sf_label_pdf();
  const fs::path label_pdf = root / "sf-label.pdf";
  std::ofstream(label_pdf, std::ios::binary) << courier;
  const std::string authorization =
      R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
      R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
      R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
      R"("deviceName":"一号仓前台","capabilities":["SHIPPING_PRINT"],"status":"NORMAL"}})";
  if (!(*fake)->set_replies({test_peers::FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200,
                                                          authorization)}) ||
      !cloud.world("PUT", "/world/config",
                   R"({"device_unique_id":"device-1","heartbeat_seconds":2,"label_file":")" + label_pdf.string() +
                       "\"}")) {
    return fail_with("scripting the cloud failed");
  }

  test_peers::ServiceSupervisorOptions service_options;
  service_options.program = fs::path(BRENVIA_BIN_DIR) / "vornhost";
  service_options.root = root;
  service_options.service_name = instance::build_identity().SERVICE_NAME;
  service_options.environment.emplace_back("CUPS_SERVER", cups->socket_path());
  auto service = test_peers::start_configured_service(std::move(service_options));
  if (!service) return fail_with("vornhost: " + service.error());

  // The profile for the paper form the service published, and one warm-up shipment by command (the first
  // connection, the scheduler's first filter and back-end run, the renderer's first fonts).
  std::optional<PrinterPaperFormV1> form;
  cloud.wait_for(
      [&](const test_peers::RecordedRequest& r) {
        if (target_of(r) != "POST " + kAgent + "/printers") return false;
        // The queues are PrinterQueueV1 records beside the inventory's digest.
        auto tree = json::parse_tree_l(r.body);
        const json::CanonicalTree* queues = tree ? tree->find("queues") : nullptr;
        for (const auto& node : queues && queues->as_array() ? *queues->as_array() : json::CanonicalTree::Array{}) {
          auto text = json::write_tree(node);
          auto queue = text ? json::from_json<PrinterQueueV1>(*text) : json::from_json<PrinterQueueV1>("");
          if (!queue || queue->queue_name != kQueue) continue;
          for (const auto& paper : queue->paper_forms) {
            if (paper.width_tenths_mm == 760 && paper.height_tenths_mm == 1300) form = paper;
          }
        }
        return form.has_value();
      },
      60s);
  if (!form) return fail_with("the service never published " + kQueue);
  std::string shipments = R"({"shipments":[{"uniqueId":"SHP-WARM"})";
  std::string run_shipments;
  for (int i = 1; i <= count; ++i) {
    shipments += "," + shipment_spec(i);
    run_shipments += std::string(i > 1 ? "," : "") + "\"" + shipment_id(i) + "\"";
  }
  shipments += "]}";
  if (!cloud.world("PUT", "/world/config", R"({"profile_revision":)" + test_peers::sf_profile_revision(*form, kQueue) + "}") ||
      !cloud.world("POST", "/world/shipments", shipments) ||
      !cloud.world("POST", "/world/runs",
                   R"({"runId":")" + kRunId + R"(","accounts":[")" + kAccount + R"("],"shipments":{")" + kAccount +
                       R"(":[)" + run_shipments +
                       R"(]},"nextOrderIntervalSeconds":0.1,"idleOrderPollIntervalSeconds":1})") ||
      !cloud.world("POST", "/world/commands",
                   commands_document({{"01JKBENCHPR0F0000000000001", "APPLY_PRINT_PROFILE", R"({"revisionVersion":1})",
                                       ""},
                                      {"01JKBENCHWARM0000000000001", "PROCESS_SHIPMENT",
                                       R"({"shipmentUniqueIds":["SHP-WARM"]})", ""}}))) {
    return fail_with("scripting the world failed");
  }
  if (!cloud.wait_for_target("POST " + kAgent + "/commands/01JKBENCHWARM0000000000001/ack", 60s)) {
    return fail_with("the warm-up shipment was never acknowledged");
  }

  // The run.
  const std::string start_id = "01JKBENCHSTART000000000001";
  std::printf("auto-run-bench: one automatic run of %d one-parcel SF shipments, next-order interval 0.1 s, queue %s on "
              "a private cupsd\n",
              count, kQueue.c_str());
  const std::string last = shipment_id(count);
  const pid_t pid = (*service)->pid();
  const bool memory_figure = count > kEarlyLabel;
  std::vector<int> read_at;  // the labels whose backfill is held for a reading, in order
  if (memory_figure) {
    for (int label = kEarlyLabel - kReadings + 1; label <= kEarlyLabel; ++label) read_at.push_back(label);
    for (int label = std::max(kEarlyLabel + 1, count - kReadings + 1); label <= count; ++label) read_at.push_back(label);
  }
  std::vector<std::string> holds;
  for (const int label : read_at) {
    auto hold = cloud.hold_reply("POST", kShipping + "/shipments/" + shipment_id(label) + "/backfill");
    if (!hold) return fail_with("arming the holds for the memory readings failed");
    holds.push_back(*hold);
  }
  const auto run_timeout = std::chrono::seconds(60 + 10 * count);
  if (!cloud.world("POST", "/world/commands", commands_document({{start_id, "START_AUTO", "{}", kRunId}}))) return 1;
  long long early_rss_kib = -1, last_rss_kib = -1;
  for (std::size_t index = 0; index < read_at.size(); ++index) {
    if (!cloud.wait_held(holds[index], run_timeout)) {
      return fail_with("the run never reached backfill " + std::to_string(read_at[index]));
    }
    long long& figure = read_at[index] <= kEarlyLabel ? early_rss_kib : last_rss_kib;
    figure = std::max(figure, status_kib(pid, "VmRSS"));
    cloud.release(holds[index]);
  }
  if (!cloud.wait_for_target("POST " + kShipping + "/shipments/" + last + "/backfill", run_timeout)) {
    return fail_with("the run did not finish its shipments");
  }
  const long long service_peak_kib = status_kib(pid, "VmHWM");
  const auto log = cloud.requests(5000);

  // The run on the fake's clock.
  Clock::duration run_start{}, run_end{};
  for (const auto& r : log) {
    if (target_of(r) == "POST " + kAgent + "/commands/" + start_id + "/ack" && r.settled_at) run_start = *r.settled_at;
    if (target_of(r) == "POST " + kShipping + "/shipments/" + last + "/backfill" && r.settled_at) {
      run_end = *r.settled_at;
    }
  }
  if (run_start == Clock::duration{} || run_end <= run_start) return fail_with("the run's requests carry no times");
  // How long the memory readings held backfills, by shipment: left out of every figure below.
  std::map<std::string, double> held_ms;
  for (const int label : read_at) {
    const std::string target = "POST " + kShipping + "/shipments/" + shipment_id(label) + "/backfill";
    for (const auto& r : log) {
      if (target_of(r) == target && r.received_at && r.settled_at) {
        held_ms[shipment_id(label)] = ms(*r.settled_at - *r.received_at);
      }
    }
  }
  double all_held_ms = 0;
  for (const auto& [id, held] : held_ms) all_held_ms += held;
  std::size_t run_requests = 0;
  std::map<std::string, std::size_t> by_kind;
  for (const auto& r : log) {
    if (!r.received_at || *r.received_at < run_start || *r.received_at > run_end) continue;
    ++run_requests;
    std::string kind = target_of(r);
    if (kind.find("/shipments/") != std::string::npos) {
      kind = kind.substr(0, kind.find("/shipments/") + 11) + "{s}" +
             (kind.find("/label-file") != std::string::npos     ? "/parcels/{p}/label-file"
              : kind.find("/print-attempts") != std::string::npos ? "/print-attempts"
              : kind.find("/backfill") != std::string::npos       ? "/backfill"
                                                                  : "");
    } else if (kind.find("/print-attempts/") != std::string::npos) {
      kind = kind.substr(0, kind.find("/print-attempts/") + 16) + "{a}" + kind.substr(kind.rfind('/'));
    } else if (kind.find("/automation/accounts/") != std::string::npos) {
      kind = kind.substr(0, kind.find("/automation/accounts/") + 21) + "{a}/next";
    }
    ++by_kind[kind];
  }

  // Each shipment's requests, in order; the segments between them.
  Segments total;
  int measured = 0;
  Clock::duration previous_backfill = run_start;
  for (int i = 1; i <= count; ++i) {
    const std::string id = shipment_id(i);
    const std::string shipment = kShipping + "/shipments/" + id;
    ShipmentTimes t;
    std::optional<std::size_t> get_at;
    for (std::size_t k = 0; k < log.size(); ++k) {
      const auto& r = log[k];
      if (!r.received_at || !r.settled_at) continue;
      const std::string target = target_of(r);
      if (!get_at && target == "GET " + shipment) get_at = k;
      if (target.find("GET " + shipment + "/parcels/") == 0) t.label = *r.received_at, t.label_done = *r.settled_at;
      if (target == "POST " + shipment + "/print-attempts") t.begin = *r.received_at, t.begin_done = *r.settled_at;
      if (target == "POST " + shipment + "/backfill") t.backfill_done = *r.settled_at;
    }
    if (!get_at) continue;
    // The poll that handed it out and the heartbeat of that cycle are the last ones before its read.
    for (std::size_t k = *get_at; k-- > 0;) {
      const std::string target = target_of(log[k]);
      if (t.poll == Clock::duration{} && target.find("/automation/accounts/") != std::string::npos) {
        t.poll = *log[k].received_at;
      }
      if (target == "POST " + kAgent + "/heartbeat") {
        t.heartbeat = *log[k].received_at;
        break;
      }
    }
    for (const auto& r : log) {
      const std::string target = target_of(r);
      if (r.received_at && r.settled_at && *r.received_at >= t.heartbeat && *r.received_at <= t.backfill_done) {
        t.cloud_ms += ms(*r.settled_at - *r.received_at);
        if (target.find("/print-attempts/") != std::string::npos && target.find("/complete") != std::string::npos &&
            *r.received_at > t.begin) {
          t.complete = *r.received_at;
        }
      }
    }
    if (t.heartbeat == Clock::duration{} || t.complete == Clock::duration{}) continue;
    const double held = held_ms.contains(id) ? held_ms[id] : 0.0;
    t.cloud_ms -= held;
    ++measured;
    total.pause_ms += ms(t.heartbeat - previous_backfill);
    total.cycle_ms += ms(t.poll - t.heartbeat);
    total.read_ms += ms(t.label_done - t.poll);
    total.render_ms += ms(t.begin - t.label_done);
    total.print_ms += ms(t.complete - t.begin_done);
    total.settle_ms += ms(t.backfill_done - t.complete) + ms(t.begin_done - t.begin) - held;
    total.cloud_ms += t.cloud_ms;
    previous_backfill = t.backfill_done;
  }

  // Every shipment printed once.
  auto state = cloud.state();
  if (!state) return fail_with("the world's state is unreadable");
  int printed_once = 0;
  for (int i = 1; i <= count; ++i) {
    char parcel[40];
    std::snprintf(parcel, sizeof parcel, "SHP-BENCH-%04d-P1", i);
    const auto* counts = state->find("print_counts");
    const auto* initial = counts ? counts->find(parcel) : nullptr;
    const auto* n = initial ? initial->find("INITIAL") : nullptr;
    if (n != nullptr && n->as_number() != nullptr && n->as_number()->text == "1") ++printed_once;
  }

  // The floor: the same labels by direct calls, on the same scheduler, after the run.
  (void)(*service)->stop(30s);
  const render::LabelRenderer renderer = render::open_label_renderer();
  if (!renderer.ready()) return fail_with("renderer not ready: renderer/NotoSansCJKsc-Regular.ttf beside the program");
  const windows::CupsPrinterBackend backend{windows::default_catalog_sources(root / "sys")};
  const LabelPdfPreviewRendererKeyV1 key{"SF", "fm_76130_standard", "76x130", 2, 1, 1};
  FloorLabel floor;
  const auto* served = state->find("shipments");
  for (int i = 1; i <= count; ++i) {
    const std::string id = shipment_id(i);
    const auto* node = served ? served->find(id) : nullptr;
    if (node == nullptr) return fail_with(std::string("the world has no shipment ") + id);
    auto text = json::write_tree(*node);
    if (!text) return fail_with(std::string("the world's shipment ") + id + " is unreadable");
    auto shipment = json::from_json<ShipmentV1>(*text);
    if (!shipment) return fail_with(std::string("the world's shipment ") + id + " is unreadable");
    auto label = floor_label(renderer, key, *shipment, courier, backend, *form);
    if (!label) return 1;
    floor.render_ms += label->render_ms;
    floor.raster_ms += label->raster_ms;
    floor.ready_ms += label->ready_ms;
    floor.print_ms += label->print_ms;
    floor.watch_ms += label->watch_ms;
  }
  // The service's own store, now that it has stopped.
  const double journal = journal_ms(root / "ProgramData" / instance::build_identity().DATA_DIRECTORY, count);

  const double run_ms = ms(run_end - run_start) - all_held_ms;
  const double per_label = run_ms / count;
  const double floor_per_label = floor.total() / count;
  const double goal = kGoalRatio * floor_per_label + kNextOrderMs;
  std::printf("  printed once: %d of %d shipments\n", printed_once, count);
  std::printf("  figure: run from START_AUTO's acknowledgement to the last backfill  %9.1f ms, %7.1f ms/label, "
              "%.1f labels/min\n",
              run_ms, per_label, 60000.0 / per_label);
  std::printf("  cloud requests per label: %.2f\n", static_cast<double>(run_requests) / count);
  for (const auto& [kind, n] : by_kind) std::printf("    %6.2f  %s\n", static_cast<double>(n) / count, kind.c_str());
  std::printf("  floor: direct calls                                                 %9.1f ms, %7.1f ms/label\n",
              floor.total(), floor_per_label);
  std::printf("    render_shipment_label %.1f, rasterize_pdf_page %.1f, wait_printer_queue_ready %.1f, "
              "print_label_raster %.1f, watch_spooler_job %.1f (ms/label)\n",
              floor.render_ms / count, floor.raster_ms / count, floor.ready_ms / count, floor.print_ms / count,
              floor.watch_ms / count);
  if (measured > 0) {
    std::printf("  where a label's time goes in the run (ms/label, %d shipments):\n", measured);
    std::printf("    %7.1f  pause after the last shipment and the worker's next cycle up to its heartbeat\n",
                total.pause_ms / measured);
    std::printf("    %7.1f  cycle: heartbeat, claim, print-target check, accounts, up to the poll\n",
                total.cycle_ms / measured);
    std::printf("    %7.1f  poll, shipment read, journal pass and label download\n", total.read_ms / measured);
    std::printf("    %7.1f  profile and printers, render, raster, page check, journal row, up to the begin\n",
                total.render_ms / measured);
    std::printf("    %7.1f  begin's answer, journal, print and watch, up to the completion\n",
                total.print_ms / measured);
    std::printf("    %7.1f  begin and completion calls, journal, backfill\n", total.settle_ms / measured);
    std::printf("    of which cloud (the fake's serving time of every request): %.1f; journal (five store writes, "
                "measured after the run): %.1f\n",
                total.cloud_ms / measured, journal);
  }
  std::printf("  ratio %.2fx of the floor; goal: at most %.1fx the floor plus %.0f ms = %.1f ms/label: %s\n",
              per_label / floor_per_label, kGoalRatio, kNextOrderMs, goal, per_label <= goal ? "met" : "NOT MET");
  if (memory_figure) {
    const double early_mib = static_cast<double>(early_rss_kib) / 1024.0;
    const double last_mib = static_cast<double>(last_rss_kib) / 1024.0;
    const double growth = early_rss_kib > 0 ? last_mib / early_mib - 1.0 : 1.0;
    std::printf("  memory: vornhost VmRSS after %d labels %.1f MiB, after %d labels %.1f MiB (%+.1f%%; each the "
                "highest of %d readings); goal: at most %.0f%% above the first: %s\n",
                kEarlyLabel, early_mib, count, last_mib, 100.0 * growth, kReadings, 100.0 * kMemoryGrowthGoal,
                growth <= kMemoryGrowthGoal ? "met" : "NOT MET");
  } else {
    std::printf("  memory: no reading (more than %d shipments needed)\n", kEarlyLabel);
  }
  std::printf("  peak memory: vornhost VmHWM %.1f MiB; this program %.1f MiB\n",
              static_cast<double>(service_peak_kib) / 1024.0, static_cast<double>(own_peak_kib()) / 1024.0);
  return printed_once == count ? 0 : 1;
}
