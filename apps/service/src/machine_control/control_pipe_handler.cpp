/*
 * Connects machine-control records to the Windows control-pipe server. read_request parses a frame
 * into a ReadRequest, which holds the request and the facts worked out from it once, when it is
 * built. The server reads those facts, then calls one handle_* method. That method moves the
 * request out and returns the written response as a ControlReply. Ordinary requests go to
 * handle_control_request; both chunk handlers pass the request to reject_control_request instead.
 */
#include "machine_control/control_pipe_handler.hpp"

#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

#include <string>
#include <utility>

namespace brenvia::service {
namespace {

using Kind = MachineControlRpcOperationKind;

// A request that read, kept for its answer.
class ReadRequest final : public windows::ControlRequest {
 public:
  // facts_ is computed from request_ after the move, which works only because request_ is declared
  // before facts_; members initialise in declaration order.
  explicit ReadRequest(MachineControlRpcRequestV1 request)
      : request_(std::move(request)), facts_(control_request_facts(request_)) {}
  const windows::ControlRequestFacts& facts() const noexcept override { return facts_; }
  // Moves the request out, so it can be used once; each handle_* method calls it exactly once per
  // request.
  MachineControlRpcRequestV1 take() { return std::move(request_); }

 private:
  MachineControlRpcRequestV1 request_;
  windows::ControlRequestFacts facts_;
};

// If the response cannot be written, the reply is returned default-constructed, with no response
// set.
windows::ControlReply written(const MachineControlRpcResponseV1& response) {
  windows::ControlReply reply;
  if (auto text = write_machine_control_response(response)) reply.response = SecretBuffer::take(*text);
  return reply;
}

// The cast is unchecked and relies on every request reaching a handler having come from
// read_request, which only ever builds ReadRequest.
MachineControlRpcRequestV1 taken(windows::ControlRequest& request) {
  return static_cast<ReadRequest&>(request).take();
}

}  // namespace

windows::ControlRequestFacts control_request_facts(const MachineControlRpcRequestV1& request) {
  windows::ControlRequestFacts facts;
  const auto kind = request.operation.kind();
  facts.protocol_version = request.protocol_version;
  facts.bridge_session_id = std::string(operation_bridge_session_id(request.operation));
  facts.operation_kind = static_cast<std::uint8_t>(kind);
  // Only these two kinds get a chunk role; every other kind keeps the default role of
  // ControlRequestFacts.
  if (kind == Kind::READ_LABEL_PDF_PREVIEW_SOURCE_PDF_CHUNK) facts.chunk_role = windows::ControlChunkRole::source_chunk_read;
  if (kind == Kind::WRITE_LABEL_PDF_PREVIEW_ARTIFACT_CHUNK) {
    facts.chunk_role = windows::ControlChunkRole::artifact_chunk_write;
  }
  // The size is measured by writing the request out again; if that fails, written_size keeps its
  // default.
  if (auto text = write_machine_control_request(request)) {
    facts.written_size = text->size();
    SecretBuffer::take(*text);  // requests may carry records a client would not want left in freed memory
  }
  const ControlPipeLimits limits = control_pipe_limits(request.operation);
  facts.request_cap = limits.request_cap;
  facts.reply_cap = limits.reply_cap;
  return facts;
}

std::unique_ptr<windows::ControlRequest> MachineControlPipeHandler::read_request(std::string_view payload) {
  auto request = read_machine_control_request(payload);
  // A payload that does not read as a request yields nullptr, and no ReadRequest is made.
  if (!request) return nullptr;
  return std::make_unique<ReadRequest>(std::move(*request));
}

windows::ControlReply MachineControlPipeHandler::handle_request(const windows::ControlCaller& caller,
                                                                windows::ControlRequest& request) {
  return written(handle_control_request(*dependencies_, caller.user_sid, taken(request)));
}

windows::ControlReply MachineControlPipeHandler::handle_source_chunk(const windows::ControlCaller& caller,
                                                                     windows::ControlRequest& request) {
  return written(reject_control_request(caller.user_sid, taken(request), {}));
}

windows::ControlReply MachineControlPipeHandler::handle_artifact_chunk(const windows::ControlCaller& caller,
                                                                       windows::ControlRequest& request,
                                                                       SecretBuffer chunk) {
  // The reject call sees the chunk's bytes only while chunk is alive, which is until this method
  // returns.
  return written(reject_control_request(caller.user_sid, taken(request), chunk.bytes()));
}

}  // namespace brenvia::service
