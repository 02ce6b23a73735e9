// The control pipe server with the service's own record side (MachineControlPipeHandler) over a real Unix
// socket in a temporary root. The client is the pipe's test client copied as vornpanel and run as the
// configured user, so every request passes the client checks and reaches the records.
#include "machine_control/control_pipe_handler.hpp"
#include "machine_control_test_support.hpp"

#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-windows/machine_control_pipe.hpp"
#include "peers/env_override.hpp"
#include "peers/peer_process.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;
namespace mc = machine_control;
using namespace std::chrono_literals;
using service::testing::kConfiguringSid;
using service::testing::MachineControlRig;

constexpr uid_t kUser = 1000;
// The line the client prints for a reply: "reply " followed by the reply body.
const std::string kRejected =
    R"(reply {"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"AUTHORIZATION_REJECTED"}}})";
const std::string kInvalid =
    R"(reply {"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"INVALID_SERVER_RESPONSE"}}})";

// Wraps the operation in a protocol-version-1 request; `value()` throws if writing fails.
std::string request_text(MachineControlRpcOperationV1 operation) {
  return write_machine_control_request({1, std::move(operation)}).value();
}

// Runs the client program with `arguments`; the lines it printed.
std::vector<std::string> run_client(const fs::path& program, std::vector<std::string> arguments) {
  // The program path becomes argv[0], ahead of the caller's arguments.
  arguments.insert(arguments.begin(), program.string());
  return test_peers::run_program_lines(std::move(arguments));
}

class ControlPipeRecordsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves `server` unstarted, so TearDown finds nothing to join.
    if (::geteuid() != 0) GTEST_SKIP() << "the server reads other processes' credentials and images as root";
    ::chmod(root.path().c_str(), 0755);
    // Lays out run/systemd under the temporary root, which BRENVIA_ROOT points at, with the state
    // file for uid 0 set to active.
    fs::create_directories(root.path() / "run/systemd/seats");
    fs::create_directories(root.path() / "run/systemd/users");
    std::ofstream(root.path() / "run/systemd/users/0") << "STATE=active\n";
    // The test client must already be built. It is copied as vornpanel into the folder that
    // `panel_folder` names.
    const fs::path built = fs::path(BRENVIA_BINARY_DIR) / "tests/control-pipe-test-client";
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::create_directories(root.path() / "opt/Brenvia");
    panel = root.path() / "opt/Brenvia/vornpanel";
    fs::copy_file(built, panel);
    // 0755 on both folders lets the uid-1000 client reach and run the copied program.
    for (const auto& folder : {root.path() / "opt", root.path() / "opt/Brenvia"}) ::chmod(folder.c_str(), 0755);
    options.socket_path = root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Control.v1";
    options.panel_folder = panel.parent_path();
    options.failure_pause = 10ms;
    options.record_gap = 0ms;
    // The rig comes first because the handler is built from its dependencies. Both are optionals
    // so they are only made after the root check passes.
    rig.emplace(endpoint);
    handler.emplace(rig->dependencies());
    windows::ControlPipeHooks hooks;
    // Always names kConfiguringSid as the configured user, so that user's requests pass the client
    // checks.
    hooks.read_configured_user = []() -> Result<std::optional<std::string>, AgentError> {
      return std::optional<std::string>(std::string(kConfiguringSid));
    };
    // Records are dropped; these tests judge only the lines the client prints.
    hooks.record_event = [](std::string_view, std::string_view) {};
    server = std::jthread([this, hooks](std::stop_token stop) {
      windows::run_control_pipe_server(*handler, hooks, options, stop);
    });
    // The socket file appears only once the server listens (it is renamed into place after listen).
    for (int i = 0; i < 1000 && !fs::exists(options.socket_path); ++i) std::this_thread::sleep_for(10ms);
  }

  // Stops and joins the server thread while `handler`, which it uses through a reference, still
  // exists.
  void TearDown() override {
    if (server.joinable()) {
      server.request_stop();
      server.join();
    }
  }

  // The steps on one connection as the configured user. "req:<text>" steps longer than an argument may be
  // are passed through a file.
  std::vector<std::string> as_user(std::vector<std::string> steps) {
    for (auto& step : steps) {
      // Only "req:" steps of 100 000 characters or more are moved into a file.
      if (!step.starts_with("req:") || step.size() < 100'000) continue;
      // `files` numbers the files, so several long requests in one test do not overwrite each
      // other.
      const fs::path file = root.path() / ("request-" + std::to_string(files++) + ".json");
      std::ofstream(file, std::ios::binary) << step.substr(4);
      ::chmod(file.c_str(), 0644);
      step = "reqfile:" + file.string();
    }
    // The client's own arguments come first: the socket path, then the uid to run as.
    steps.insert(steps.begin(), {options.socket_path.string(), "--uid=" + std::to_string(kUser)});
    return run_client(panel, std::move(steps));
  }

  test_peers::TempFolder root{"brenvia-control-records"};
  test_peers::EnvOverride root_env{"BRENVIA_ROOT", root.path().string()};
  cloud::CloudEndpoint endpoint;  // never reached: the pipe carries none of these operations out
  std::optional<MachineControlRig> rig;
  std::optional<MachineControlPipeHandler> handler;
  windows::ControlPipeOptions options;
  fs::path panel;
  int files = 0;
  std::jthread server;
};

// Parses a shipping operation from JSON; `value()` throws on text that does not parse.
ShippingRpcOperationV1 shipping(std::string_view text) {
  return json::from_json<ShippingRpcOperationV1>(text).value();
}

TEST_F(ControlPipeRecordsServer, ReadableTransferShippingAndInventoryOperationsAreRefusedAndTheConnectionKept) {
  LabelPdfPreviewArtifactUploadV1 metadata{"b", "snap", "h", {"SF", "fm_76130_standard", "76x130", 1, 1, 1}};
  const std::vector<MachineControlRpcOperationV1> operations = {
      PrinterInventoryUploadV1{"b", {}},
      mc::ReadLabelPdfPreviewSourceSnapshot{"b", "C"},
      mc::BeginLabelPdfPreviewSourcePdf{"b", "C"},
      mc::RenewLabelPdfPreviewLease{"b", "C"},
      mc::BeginLabelPdfPreviewArtifactUpload{"b", "C", metadata, {"t", 10, "h", 1}},
      mc::CompleteLabelPdfPreviewArtifactUpload{"b", "C", "t"},
      shipping(R"({"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":"b"}})"),
      shipping(R"({"kind":"DOWNLOAD_PARCEL_LABEL","request":{"bridgeSessionId":"b","shipmentUniqueId":"s","parcelUniqueId":"p"}})"),
  };
  // Every request is paired with one reply step, all on the same connection, so a closed
  // connection would cut the output short.
  std::vector<std::string> steps;
  for (const auto& operation : operations) {
    steps.push_back("req:" + request_text(operation));
    steps.push_back("reply");
  }
  // An artifact chunk is read after its request, then refused; an unknown key in a body is skipped.
  steps.insert(steps.end(), {"req:" + request_text(mc::WriteLabelPdfPreviewArtifactChunk{"b", "C", "t", 0}),
                             "chunk:262144", "reply",
                             R"(req:{"protocolVersion":1,"operation":{"kind":"RENEW_LABEL_PDF_PREVIEW_LEASE","request":{"bridgeSessionId":"b","commandId":"C","chunkIndex":"3"}}})",
                             "reply"});
  const auto lines = as_user(steps);
  // The eight listed operations plus the chunk request and the renew request with the unknown key:
  // ten refusals in all.
  EXPECT_EQ(lines, std::vector<std::string>(operations.size() + 2, kRejected));
}

TEST_F(ControlPipeRecordsServer, SourceChunkReadAndUnreadableBodiesEndWithInvalid) {
  const std::vector<std::string> requests = {
      // a chunk read cannot be answered without its chunk
      request_text(mc::ReadLabelPdfPreviewSourcePdfChunk{"b", "C", "t", 0}),
      R"({"protocolVersion":1,"operation":{"kind":"COMPLETE_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD","request":{"bridgeSessionId":"b","commandId":"C"}}})",
      R"({"protocolVersion":1,"operation":{"kind":"BEGIN_LABEL_PDF_PREVIEW_ARTIFACT_UPLOAD","request":{"bridgeSessionId":"b","commandId":"C","metadata":{"bridgeSessionId":"b","sourceSnapshotId":"s","sourcePdfSha256":"h","renderer":{"providerCode":"SF","officialTemplateCode":"t","paperSpecKey":"p","layoutVersion":1,"inputContractVersion":1,"fontVersion":1}},"transfer":{"transferId":"t","sizeBytes":1,"sha256":"h","chunkCount":1,"extra":0}}}})",
      R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":{"kind":"GET_SHIPMENT","request":{"bridgeSessionId":"b"}}}})",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    // The first reply step gets INVALID; the second prints "end" because the server has closed the
    // connection.
    EXPECT_EQ(as_user({"req:" + request, "reply", "reply"}), (std::vector<std::string>{kInvalid, "end"}));
  }
}

TEST_F(ControlPipeRecordsServer, RequestsAreHeldToTheirCapsAsWrittenAgain) {
  // An inventory of realistic queues, its first queue's name lengthened to give the written size wanted.
  auto inventory_of_size = [](std::size_t size) {
    // 64 queues of 40 forms and 8 resolutions each give a large base size that is still at most
    // the cap.
    PrinterInventoryUploadV1 upload{"b", {}};
    for (int q = 0; q < 64; ++q) {
      PrinterQueueV1 queue;
      queue.queue_name = "Label printer " + std::to_string(q);
      for (int f = 0; f < 40; ++f) {
        queue.paper_forms.push_back({static_cast<std::uint16_t>(f), "Form " + std::to_string(f), 760, 1300, 720});
      }
      for (int r = 0; r < 8; ++r) queue.resolutions.push_back({static_cast<std::uint16_t>(200 + r), 203});
      upload.queues.push_back(std::move(queue));
    }
    const std::size_t base = request_text(upload).size();
    EXPECT_LE(base, size);
    // Each appended 'n' adds one byte to the written request. For example, a base of 900 000 and a
    // wanted size of 900 010 appends 10.
    upload.queues.front().queue_name.append(size - base, 'n');
    return request_text(upload);
  };
  auto shipping_of_size = [](std::size_t size) {
    auto operation = shipping(R"({"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":"b"}})");
    const std::size_t base = request_text(operation).size();
    // Replaces the one-character session id "b" with size − base + 1 characters, so the written
    // size grows by exactly size − base. For example, base 120 and size 150 gives 31 characters,
    // 30 more than before.
    auto padded = std::string(R"({"kind":"LIST_TEST_ORDER_ACCOUNTS","request":{"bridgeSessionId":")") +
                  std::string(size - base + 1, 'b') + "\"}}";
    return request_text(shipping(padded));
  };
  struct Case {
    std::string request;
    std::size_t size;
    bool served;  // read and answered by the records (which refuse it); else INVALID and the end
  };
  const std::vector<Case> cases = {
      {inventory_of_size(kPrinterInventoryRequestCap), kPrinterInventoryRequestCap, true},
      {inventory_of_size(kPrinterInventoryRequestCap + 1), kPrinterInventoryRequestCap + 1, false},
      {shipping_of_size(kControlRequestCap), kControlRequestCap, true},
      {shipping_of_size(kControlRequestCap + 1), kControlRequestCap + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Guards the padding arithmetic: each case must be exactly its cap or one byte over it.
    ASSERT_EQ(c.request.size(), c.size);
    // Whitespace around the request in its frame does not count.
    const std::string step = "req:  " + c.request + "\n";
    if (c.served) {
      // A request at its cap is read in full and answered by the records, which refuse it.
      EXPECT_EQ(as_user({step, "reply"}), std::vector<std::string>{kRejected});
    } else {
      // A request one byte over its cap gets INVALID, and the connection is closed.
      EXPECT_EQ(as_user({step, "reply", "reply"}), (std::vector<std::string>{kInvalid, "end"}));
    }
  }
}

}  // namespace
}  // namespace brenvia::service
