// One print attempt: one parcel's rendered label printed once on one queue, under the print-attempt journal.
// Each phase is written to the journal before the next step, so that after a crash the recovery pass settles
// the attempt without printing the label a second time; once a row has left BEGIN_PENDING this code never
// prints it again. Everything is synchronous and blocks the calling thread (the machine-control worker).
//
//   auto id = derive_initial_print_attempt_id(run_key, parcel_unique_id);
//   auto outcome = run_initial_print_attempt({operations, journal, printer, session, request});
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/label_raster.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-windows/printer_backend.hpp"

namespace brenvia::shipping {

// ---- attempt ids --------------------------------------------------------------------------------------------

enum class PrintAttemptPurpose : std::uint8_t { INITIAL, REPRINT };

// SHA-256 over the purpose text, 0x00, `first`, 0x00, `second`, as 64 lower-case hexadecimal characters. The same
// inputs always give the same id, which is how a repeated request finds its journal row. Fails only when the
// digest cannot be computed (AGENT_INTERNAL_ERROR).
Result<std::string, AgentError> derive_print_attempt_id(PrintAttemptPurpose purpose, std::string_view first,
                                                        std::string_view second);
// The automatic run: INITIAL over (runId, shipmentUniqueId) gives the run key, INITIAL over (run key,
// parcelUniqueId) the parcel's attempt id.
Result<std::string, AgentError> derive_initial_print_attempt_id(std::string_view first, std::string_view second);
// A reprint: REPRINT over (reprintCommandId, parcelUniqueId).
Result<std::string, AgentError> derive_reprint_attempt_id(std::string_view first, std::string_view second);

// ---- the run --------------------------------------------------------------------------------------------------

// What the caller hands over; read only for the duration of the call.
struct PrintAttemptRequest {
  std::string shipment_unique_id;
  std::string attempt_id;
  std::string parcel_unique_id;
  std::string label_sha256;  // 64 hexadecimal digits, either case; sent to the cloud as given
  std::string printer_name;  // sent to the cloud; must equal queue_name byte for byte
  std::string queue_name;    // probed and printed to
  PrinterPaperFormV1 paper_form;
  PrintTemplateProfileV1 template_profile;
  LabelRaster raster;
  std::optional<std::string> reprint_command_id;  // present exactly for a reprint
  std::uint16_t horizontal_dpi = 0;
  std::uint16_t vertical_dpi = 0;
};

// The spooler-job watch. Every caller in the service passes the defaults.
struct PrintAttemptTiming {
  std::chrono::milliseconds completion_timeout{120'000};
  std::chrono::milliseconds poll_interval{100};
};

// How long a BUSY queue is waited for, and the longest single sleep of that wait.
inline constexpr std::chrono::milliseconds kPrinterReadyWait{5'000};
inline constexpr std::chrono::milliseconds kPrinterReadyStep{100};

// Ready, or: the probe's error; PRINTER_UNAVAILABLE [{queue, UNAVAILABLE}] at once for an unavailable queue;
// PRINTER_UNAVAILABLE [{queue, BUSY}] when the queue is still BUSY after 5 s.
Result<void, AgentError> wait_printer_queue_ready(const windows::PrinterBackend& printer, std::string_view queue_name,
                                                  const PrintClock& clock = system_print_clock());

// Printed, or PRINT_RESULT_UNKNOWN (no message, no issues) when the job failed, its state or the queue could not
// be read, the queue became unavailable, or the job was still pending at the time-out.
Result<void, AgentError> watch_spooler_job(const windows::PrinterBackend& printer, std::string_view queue_name,
                                           std::string_view job_id, const PrintAttemptTiming& timing,
                                           const PrintClock& clock = system_print_clock());

// The request checks that run before anything is recorded or opened: BACKEND_REQUEST_REJECTED (code only) for
// the first that fails.
Result<void, AgentError> check_print_attempt_request(const PrintAttemptRequest& request);

// One attempt call: what every entry point takes. The references must outlive the call; `timing` and `clock`
// default to the service's watch and the system clocks.
struct PrintAttemptCall {
  const ShippingOperations& operations;
  const PrintRecoveryJournal& journal;
  const windows::PrinterBackend& printer;
  std::string_view bridge_session_id;
  const PrintAttemptRequest& request;
  PrintAttemptTiming timing{};
  const PrintClock& clock = system_print_clock();
};

// Drives one attempt from the raster to the cloud's confirmation. A repeated request meets its journal row: a
// settled row returns its outcome without any call, a row in READY_TO_SUBMIT or JOB_SUBMITTED answers
// PRINT_RESULT_UNKNOWN (only the recovery pass may settle it), and a row for another attempt under the same id
// is COMMAND_CONFLICT. A job that did not print is cancelled in the spooler before the attempt is recorded as
// RESULT_UNKNOWN, so that a queue resumed later never prints a label the cloud may already have reprinted.
Result<PrintAttemptOutcome, AgentError> run_print_attempt(const PrintAttemptCall& call);

// What the journal alone answers for an attempt, read before its label is downloaded and rendered, so that a
// parcel that cannot print again costs no download: the stored outcome of a COMPLETED, ABORTED or RESULT_UNKNOWN
// row, or PRINT_RESULT_UNKNOWN for a row in READY_TO_SUBMIT or JOB_SUBMITTED, exactly as run_print_attempt
// would answer them. None when the attempt needs its label: no row, a row still to be begun or finished on the
// cloud, or a row for another shipment, parcel, purpose or reprint command (which the run, given the label,
// answers with COMMAND_CONFLICT). The label digest and printer are not compared: a settled row never prints
// again whatever they are. The journal's error is returned.
Result<std::optional<PrintAttemptOutcome>, AgentError> answer_print_attempt_from_journal(
    const PrintRecoveryJournal& journal, std::string_view attempt_id, std::string_view shipment_unique_id,
    std::string_view parcel_unique_id, const std::optional<std::string>& reprint_command_id);

// For requests without a reprint command id.
Result<PrintAttemptOutcome, AgentError> run_initial_print_attempt(const PrintAttemptCall& call);

// A request without a reprint command id is BACKEND_REQUEST_REJECTED and nothing else happens.
Result<PrintAttemptOutcome, AgentError> run_reprint_attempt(const PrintAttemptCall& call);

// The journal's spooler job id read from the back end's text: unsigned 32-bit decimal, an optional leading "+";
// none when it does not read or is 0.
std::optional<std::uint32_t> parse_spooler_job_id(std::string_view text) noexcept;

}  // namespace brenvia::shipping
