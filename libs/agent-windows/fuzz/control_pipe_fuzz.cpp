// Feeds arbitrary bytes, as a client's side of one admitted connection (length prefixes, request frames,
// chunk frames), to the control pipe server's exchange over a socket pair, and checks what must hold
// whatever the input: nothing crashes or hangs; no frame the server reads is above the request frame or
// chunk frame limit; a request that reads from its text reads the same when held whole, and the written
// request reads back equal on both roads; a reply the server sends is one frame within the reply limits.
//
// The record side answers as the service does: the four desktop kinds with a small reply, every other
// operation refused, a source-chunk read without its chunk (which the server turns into INVALID).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent-json/json.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include "machine_control_admission.hpp"
#include "machine_control_exchange.hpp"
#include "peers/fuzz_target.hpp"

namespace {

using namespace brenvia;
using namespace std::chrono_literals;
namespace json = brenvia::json;

using brenvia::fuzzing::check;

const std::string kRejected =
    R"({"protocolVersion":1,"result":{"kind":"ERROR","response":{"error_code":"AUTHORIZATION_REJECTED"}}})";

// Both roads agree and what reads writes back equal.
void check_roads(std::string_view payload, const Result<MachineControlRpcRequestV1, json::Error>& direct) {
  auto tree = json::parse_tree_k(payload);
  if (tree) {
    auto held = json::from_tree<MachineControlRpcRequestV1>(*tree, json::ReadPath::buffered);
    if (direct) {
      check(held.has_value() && held->protocol_version == direct->protocol_version &&
                held->operation == direct->operation,
            "a request read from text reads the same when held");
    }
  }
  if (!direct) return;
  auto written = write_machine_control_request(*direct);
  check(written.has_value(), "a request that was read is written");
  auto again = read_machine_control_request(*written);
  check(again.has_value() && again->operation == direct->operation, "a written request reads back equal");
  auto again_tree = json::parse_tree_k(*written);
  check(again_tree.has_value(), "a written request parses");
  auto again_held = json::from_tree<MachineControlRpcRequestV1>(*again_tree, json::ReadPath::buffered);
  check(again_held.has_value() && again_held->operation == direct->operation, "a written request reads back held");
}

class FuzzRequest final : public windows::ControlRequest {
 public:
  const windows::ControlRequestFacts& facts() const noexcept override { return facts_; }
  windows::ControlRequestFacts facts_;
};

class FuzzHandler final : public windows::ControlPipeHandler {
 public:
  std::unique_ptr<windows::ControlRequest> read_request(std::string_view payload) override {
    check(payload.size() >= 1 && payload.size() <= kControlRequestFrameLimit, "request frames keep their limit");
    auto request = read_machine_control_request(payload);
    check_roads(payload, request);
    if (!request) return nullptr;
    auto out = std::make_unique<FuzzRequest>();
    auto& facts = out->facts_;
    const auto kind = request->operation.kind();
    facts.protocol_version = request->protocol_version;
    facts.bridge_session_id = std::string(operation_bridge_session_id(request->operation));
    facts.operation_kind = static_cast<std::uint8_t>(kind);
    if (kind == MachineControlRpcOperationKind::READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK) {
      facts.chunk_role = windows::ControlChunkRole::source_chunk_read;
    } else if (kind == MachineControlRpcOperationKind::WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK) {
      facts.chunk_role = windows::ControlChunkRole::artifact_chunk_write;
    }
    if (auto text = write_machine_control_request(*request)) facts.written_size = text->size();
    const ControlPipeLimits limits = control_pipe_limits(request->operation);
    facts.request_cap = limits.request_cap;
    facts.reply_cap = limits.reply_cap;
    return out;
  }
  windows::ControlReply handle_request(const windows::ControlCaller&, windows::ControlRequest& request) override {
    if (request.facts().operation_kind < windows::kLimitedAccessKindCount) {
      return reply(write_machine_control_response({1, MachineControlRpcResultV1::background_status({})}).value());
    }
    return reply(kRejected);
  }
  windows::ControlReply handle_source_chunk(const windows::ControlCaller&, windows::ControlRequest&) override {
    return reply(kRejected);
  }
  windows::ControlReply handle_artifact_chunk(const windows::ControlCaller&, windows::ControlRequest&,
                                              SecretBuffer chunk) override {
    check(chunk.size() >= 1 && chunk.size() <= kControlChunkFrameLimit, "chunk frames keep their limit");
    return reply(kRejected);
  }

 private:
  static windows::ControlReply reply(std::string text) {
    windows::ControlReply answer;
    answer.response = SecretBuffer::take(text);
    return answer;
  }
};

// A root without logind: a regular uid counts as an interactive user, so requests pass the gate.
std::filesystem::path fuzz_root() {
  static const std::filesystem::path root = [] {
    auto path = std::filesystem::temp_directory_path() / "brenvia-control-pipe-fuzz";
    std::filesystem::create_directories(path);
    ::setenv("BRENVIA_ROOT", path.c_str(), 1);
    return path;
  }();
  return root;
}

}  // namespace

// Plain scheduling: entropic bookkeeping dominates short runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_root();
  return brenvia::fuzzing::plain_scheduling(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit the socket's buffer before the server reads (the runs use small inputs).
  if (size > 65536) return 0;
  auto pair = platform::local_stream_pair();
  check(pair.has_value(), "a socket pair");
  auto& [client, server_end] = *pair;
  if (size > 0) check(client.write_all(data, size, platform::deadline_after(5s)).has_value(), "the input is sent");
  (void)client.shutdown_write();

  static FuzzHandler handler;
  platform::PeerIdentity peer;
  peer.uid = 1000;
  peer.pid = 1;
  const windows::ControlSessionMark admitted = windows::control_session_mark(peer);
  windows::ControlPipeOptions options;
  options.first_frame = 200ms;
  options.next_request = 200ms;
  options.frame_whole = 200ms;
  options.write = 2000ms;
  platform::AdmittedClient admitted_client(std::move(server_end), peer,
                                           platform::FrameDeadlines{options.first_frame, options.frame_whole,
                                                                    options.write});
  const windows::ControlCaller caller{"S-1-22-1-1000", windows::ControlAccess::full};
  (void)windows::serve_control_connection(admitted_client, handler, caller, admitted,
                                          platform::deadline_after(options.first_frame), options);
  admitted_client.close();

  // Every reply is one whole frame within the largest reply cap.
  while (true) {
    auto frame = platform::read_frame(client, kParcelLabelDownloadReplyCap, platform::deadline_after(2s));
    if (!frame) break;
    check(!frame->empty(), "replies are not empty");
  }
  return 0;
}
