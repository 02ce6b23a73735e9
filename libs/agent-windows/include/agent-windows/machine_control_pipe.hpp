// The service's end of the control pipe, through which Vornpanel and Vornrefit reach the running
// service. One listener, one connection served at a time, several request/reply exchanges per
// connection; the records themselves are the record side's (a ControlPipeHandler): this server moves
// frames, checks the client and applies the size caps and the gate.
//
// Linux stand-in for the named pipe: a Unix-domain stream socket named after the pipe in the run
// folder, mode 0666 (any local user may connect; the checks refuse the rest). The pipe's single
// instance becomes one listener with a small backlog: a second client waits there while one is
// served, and a full backlog refuses further connects with EAGAIN (Win32 231, which the clients retry).
//
// The socket cannot refuse anybody before the connect, so the client is checked right after the accept,
// before a byte of it is read: session (a service outside any login session is dropped without a reply),
// user, elevation, the configured user, and for that user the program image. A refused client gets its
// ERROR reply and is closed with its request unread. An admitted client is held to deadlines: its first
// frame whole within first_frame of the accept, each later request started within next_request of the
// previous reply and, once started, whole within frame_whole; every write is bounded by write. Endings
// the client causes (gone, too slow, a length out of bounds, session 0) are followed by no pause, and a
// failure text is recorded at most once per record_gap, so neither a slow client nor a connect-close
// loop can keep the desktop program out or flood the event record.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-platform/platform_error.hpp"
#include "agent-protocol/machine_control_pipe_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brenvia::windows {

// Size caps the record side picks per operation kind (the table is the protocol's). Requests are measured
// as the request writer writes them again after reading (extra whitespace in the frame does not count),
// replies as written.
using brenvia::kControlReplyCap;
using brenvia::kControlRequestCap;
using brenvia::kErpSourcePreviewReplyCap;
using brenvia::kParcelLabelDownloadReplyCap;
using brenvia::kPrinterInventoryRequestCap;
using brenvia::kPrintProfileRevisionReplyCap;
using brenvia::kShippingReplyCap;

// Operation kinds 0 to 3 (background status, maintenance request and withdrawal, a print-check answer)
// are open to limited access; every kind is open to full access.
inline constexpr std::uint8_t kLimitedAccessKindCount = 4;

enum class ControlAccess : std::uint8_t {
  full,     // the configured user running vornpanel from the service's folder
  limited,  // any other elevated client
};

// On whose behalf a request runs.
struct ControlCaller {
  // The client's own SID text with full access, the configured user's with limited access.
  std::string_view user_sid;
  ControlAccess access = ControlAccess::limited;
};

// The two operations that carry a raw chunk frame beside their JSON.
enum class ControlChunkRole : std::uint8_t {
  none,
  source_chunk_read,     // the reply may be followed by a chunk frame from the service
  artifact_chunk_write,  // the request is followed by a chunk frame from the client
};

// What the server needs to know of a request that the record side has read.
struct ControlRequestFacts {
  std::uint32_t protocol_version = 0;
  std::string bridge_session_id;
  std::uint8_t operation_kind = 0;  // the kind's index on the wire
  ControlChunkRole chunk_role = ControlChunkRole::none;
  // The size of the request as the request writer writes it again; none when that writer failed.
  std::optional<std::size_t> written_size;
  std::size_t request_cap = kControlRequestCap;
  std::size_t reply_cap = kControlReplyCap;
};

// A request as the record side read it: the facts, and whatever the record side keeps for the answer.
class ControlRequest {
 public:
  virtual ~ControlRequest() = default;
  virtual const ControlRequestFacts& facts() const noexcept = 0;
};

struct ControlReply {
  // The written response; none when the reply writer failed.
  std::optional<SecretBuffer> response;
  // Raw bytes that follow the reply: only for a source-chunk read answered with a source chunk.
  std::optional<SecretBuffer> chunk;
};

// The record side. All calls come from the server's one thread, one request at a time.
class ControlPipeHandler {
 public:
  virtual ~ControlPipeHandler() = default;
  // Reads one request payload; null when it does not read (why is the reader's own business: it is
  // neither sent nor recorded).
  virtual std::unique_ptr<ControlRequest> read_request(std::string_view payload) = 0;
  // Every operation but the two chunk operations.
  virtual ControlReply handle_request(const ControlCaller& caller, ControlRequest& request) = 0;
  // A source-chunk read: the reply, with the chunk when the reply says one follows.
  virtual ControlReply handle_source_chunk(const ControlCaller& caller, ControlRequest& request) = 0;
  // An artifact-chunk write, with the chunk frame that followed the request.
  virtual ControlReply handle_artifact_chunk(const ControlCaller& caller, ControlRequest& request,
                                             SecretBuffer chunk) = 0;
};

struct ControlPipeHooks {
  // read_configuring_user_record (required): the configured user's SID text, none when nobody configured the
  // device (every client then gets CONFIGURATION_MISSING), or a failure whose message is recorded.
  std::function<Result<std::optional<std::string>, AgentError>()> read_configured_user;
  // record_service_event: failures are recorded as "service_start_error" with their text.
  std::function<void(std::string_view event, std::string_view detail)> record_event;
  // Asked when a connection ends; yes starts the idle watchdog (may be empty: never).
  std::function<bool()> idle_stop_requested;
  // What the idle watchdog does when nobody came within idle_stop_delay: set the service's stop flag.
  std::function<void()> request_service_stop;
};

struct ControlPipeOptions {
  std::filesystem::path socket_path;
  // Where vornpanel must live for full access; none: the folder of the running program.
  std::optional<std::filesystem::path> panel_folder;
  std::chrono::milliseconds first_frame{5000};
  std::chrono::milliseconds next_request{120000};
  std::chrono::milliseconds frame_whole{5000};
  std::chrono::milliseconds write{10000};
  // The pause after a failure the server itself met (none after one the client caused).
  std::chrono::milliseconds failure_pause{250};
  std::chrono::milliseconds record_gap{60000};
  std::chrono::milliseconds idle_stop_delay{30000};
  // Clients that may wait while one is served before a connect fails with EAGAIN.
  int backlog = 4;
};

// <root>/run/<DATA_DIRECTORY>/<pipe name>: the socket of this build's CONTROL_PIPE.
Result<std::filesystem::path, platform::PlatformError> control_pipe_socket_path();

// Serves clients until `stop` is requested (the service passes a token that never is: the thread ends
// with the process). Never fails; failures are recorded and the server goes on.
void run_control_pipe_server(ControlPipeHandler& handler, const ControlPipeHooks& hooks,
                             const ControlPipeOptions& options, std::stop_token stop = {});

}  // namespace brenvia::windows
