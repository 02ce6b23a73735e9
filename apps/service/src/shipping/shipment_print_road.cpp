/*
 * Prints shipments parcel by parcel through shared entries. Each entry settles the print-attempt
 * journal first, fetches the shipment, checks the cloud's allowed actions, prints every unprinted
 * parcel in order and backfills when the shipment allows it. For one parcel, print_parcel derives
 * the attempt id and lets the journal answer first. Only then does it download the label, choose
 * the printer and renderer capability, render, rasterise, check the page size and run the initial
 * or reprint attempt. Step failures after the journal pass through StepFailure, which stores an
 * automatic-run failure record when the job carries a failure reference.
 */
#include "shipping/shipment_print_road.hpp"

#include "shipping/label_print_setup.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-render/shipment_label.hpp"
#include "agent-shipping/print_attempt_recovery.hpp"
#include "agent-shipping/print_target_readiness.hpp"

#include <set>
#include <utility>

namespace brenvia::service {
namespace {

using shipping::PrintAttemptOutcome;
using Stage = ShippingClientFailureStageV1;

// A process command names between 1 and this many distinct shipments.
constexpr std::size_t kMostShipmentsPerCommand = 64;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

bool is_road_identifier(std::string_view id) noexcept { return is_path_identifier(id, 1, 64); }

// An absent text and a whitespace-only text both count as missing.
bool has_text(const std::optional<std::string>& text) {
  return text.has_value() && !trim_white_space(*text).empty();
}

// These two errors stop a multi-shipment command at once; any other error is kept while the
// remaining shipments are still tried.
bool ends_the_command(const AgentError& error) noexcept {
  return error.code == AgentErrorCode::AUTHORIZATION_REJECTED ||
         error.code == AgentErrorCode::LOCAL_CONFIGURATION_FAILED;
}

bool any_unprinted(const ShipmentV1& shipment) {
  for (const auto& parcel : shipment.parcels) {
    if (!parcel_printed(parcel)) return true;
  }
  return false;
}

// A step's failure: with a failure reference the automatic run's record is stored first, and its answer (the
// step's error, or LOCAL_CONFIGURATION_FAILED when nothing could be stored) ends the parcel.
struct StepFailure {
  // The tools, job and ids are held by reference, so a StepFailure must not outlive the
  // print_parcel call that builds it.
  const ShipmentPrintTools& tools;
  const ParcelPrintJob& job;
  std::string_view shipment_unique_id;
  std::string_view parcel_unique_id;

  // With no failure reference the step's error passes unchanged. Otherwise the recorded answer is
  // returned, and failure_stored is called after every recording attempt, whatever it returned.
  Result<PrintAttemptOutcome, AgentError> operator()(Stage stage, AgentError error) const {
    if (!job.failure_ref) return fail(std::move(error));
    AgentError recorded = record_shipping_failure(tools.store, *job.failure_ref, shipment_unique_id, parcel_unique_id,
                                                  stage, std::move(error), job.recorded_failures);
    if (tools.failure_stored) tools.failure_stored();
    return fail(std::move(recorded));
  }
};

}  // namespace

// Any one mark counts: a positive print count, a last print time or a manual print confirmation.
bool parcel_printed(const ShipmentParcelV1& parcel) noexcept {
  return parcel.print_count > 0 || parcel.last_printed_at.has_value() || parcel.manual_print_confirmed_at.has_value();
}

// The first parcel must be MAIN and every later one CHILD with a strictly rising sequence. MAIN,
// CHILD 2, CHILD 3 passes; CHILD 3 followed by CHILD 3 fails, as does an empty list.
bool shipment_well_formed(const ShipmentV1& shipment) noexcept {
  if (shipment.parcels.empty() || shipment.parcels.front().role != ShipmentParcelRoleV1::MAIN) return false;
  for (std::size_t i = 1; i < shipment.parcels.size(); ++i) {
    if (shipment.parcels[i].role != ShipmentParcelRoleV1::CHILD) return false;
    if (shipment.parcels[i].sequence <= shipment.parcels[i - 1].sequence) return false;
  }
  return true;
}

const ShipmentParcelV1* find_shipment_parcel(const ShipmentV1& shipment, std::string_view parcel_unique_id) noexcept {
  for (const auto& parcel : shipment.parcels) {
    if (parcel.unique_id == parcel_unique_id) return &parcel;
  }
  return nullptr;
}

// ---- the handler slots ----

Result<void, AgentError> ShipmentPrintContext::check_auto_start_targets() const {
  // The renderer must exist and be ready before the print target is checked once.
  if (tools_.renderer == nullptr || !tools_.renderer->ready()) return fail(render::LabelRenderer::not_ready_error());
  auto targets = shipping::check_print_target_once(tools_.host, tools_.printer);
  if (!targets) return fail(std::move(targets).error());
  return {};
}

Result<void, AgentError> ShipmentPrintContext::process_shipments_command(const MachineAgentOps&,
                                                                         std::string_view bridge_session_id,
                                                                         std::string_view command_id,
                                                                         const ProcessShipmentPayload& payload) const {
  return process_shipments(bridge_session_id, command_id, payload.shipment_unique_ids);
}

Result<void, AgentError> ShipmentPrintContext::reprint_parcel_command(const MachineAgentOps&,
                                                                      std::string_view bridge_session_id,
                                                                      std::string_view command_id,
                                                                      const ReprintParcelPayload& payload) const {
  return reprint_parcel(bridge_session_id, command_id, payload.shipment_unique_id, payload.parcel_unique_id);
}

// ---- the entries ----

Result<bool, AgentError> ShipmentPrintContext::settle_journal(std::string_view bridge_session_id) const {
  // Callers here act only on the failure of this call.
  return shipping::resume_print_attempt(tools_.shipping, tools_.journal, tools_.printer, bridge_session_id,
                                        *tools_.clock);
}

Result<void, AgentError> ShipmentPrintContext::process_shipments(
    std::string_view bridge_session_id, std::string_view command_id,
    const std::vector<std::string>& shipment_unique_ids) const {
  const AgentError rejected = code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  // The whole list is checked before anything prints: one bad or repeated id rejects the command
  // with no printing.
  if (shipment_unique_ids.empty() || shipment_unique_ids.size() > kMostShipmentsPerCommand) return fail(rejected);
  std::set<std::string_view> seen;
  for (const auto& id : shipment_unique_ids) {
    if (!is_road_identifier(id) || !seen.insert(id).second) return fail(rejected);
  }

  // Only the first non-ending error is kept. For A failing with PRINTER_UNAVAILABLE and B
  // succeeding, the command fails with A's error after B is printed; if C then fails with
  // AUTHORIZATION_REJECTED, that error is returned at once instead.
  std::optional<AgentError> kept;
  for (const auto& id : shipment_unique_ids) {
    // An attempt still unresolved does not stop a shipment: its parcel meets its own row (no print), and a new
    // attempt waits for its queue to be READY.
    if (auto settled = settle_journal(bridge_session_id); !settled) return fail(std::move(settled).error());
    auto printed = print_shipment_parcels(bridge_session_id, command_id, id, std::nullopt);
    if (printed) continue;
    if (ends_the_command(printed.error())) return fail(std::move(printed).error());
    if (!kept) kept = std::move(printed).error();
  }
  if (kept) return fail(std::move(*kept));
  return {};
}

Result<void, AgentError> ShipmentPrintContext::reprint_parcel(std::string_view bridge_session_id,
                                                              std::string_view command_id,
                                                              std::string_view shipment_unique_id,
                                                              std::string_view parcel_unique_id) const {
  const AgentError rejected = code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  if (!is_road_identifier(shipment_unique_id) || !is_road_identifier(parcel_unique_id)) return fail(rejected);
  if (auto settled = settle_journal(bridge_session_id); !settled) return fail(std::move(settled).error());
  auto shipment = tools_.shipping.fetch_shipment(bridge_session_id, shipment_unique_id);
  if (!shipment) return fail(std::move(shipment).error());
  const ShipmentParcelV1* parcel = find_shipment_parcel(*shipment, parcel_unique_id);
  // Only a completed shipment that allows a reprint can reprint, and only a parcel of it that is
  // present, has a ready and unexpired label, and was printed before.
  if (shipment->unique_id != shipment_unique_id || shipment->status != "COMPLETED" ||
      !shipment->allowed_actions.reprint_label || parcel == nullptr || !parcel->label_ready || parcel->label_expired ||
      !parcel_printed(*parcel)) {
    return fail(rejected);
  }
  // Setting the reprint command id makes print_parcel derive a reprint attempt id and run a
  // reprint attempt.
  const ParcelPrintJob job{std::string(command_id), std::string(bridge_session_id), std::string(command_id),
                           std::nullopt};
  auto outcome = print_parcel(job, *shipment, parcel_unique_id);
  if (!outcome) return fail(std::move(outcome).error());
  // Anything short of Completed becomes a code-only failure: a deferred completion reads as
  // BACKEND_UNAVAILABLE, an abort as PRINTER_UNAVAILABLE, and an unknown result as
  // PRINT_RESULT_UNKNOWN.
  switch (*outcome) {
    case PrintAttemptOutcome::Completed: return {};
    case PrintAttemptOutcome::CompletionDeferred: return fail(code_only(AgentErrorCode::BACKEND_UNAVAILABLE));
    case PrintAttemptOutcome::Aborted: return fail(code_only(AgentErrorCode::PRINTER_UNAVAILABLE));
    case PrintAttemptOutcome::ResultUnknown: return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  }
  // Reached only for an outcome value outside the listed enumerators.
  return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
}

Result<void, AgentError> ShipmentPrintContext::continue_shipment_after_resolution(
    std::string_view bridge_session_id, std::string_view command_id, std::string_view shipment_unique_id) const {
  if (!is_road_identifier(shipment_unique_id)) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  if (auto settled = settle_journal(bridge_session_id); !settled) return fail(std::move(settled).error());
  auto shipment = tools_.shipping.fetch_shipment(bridge_session_id, shipment_unique_id);
  if (!shipment) return fail(std::move(shipment).error());
  if (shipment->unique_id != shipment_unique_id) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  // The rest of the shipment is printed only when backfill is allowed or printing is allowed with
  // a parcel still unprinted; otherwise nothing is done and the call succeeds.
  if (shipment->allowed_actions.backfill_shipment ||
      (shipment->allowed_actions.print_label && any_unprinted(*shipment))) {
    return print_shipment_parcels(bridge_session_id, command_id, shipment_unique_id, std::nullopt);
  }
  return {};
}

Result<void, AgentError> ShipmentPrintContext::print_test_shipment(std::string_view bridge_session_id,
                                                                   std::string_view command_id,
                                                                   std::string_view shipment_unique_id) const {
  if (auto settled = settle_journal(bridge_session_id); !settled) return fail(std::move(settled).error());
  auto shipment = tools_.shipping.fetch_shipment(bridge_session_id, shipment_unique_id);
  if (!shipment) return fail(std::move(shipment).error());
  const AgentError rejected = code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  // Only a TEST shipment that has parcels and is not CANCELLED is accepted.
  if (shipment->unique_id != shipment_unique_id || shipment->purpose != "TEST" || shipment->parcels.empty() ||
      shipment->status == "CANCELLED") {
    return fail(rejected);
  }
  // An already fully printed test shipment succeeds before print_label is checked, so repeating
  // the command is harmless.
  if (!any_unprinted(*shipment)) return {};
  if (!shipment->allowed_actions.print_label) return fail(rejected);
  if (!shipment_well_formed(*shipment)) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  const ParcelPrintJob job{std::nullopt, std::string(bridge_session_id), std::string(command_id), std::nullopt};
  return print_unprinted(job, *shipment);
}

Result<void, AgentError> ShipmentPrintContext::print_shipment_parcels(
    std::string_view bridge_session_id, std::string_view command_id, std::string_view shipment_unique_id,
    const std::optional<AutomationFailureRef>& failure_ref, RecordedFailures* recorded_failures) const {
  auto shipment = tools_.shipping.fetch_shipment(bridge_session_id, shipment_unique_id);
  if (!shipment) return fail(std::move(shipment).error());
  if (shipment->unique_id != shipment_unique_id || shipment->parcels.empty()) {
    return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  // With parcels to print, printing must be allowed and the parcel order well formed. With none,
  // the shipment must at least allow a backfill, or it is rejected.
  if (any_unprinted(*shipment)) {
    if (!shipment->allowed_actions.print_label) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
    if (!shipment_well_formed(*shipment)) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
    const ParcelPrintJob job{std::nullopt, std::string(bridge_session_id), std::string(command_id), failure_ref,
                             recorded_failures};
    if (auto printed = print_unprinted(job, *shipment); !printed) return printed;
  } else if (!shipment->allowed_actions.backfill_shipment) {
    return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }

  // The backfill runs only after every parcel printed, and its answer must name the same shipment.
  if (!shipment->allowed_actions.backfill_shipment) return {};
  auto backfilled = tools_.shipping.backfill_shipment(bridge_session_id, shipment_unique_id);
  if (!backfilled) return fail(std::move(backfilled).error());
  if (backfilled->unique_id != shipment_unique_id) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  return {};
}

Result<void, AgentError> ShipmentPrintContext::print_unprinted(const ParcelPrintJob& job,
                                                               const ShipmentV1& shipment) const {
  // Parcels print in list order and the loop stops at the first failure; printed parcels are
  // skipped, so a later run resumes at the first unprinted one.
  for (const auto& parcel : shipment.parcels) {
    if (parcel_printed(parcel)) continue;
    // Not ready: the shipment stops before the label is asked for; earlier parcels stay printed.
    if (!parcel.label_ready) return fail(code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));
    auto outcome = print_parcel(job, shipment, parcel.unique_id);
    if (!outcome) return fail(std::move(outcome).error());
    // A deferred, aborted or unknown outcome stops the remaining parcels as PRINT_RESULT_UNKNOWN.
    if (*outcome != PrintAttemptOutcome::Completed) return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  }
  return {};
}

// ---- one parcel ----

Result<PrintAttemptOutcome, AgentError> ShipmentPrintContext::print_parcel(const ParcelPrintJob& job,
                                                                           const ShipmentV1& shipment,
                                                                           std::string_view parcel_unique_id) const {
  // Errors from attempt id derivation and the journal return directly; only the later steps go
  // through this wrapper and may be recorded.
  const StepFailure failed{tools_, job, shipment.unique_id, parcel_unique_id};

  // The attempt id comes from the reprint command id when there is one, else from the job's
  // command id, each combined with the parcel id.
  auto attempt_id = job.reprint_command_id
                        ? shipping::derive_reprint_attempt_id(*job.reprint_command_id, parcel_unique_id)
                        : shipping::derive_initial_print_attempt_id(job.command_id, parcel_unique_id);
  if (!attempt_id) return fail(std::move(attempt_id).error());
  // A parcel whose attempt the journal has settled (or left to the recovery pass) cannot print here again: its
  // answer comes before the label is downloaded, rendered and rasterised for nothing.
  auto answered = shipping::answer_print_attempt_from_journal(tools_.journal, *attempt_id, shipment.unique_id,
                                                              parcel_unique_id, job.reprint_command_id);
  if (!answered) return fail(std::move(answered).error());
  // A value in the journal's answer is the parcel's settled outcome, returned without printing.
  if (*answered) return **answered;

  auto label = tools_.shipping.fetch_parcel_label(job.bridge_session_id, shipment.unique_id, parcel_unique_id);
  if (!label) return failed(Stage::LABEL_DOWNLOAD, std::move(label).error());

  // The renderer is checked only after the label download succeeds, so a missing label is reported
  // as LABEL_DOWNLOAD even when the renderer is down.
  if (tools_.renderer == nullptr || !tools_.renderer->ready()) {
    return failed(Stage::PDF_RENDER, render::LabelRenderer::not_ready_error());
  }
  const render::LabelRenderer& renderer = *tools_.renderer;

  // Printer binding and paper.
  if (!has_text(shipment.logistics_platform_code) || !has_text(shipment.label_template_code)) {
    return failed(Stage::PRINT_CONFIGURATION, code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  const std::string& provider = *shipment.logistics_platform_code;
  const std::string& template_code = *shipment.label_template_code;
  auto active = tools_.host.read_active_print_profile();
  if (!active) return failed(Stage::PRINT_CONFIGURATION, std::move(active).error());
  // No active profile, or one with applied version 0, counts as missing configuration.
  if (!*active || (*active)->applied_version == 0) {
    return failed(Stage::PRINT_CONFIGURATION, code_only(AgentErrorCode::CONFIGURATION_MISSING));
  }
  auto catalogue = tools_.host.collect_printer_catalog();
  if (!catalogue) return failed(Stage::PRINT_CONFIGURATION, std::move(catalogue).error());
  auto choice = choose_label_printer(**active, *catalogue, provider, template_code,
                                     AgentErrorCode::CONFIGURATION_MISSING);
  if (!choice) return failed(Stage::PRINT_CONFIGURATION, std::move(choice).error());
  const auto capabilities = render::list_renderer_capabilities();
  const auto key = find_renderer_capability(capabilities, provider, template_code);
  // A provider and template pair the renderer cannot draw is rejected as a backend request, not
  // treated as a printer fault.
  if (!key) return failed(Stage::PRINT_CONFIGURATION, code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED));

  auto rendered = render::render_shipment_label(renderer, *key, shipment, parcel_unique_id, label->pdf.view());
  if (!rendered) return failed(Stage::PDF_RENDER, std::move(rendered).error());
  // A fallback rendering still prints; the warning callback only reports whether text overflowed
  // and whether the overlay was applied.
  if (rendered->fallback && tools_.render_warning) {
    tools_.render_warning(shipment.unique_id, parcel_unique_id,
                          RenderWarningFlags{rendered->fallback->reason == render::LabelRenderError::TextOverflow,
                                             rendered->fallback->overlay_applied});
  }

  // The raster comes from the rendered label, at the queue's resolution.
  const PrinterResolutionV1 dpi = choice->resolution;
  auto raster = render::rasterize_pdf_page(renderer, rendered->pdf, dpi.horizontal_dpi, dpi.vertical_dpi);
  if (!raster) return failed(Stage::RASTERIZE, std::move(raster).error());

  // The template is found through the renderer key, and its label size bounds the rasterised page.
  const render::LabelTemplate* label_template = render::find_template(*key);
  if (label_template == nullptr ||
      !page_fits_template(*label_template, raster->page_width_mm, raster->page_height_mm)) {
    return failed(Stage::PAGE_VALIDATION, code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }

  shipping::PrintAttemptRequest request;
  request.shipment_unique_id = shipment.unique_id;
  request.attempt_id = std::move(*attempt_id);
  request.parcel_unique_id = std::string(parcel_unique_id);
  request.label_sha256 = label->sha256;
  // The printer name and the queue name are both the chosen queue's name.
  request.printer_name = choice->queue_name;
  request.queue_name = choice->queue_name;
  request.paper_form = choice->paper_form;
  request.template_profile = choice->template_profile;
  request.raster = std::move(*raster);
  request.reprint_command_id = job.reprint_command_id;
  request.horizontal_dpi = dpi.horizontal_dpi;
  request.vertical_dpi = dpi.vertical_dpi;
  const shipping::PrintAttemptCall call{tools_.shipping, tools_.journal,  tools_.printer, job.bridge_session_id,
                                        request,         tools_.timing,   *tools_.clock};
  // The journal answer above and this attempt share the same attempt id, so a repeat of the
  // command meets its own row.
  return job.reprint_command_id ? shipping::run_reprint_attempt(call) : shipping::run_initial_print_attempt(call);
}

// ---- recovery ----

Result<void, AgentError> ShipmentRecoveryHandler::resolve_recovery_authorization(
    std::string_view bridge_session_id, std::string_view command_id, const RecoveryResolutionPayload& payload) const {
  // The payload's authorization id must equal the command id. Once it is executed, the named
  // shipment is continued under the same command id; without a shipment the call ends there.
  if (payload.recovery_authorization_id != command_id) return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
  if (auto executed = shipping_.execute_recovery_authorization(bridge_session_id, payload.recovery_authorization_id);
      !executed) {
    return executed;
  }
  if (!payload.shipment_unique_id) return {};
  return shipments_.continue_shipment_after_resolution(bridge_session_id, command_id, *payload.shipment_unique_id);
}

}  // namespace brenvia::service
