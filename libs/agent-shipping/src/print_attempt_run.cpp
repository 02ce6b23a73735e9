/*
 * Runs one print attempt for a label, from checking the request to completion on the cloud,
 * recording each phase in the recovery journal before acting on it. run_print_attempt checks the
 * request, then AttemptRun looks up the attempt id. A new attempt waits for a ready queue, creates
 * a BEGIN_PENDING row and asks the cloud to begin. A stored attempt must match the request, and
 * then either resumes from its phase or is answered from it. After begin, submit waits for the
 * queue again, sends the raster, records the spooler job id, watches the job, and settles as
 * completion, abort or result-unknown through the settlement helpers.
 */
#include "agent-shipping/print_attempt_run.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-shipping/print_attempt_settlement.hpp"

namespace brenvia::shipping {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;
using windows::PrinterQueueState;
using windows::SpoolerJobState;

// Upper bound for each paper side in tenths of a millimetre, checked by paper_size_fits.
constexpr std::uint32_t kMaxPaperTenthsMm = 32767;
// Keeps the pixel count below 2^62, so pixels * 4 stays below 2^64 and the byte-count check cannot
// wrap.
constexpr std::uint64_t kMaxRasterPixels = std::uint64_t{1} << 62;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

// The error names the queue and the kind of issue, so the caller can report which printer failed
// and why.
AgentError printer_unavailable(std::string_view queue_name, PrinterQueueIssueKindV1 issue) {
  AgentError error = AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE);
  error.printer_issues.push_back(PrinterQueueIssueV1{std::string(queue_name), issue});
  return error;
}

// The profile must state the size, and it must equal the form's size exactly and lie within 1 to
// 32767.
bool paper_size_fits(const std::optional<std::uint32_t>& profile_size, std::uint32_t form_size) {
  return profile_size && *profile_size == form_size && *profile_size >= 1 && *profile_size <= kMaxPaperTenthsMm;
}

// The part of the identity a caller knows before it has the label and the printer.
bool same_parcel_attempt(const Record& stored, std::string_view attempt_id, std::string_view shipment_unique_id,
                         std::string_view parcel_unique_id, const std::optional<std::string>& reprint_command_id) {
  // A row is REPRINT exactly when a reprint command id is given, and that id must match too; only
  // STRICT_SPOOLER rows match.
  return stored.attempt_id == attempt_id && stored.shipment_unique_id == shipment_unique_id &&
         stored.parcel_unique_id == parcel_unique_id &&
         (stored.purpose == PrintAttemptRecoveryPurposeV1::REPRINT) == reprint_command_id.has_value() &&
         stored.reprint_command_id == reprint_command_id &&
         stored.completion_mode == PrintCompletionModeV1::STRICT_SPOOLER;
}

// The stored row must be this very attempt; anything else under the same id is a conflict.
bool same_attempt(const Record& stored, const PrintAttemptRequest& request) {
  // The stored digest must be exactly 64 characters; its letter case is ignored.
  return same_parcel_attempt(stored, request.attempt_id, request.shipment_unique_id, request.parcel_unique_id,
                             request.reprint_command_id) &&
         stored.label_sha256.size() == 64 && ascii_iequals(stored.label_sha256, request.label_sha256) &&
         stored.printer_name == request.queue_name;
}

// The phases a repeated run answers without any call: the settled ones, and the two that only the recovery pass
// may settle since the label may be in the spooler already.
std::optional<Result<PrintAttemptOutcome, AgentError>> answer_without_call(Phase phase) {
  switch (phase) {
    case Phase::READY_TO_SUBMIT:
    case Phase::JOB_SUBMITTED: return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
    case Phase::COMPLETED: return PrintAttemptOutcome::Completed;
    case Phase::ABORTED: return PrintAttemptOutcome::Aborted;
    case Phase::RESULT_UNKNOWN: return PrintAttemptOutcome::ResultUnknown;
    // These phases return nothing here, so the caller goes on to continue them.
    case Phase::BEGIN_PENDING:
    case Phase::COMPLETION_PENDING_SERVER:
    case Phase::ABORT_PENDING: break;
  }
  return std::nullopt;
}

Record new_record(const PrintAttemptRequest& request, const PrintClock& clock) {
  Record record;
  record.attempt_id = request.attempt_id;
  record.shipment_unique_id = request.shipment_unique_id;
  record.parcel_unique_id = request.parcel_unique_id;
  // Stored in lowercase; comparisons against it ignore case.
  record.label_sha256 = ascii_lowercase(request.label_sha256);
  record.printer_name = request.queue_name;
  record.purpose =
      request.reprint_command_id ? PrintAttemptRecoveryPurposeV1::REPRINT : PrintAttemptRecoveryPurposeV1::INITIAL;
  record.reprint_command_id = request.reprint_command_id;
  record.phase = Phase::BEGIN_PENDING;
  record.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  record.updated_at_unix = clock.unix_now();
  return record;
}

// One attempt's run: the arguments every step of it needs.
class AttemptRun {
 public:
  explicit AttemptRun(const PrintAttemptCall& call)
      : settlement_{call.operations, call.journal, call.bridge_session_id, call.clock},
        printer_(call.printer),
        request_(call.request),
        timing_(call.timing) {}

  Result<PrintAttemptOutcome, AgentError> run() {
    // The attempt id is the journal key; its presence decides between a new run and a resumed one.
    auto stored = settlement_.journal.get(request_.attempt_id);
    if (!stored) return fail(std::move(stored).error());
    if (!*stored) {
      // The queue must be ready before any row exists, so a busy or unavailable printer leaves no
      // journal trace.
      if (auto ready = wait_printer_queue_ready(printer_, request_.queue_name, settlement_.clock); !ready) {
        return fail(std::move(ready).error());
      }
      Record record = new_record(request_, settlement_.clock);
      // The row is written before the begin call, so the recovery pass can abort it if the run
      // stops.
      if (auto created = settlement_.journal.create(record); !created) return fail(std::move(created).error());
      return begin(std::move(record));
    }
    Record record = std::move(**stored);
    if (!same_attempt(record, request_)) return fail(code_only(AgentErrorCode::COMMAND_CONFLICT));

    // Settled phases and phases that may already have a spooler job are answered without touching
    // the printer or the cloud.
    if (auto answered = answer_without_call(record.phase)) return std::move(*answered);
    switch (record.phase) {
      case Phase::BEGIN_PENDING:
        if (auto ready = wait_printer_queue_ready(printer_, request_.queue_name, settlement_.clock); !ready) {
          return fail(std::move(ready).error());
        }
        return begin(std::move(record));
      case Phase::COMPLETION_PENDING_SERVER: return finish_print_completion(settlement_, std::move(record));
      case Phase::ABORT_PENDING: return finish_print_abort(settlement_, std::move(record));
      case Phase::READY_TO_SUBMIT:
      case Phase::JOB_SUBMITTED:
      case Phase::COMPLETED:
      case Phase::ABORTED:
      case Phase::RESULT_UNKNOWN: break;  // answered above
    }
    // Reached only for a phase value outside the enumerators.
    return fail(code_only(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  }

 private:
  Result<void, AgentError> move_row(Record& record, Phase from, Phase next) {
    // The record is changed before the journal checks `from`, so it carries the new phase even
    // when the transition is refused.
    record.phase = next;
    record.updated_at_unix = phase_change_time(settlement_.clock, record.updated_at_unix);
    return settlement_.journal.transition(from, record);
  }

  Result<PrintAttemptOutcome, AgentError> begin(Record record) {
    // request_.printer_name equals queue_name here, because check_print_attempt_request requires
    // it.
    const ShippingPrintAttemptBeginRequestV1 body{request_.attempt_id, request_.parcel_unique_id,
                                                  request_.label_sha256, request_.printer_name};
    auto answer = request_.reprint_command_id
                      ? settlement_.operations.begin_reprint_attempt(settlement_.bridge_session_id,
                                                                     *request_.reprint_command_id,
                                                                     request_.shipment_unique_id, body)
                      : settlement_.operations.begin_print_attempt(settlement_.bridge_session_id,
                                                                   request_.shipment_unique_id, body);
    if (!answer) return fail(std::move(answer).error());
    PrintAttemptCallV1 call;
    call.kind = request_.reprint_command_id ? PrintAttemptCallKind::begin_reprint : PrintAttemptCallKind::begin;
    call.attempt_id = request_.attempt_id;
    call.shipment_unique_id = request_.shipment_unique_id;
    call.parcel_unique_id = request_.parcel_unique_id;
    call.printer_name = request_.queue_name;
    call.reprint = request_.reprint_command_id.has_value();
    // A rejected answer fails and leaves the row at BEGIN_PENDING.
    if (!print_attempt_answer_accepted(*answer, call)) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));

    // READY_TO_SUBMIT is recorded before anything is printed, so from here on a repeated run
    // answers PRINT_RESULT_UNKNOWN instead of beginning again.
    if (auto moved = move_row(record, Phase::BEGIN_PENDING, Phase::READY_TO_SUBMIT); !moved) {
      return fail(std::move(moved).error());
    }
    return submit(std::move(record));
  }

  // From READY_TO_SUBMIT on, the label is never printed again: every doubt ends as RESULT_UNKNOWN on the cloud,
  // or leaves the row for the recovery pass.
  Result<PrintAttemptOutcome, AgentError> submit(Record record) {
    if (!wait_printer_queue_ready(printer_, request_.queue_name, settlement_.clock)) {
      // Nothing was printed: withdraw the attempt. The readiness error is replaced by the plain refusal.
      if (auto moved = move_row(record, Phase::READY_TO_SUBMIT, Phase::ABORT_PENDING); !moved) {
        return fail(std::move(moved).error());
      }
      auto aborted = finish_print_abort(settlement_, std::move(record));
      if (!aborted) return fail(std::move(aborted).error());
      return fail(code_only(AgentErrorCode::PRINTER_UNAVAILABLE));
    }

    auto job_text = printer_.print_label_raster(request_.queue_name, request_.paper_form, request_.horizontal_dpi,
                                                request_.vertical_dpi, request_.template_profile, request_.raster);
    // A failed submission is marked unknown with no job id.
    if (!job_text) {
      return mark_print_result_unknown(settlement_, std::move(record), Phase::READY_TO_SUBMIT, std::nullopt,
                                       kPrintSubmissionUnknown);
    }
    // For example, "+42" parses to 42; "0" or text that is not digits ends as unknown with
    // kPrintJobIdUnknown.
    const std::optional<std::uint32_t> job_id = parse_spooler_job_id(*job_text);
    if (!job_id) {
      return mark_print_result_unknown(settlement_, std::move(record), Phase::READY_TO_SUBMIT, std::nullopt,
                                       kPrintJobIdUnknown);
    }

    // A copy still at READY_TO_SUBMIT with no job id, used if neither journal write lands.
    const Record ready = record;
    record.spooler_job_id = job_id;
    auto submitted = move_row(record, Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED);
    // The watch runs even when the journal refused: the job is in the spooler either way, and its state decides
    // nothing until the job id is recorded.
    auto watched = watch_spooler_job(printer_, request_.queue_name, *job_text, timing_, settlement_.clock);
    // A refused move gets one retry of the same transition. If that fails too, the row is marked
    // unknown from READY_TO_SUBMIT with job_id passed along, and a job not seen printed is
    // cancelled.
    if (!submitted && !settlement_.journal.transition(Phase::READY_TO_SUBMIT, record)) {
      if (!watched) (void)printer_.cancel_spooler_job(request_.queue_name, *job_text);
      return mark_print_result_unknown(settlement_, ready, Phase::READY_TO_SUBMIT, job_id,
                                       kPrintJournalUpdateUnknown);
    }
    if (!watched) {
      // A job still pending, held or stopped would print once the queue resumes, perhaps after a person has
      // answered the print check "not output" and a reprint followed: take it out first. A refused cancel
      // changes nothing of the outcome.
      (void)printer_.cancel_spooler_job(request_.queue_name, *job_text);
      return mark_print_result_unknown(settlement_, std::move(record), Phase::JOB_SUBMITTED, job_id,
                                       kPrintJobResultUnknown);
    }
    // A printed job moves to COMPLETION_PENDING_SERVER in the journal before the cloud is told.
    if (auto moved = move_row(record, Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER); !moved) {
      return fail(std::move(moved).error());
    }
    return finish_print_completion(settlement_, std::move(record));
  }

  SettlementContext settlement_;
  const windows::PrinterBackend& printer_;
  // These are references into the call, so a run must end within run_print_attempt.
  const PrintAttemptRequest& request_;
  const PrintAttemptTiming& timing_;
};

}  // namespace

Result<std::string, AgentError> derive_print_attempt_id(PrintAttemptPurpose purpose, std::string_view first,
                                                        std::string_view second) {
  const std::string_view purpose_text = purpose == PrintAttemptPurpose::REPRINT ? "REPRINT" : "INITIAL";
  std::string input;
  input.reserve(purpose_text.size() + first.size() + second.size() + 2);
  input.append(purpose_text);
  // NUL separators keep the parts apart: ("ab", "c") and ("a", "bc") hash "INITIAL\0ab\0c" and
  // "INITIAL\0a\0bc", which differ.
  input.push_back('\0');
  input.append(first);
  input.push_back('\0');
  input.append(second);
  // The hex digest easily meets the 16-character minimum that check_print_attempt_request sets for
  // attempt ids.
  auto digest = sha256_hex(std::string_view(input));
  if (!digest) return fail(crypto_agent_error(digest.error()));
  return std::move(*digest);
}

Result<std::string, AgentError> derive_initial_print_attempt_id(std::string_view first, std::string_view second) {
  return derive_print_attempt_id(PrintAttemptPurpose::INITIAL, first, second);
}

Result<std::string, AgentError> derive_reprint_attempt_id(std::string_view first, std::string_view second) {
  return derive_print_attempt_id(PrintAttemptPurpose::REPRINT, first, second);
}

std::optional<std::uint32_t> parse_spooler_job_id(std::string_view text) noexcept {
  // One leading plus sign is allowed; "+" alone becomes empty and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: "4294967295" passes and "4294967296" fails on its last digit; the
    // uint64 product cannot overflow first.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Zero is refused, so a recorded job id is never 0, which check_job in recovery also treats as
  // broken.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<void, AgentError> wait_printer_queue_ready(const windows::PrinterBackend& printer, std::string_view queue_name,
                                                  const PrintClock& clock) {
  const auto start = clock.monotonic_now();
  for (;;) {
    auto state = printer.probe_printer_queue_state(queue_name);
    if (!state) return fail(std::move(state).error());
    // UNAVAILABLE fails at once; only BUSY waits, within kPrinterReadyWait measured on the
    // monotonic clock.
    switch (*state) {
      case PrinterQueueState::READY: return {};
      case PrinterQueueState::UNAVAILABLE: return fail(printer_unavailable(queue_name, PrinterQueueIssueKindV1::UNAVAILABLE));
      case PrinterQueueState::BUSY: break;
    }
    const auto waited = clock.monotonic_now() - start;
    if (waited >= kPrinterReadyWait) return fail(printer_unavailable(queue_name, PrinterQueueIssueKindV1::BUSY));
    // The last sleep is cut to the time left: with 1 s left and a longer step, it sleeps 1 s.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kPrinterReadyWait - waited);
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kPrinterReadyStep, left));
  }
}

Result<void, AgentError> watch_spooler_job(const windows::PrinterBackend& printer, std::string_view queue_name,
                                           std::string_view job_id, const PrintAttemptTiming& timing,
                                           const PrintClock& clock) {
  // Every way of giving up yields the same PRINT_RESULT_UNKNOWN.
  const auto unknown = [] { return fail(AgentError::of(AgentErrorCode::PRINT_RESULT_UNKNOWN)); };
  const auto start = clock.monotonic_now();
  for (;;) {
    auto state = printer.query_spooler_job_state(queue_name, job_id);
    if (!state || *state == SpoolerJobState::FAILED) return unknown();
    if (*state == SpoolerJobState::PRINTED) return {};
    // Still pending: worth waiting for only while the queue itself can still print it.
    auto queue = printer.probe_printer_queue_state(queue_name);
    if (!queue || *queue == PrinterQueueState::UNAVAILABLE) return unknown();
    // The deadline is checked after each query, so the job's state is read once more after the
    // final sleep even if that runs past completion_timeout.
    if (clock.monotonic_now() - start >= timing.completion_timeout) return unknown();
    clock.sleep_for(timing.poll_interval);
  }
}

Result<void, AgentError> check_print_attempt_request(const PrintAttemptRequest& request) {
  const PrintTemplateProfileV1& profile = request.template_profile;
  const LabelRaster& raster = request.raster;
  // The product is taken in 64 bits.
  const std::uint64_t pixels = std::uint64_t{raster.width} * raster.height;
  // Four bytes per pixel: a 100 by 50 raster needs 20000 bytes.
  const bool valid =
      !request.shipment_unique_id.empty() && request.attempt_id.size() >= 16 && !request.parcel_unique_id.empty() &&
      is_hex64(request.label_sha256) && request.printer_name == request.queue_name &&
      !trim_white_space(request.queue_name).empty() && profile.completion_mode == PrintCompletionModeV1::STRICT_SPOOLER &&
      profile.paper_id == request.paper_form.paper_id &&
      paper_size_fits(profile.paper_width_tenths_mm, request.paper_form.width_tenths_mm) &&
      paper_size_fits(profile.paper_height_tenths_mm, request.paper_form.height_tenths_mm) &&
      request.horizontal_dpi != 0 && request.vertical_dpi != 0 && pixels < kMaxRasterPixels &&
      raster.pixels.size() == pixels * 4;
  if (!valid) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  return {};
}

Result<std::optional<PrintAttemptOutcome>, AgentError> answer_print_attempt_from_journal(
    const PrintRecoveryJournal& journal, std::string_view attempt_id, std::string_view shipment_unique_id,
    std::string_view parcel_unique_id, const std::optional<std::string>& reprint_command_id) {
  auto stored = journal.get(attempt_id);
  if (!stored) return fail(std::move(stored).error());
  // No row, or a row for another parcel attempt, gives an empty answer and the caller must run the
  // attempt. The label digest and printer are not compared here.
  if (!*stored || !same_parcel_attempt(**stored, attempt_id, shipment_unique_id, parcel_unique_id,
                                       reprint_command_id)) {
    return std::optional<PrintAttemptOutcome>();
  }
  auto answered = answer_without_call((*stored)->phase);
  // Phases still in progress give an empty answer; the READY_TO_SUBMIT and JOB_SUBMITTED errors
  // pass through below.
  if (!answered) return std::optional<PrintAttemptOutcome>();
  if (!*answered) return fail(std::move(*answered).error());
  return std::optional<PrintAttemptOutcome>(**answered);
}

Result<PrintAttemptOutcome, AgentError> run_print_attempt(const PrintAttemptCall& call) {
  if (auto checked = check_print_attempt_request(call.request); !checked) return fail(std::move(checked).error());
  return AttemptRun(call).run();
}

Result<PrintAttemptOutcome, AgentError> run_initial_print_attempt(const PrintAttemptCall& call) {
  return run_print_attempt(call);
}

Result<PrintAttemptOutcome, AgentError> run_reprint_attempt(const PrintAttemptCall& call) {
  // A reprint needs its command id; run_print_attempt itself accepts a request with or without
  // one.
  if (!call.request.reprint_command_id) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  return run_print_attempt(call);
}

}  // namespace brenvia::shipping
