// The control pipe's size limits, in one table for the service's server and the pipe clients. A request is
// measured as the request writer writes it again (whitespace in the frame does not count), a reply as written.
// A record that does not fit is never cut or split: the server wipes it and answers ERROR
// INVALID_SERVER_RESPONSE, and a client refuses to send a request over its cap.
//
//   const ControlPipeLimits limits = control_pipe_limits(request.operation);
//   if (written.size() > limits.request_cap) ...   // refused
#pragma once

#include "agent-protocol/machine_control_operation.hpp"

#include <cstddef>

namespace brenvia {

// Frames: a request frame (its JSON, possibly with whitespace around it) and a chunk frame of raw bytes.
inline constexpr std::size_t kControlRequestFrameLimit = 589'824;
inline constexpr std::size_t kControlChunkFrameLimit = 262'144;

// Requests as written again.
inline constexpr std::size_t kControlRequestCap = 16'384;
// A whole printer inventory: 64 queues of up to 128 forms and 32 resolutions each.
inline constexpr std::size_t kPrinterInventoryRequestCap = 528'384;

// Replies as written.
inline constexpr std::size_t kControlReplyCap = 16'384;  // also every preview transfer operation
inline constexpr std::size_t kErpSourcePreviewReplyCap = 65'536;
inline constexpr std::size_t kPrintProfileRevisionReplyCap = 278'528;
// A parcel label of up to 20 MiB travels as Base64 (27,962,028 characters) inside its reply.
inline constexpr std::size_t kParcelLabelDownloadReplyCap = 29'360'128;
inline constexpr std::size_t kShippingReplyCap = 4'194'304;

struct ControlPipeLimits {
  std::size_t request_cap = kControlRequestCap;
  std::size_t reply_cap = kControlReplyCap;
  friend bool operator==(const ControlPipeLimits&, const ControlPipeLimits&) = default;
};

// The caps of one operation: by its kind, and for SHIPPING by the shipping kind (a label download may
// carry the whole PDF back).
ControlPipeLimits control_pipe_limits(const MachineControlRpcOperationV1& operation) noexcept;

}  // namespace brenvia
