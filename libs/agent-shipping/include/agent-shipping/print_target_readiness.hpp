// Which (provider, template) pairs of the active print profile this machine can print right now. The automatic
// run sends them with every poll for work and does not poll without one; test batches wait a few seconds for
// one. A pair is a print target when the profile binds it to a queue, the binding and template pass the profile
// checks against the current printer catalogue, and the spooler reports the queue READY.
//
// An unhealthy queue never fails an evaluation: it becomes a printer issue. Only reading the profile or the
// catalogue fails, and a missing profile is CONFIGURATION_MISSING.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-windows/print_profile_storage.hpp"
#include "agent-windows/printer_backend.hpp"

namespace brenvia::shipping {

// What readiness needs of machine control's host: the print-profile file and the printer catalogue.
class PrintTargetSource {
 public:
  virtual ~PrintTargetSource() = default;
  // The profile in force with its applied version; none when no profile is active.
  virtual Result<std::optional<windows::ActivePrintProfile>, AgentError> read_active_print_profile() const = 0;
  // Without the printable-width measuring.
  virtual Result<std::vector<PrinterQueueV1>, AgentError> collect_printer_catalog() const = 0;
};

enum class PrintTargetStatus : std::uint8_t {
  READY,        // at least one target; the issues are dropped
  BUSY,         // none ready, but a template that passes the profile checks sits on a BUSY queue
  UNAVAILABLE,  // none ready otherwise
};

struct PrintTargetReadiness {
  PrintTargetStatus status = PrintTargetStatus::UNAVAILABLE;
  // READY only: profile order (binding by binding, template by template), the texts as the profile writes them.
  std::vector<ShippingPrinterTargetV1> ready_printer_targets;
  // BUSY and UNAVAILABLE only: at most one entry per queue (the first found), in profile order.
  std::vector<PrinterQueueIssueV1> printer_issues;
  friend bool operator==(const PrintTargetReadiness&, const PrintTargetReadiness&) = default;
};

// How long a test batch waits for a busy printer, and how often it looks again.
inline constexpr std::chrono::milliseconds kPrintTargetWait{5000};
inline constexpr std::chrono::milliseconds kPrintTargetPollStep{100};

// One evaluation: probes every bound queue through the back end, once per binding. Each binding gets an issue
// unless it has a usable template on a READY queue: UNAVAILABLE when the probe failed or said so, BUSY, or, on a
// READY queue without a usable template, PROFILE_MISMATCH when the catalogue has a PHYSICAL, AVAILABLE queue of
// that name (else UNAVAILABLE).
Result<PrintTargetReadiness, AgentError> evaluate_print_targets(const PrintTargetSource& source,
                                                                const windows::PrinterBackend& backend);

// The ready targets now; BUSY and UNAVAILABLE fail with PRINTER_UNAVAILABLE carrying the printer issues.
Result<std::vector<ShippingPrinterTargetV1>, AgentError> check_print_target_once(const PrintTargetSource& source,
                                                                                 const windows::PrinterBackend& backend);

// The ready targets, waiting out BUSY for up to kPrintTargetWait in steps of at most kPrintTargetPollStep;
// UNAVAILABLE fails at once, a BUSY that outlasts the wait fails with the last issues (both PRINTER_UNAVAILABLE).
Result<std::vector<ShippingPrinterTargetV1>, AgentError> wait_print_target_ready(const PrintTargetSource& source,
                                                                                 const windows::PrinterBackend& backend,
                                                                                 const PrintClock& clock);

}  // namespace brenvia::shipping
