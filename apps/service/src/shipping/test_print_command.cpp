/*
 * Runs TEST_PRINT, which prints one template sample on the local label printer.
 * run_test_print_command refuses while an earlier print attempt is unresolved. It then checks the
 * sample against the known label templates, the active print profile and the chosen printer,
 * renews the preview lease, and verifies the cloud's source snapshot and PDF by SHA-256. The
 * checked PDF is rasterized at the printer's resolution and size-checked, the lease is renewed
 * again, and the raster goes to a ready queue. watch then polls the spooler job, renewing the
 * lease on its own schedule, and a job not seen printed is cancelled.
 */
#include "shipping/test_print_command.hpp"

#include "shipping/label_preview_command.hpp"
#include "shipping/label_print_setup.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/unicode.hpp"
#include "agent-render/label_render.hpp"
#include "agent-shipping/preview_source_check.hpp"
#include "agent-shipping/print_attempt_recovery.hpp"

#include <cmath>
#include <utility>
#include <variant>

namespace brenvia::service {
namespace {

using windows::PrinterQueueState;
using windows::SpoolerJobState;

AgentError code_only(AgentErrorCode code) { return AgentError::of(code); }

}  // namespace

Result<void, AgentError> check_test_print_page_size(double width_mm, double height_mm,
                                                    const LabelPdfPreviewRendererKeyV1& key) {
  // The first row with the same provider (any case), template code, paper and layout decides. If
  // that row's page does not fit, the search ends just as if no row matched, and both give
  // INVALID_SERVER_RESPONSE.
  for (const auto& row : render::label_templates()) {
    if (ascii_iequals(row.provider_code, key.provider_code) && row.official_template_code == key.official_template_code &&
        row.paper_spec_key == key.paper_spec_key && row.layout_version == key.layout_version) {
      if (page_fits_template(row, width_mm, height_mm)) return {};
      break;
    }
  }
  return fail(code_only(AgentErrorCode::INVALID_SERVER_RESPONSE));
}

Result<std::string, AgentError> TestPrintCommand::run_test_print_command(const MachineAgentOps& ops,
                                                                         std::string_view bridge_session_id,
                                                                         std::string_view command_id,
                                                                         const TestPrintPayload& payload) const {
  const AgentError invalid = code_only(AgentErrorCode::INVALID_SERVER_RESPONSE);
  const AgentError unavailable = code_only(AgentErrorCode::PRINTER_UNAVAILABLE);
  // Only the test print stops on an unresolved attempt: a sample must not go out ahead of an open question.
  auto blocked = shipping::resume_print_attempt(shipping_, journal_, printer_, bridge_session_id, clock_);
  if (!blocked) return fail(std::move(blocked).error());
  // A true value means an earlier attempt is still open, so nothing is printed; an error from the
  // resume is returned as it is.
  if (*blocked) return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));

  const auto* sample = std::get_if<LabelPdfPreviewTemplateSampleV1>(&payload.preview.source);
  if (payload.preview.schema_version != 1 || sample == nullptr ||
      !ascii_iequals(sample->renderer.provider_code, payload.provider_code) ||
      !ascii_iequals(sample->renderer.official_template_code, payload.official_template_code)) {
    return fail(invalid);
  }
  const auto& key = sample->renderer;
  bool known_template = false;
  for (const auto& row : render::label_templates()) {
    // Unlike the page-size check, this match also requires the input contract and font versions to
    // agree.
    if (ascii_iequals(row.provider_code, key.provider_code) && row.official_template_code == key.official_template_code &&
        row.paper_spec_key == key.paper_spec_key && row.layout_version == key.layout_version &&
        row.input_contract_version == key.input_contract_version && row.font_version == key.font_version) {
      known_template = true;
      break;
    }
  }
  if (!known_template) return fail(invalid);

  auto active = host_.read_active_print_profile();
  if (!active) return fail(std::move(active).error());
  if (!*active) return fail(code_only(AgentErrorCode::CONFIGURATION_MISSING));
  // Version 0 is refused even when the payload names 0, and the active profile must be exactly the
  // version the command names.
  if ((*active)->applied_version == 0 || (*active)->applied_version != payload.profile_version) return fail(invalid);
  auto catalogue = host_.collect_printer_catalog();
  if (!catalogue) return fail(std::move(catalogue).error());
  auto choice = choose_label_printer(**active, *catalogue, payload.provider_code, payload.official_template_code,
                                     AgentErrorCode::INVALID_SERVER_RESPONSE);
  if (!choice) return fail(std::move(choice).error());

  // The lease is renewed here, before the snapshot and downloads, and again before the printer is
  // touched, so it is checked at both points.
  if (auto renewed = renew_and_check_preview_lease(ops, bridge_session_id, command_id); !renewed) {
    return fail(std::move(renewed).error());
  }
  auto snapshot = ops.read_preview_source_snapshot(bridge_session_id, command_id);
  if (!snapshot) return fail(std::move(snapshot).error());
  if (snapshot->schema_version != 1 || !renderer_key_equals(snapshot->renderer, key) ||
      snapshot->source_snapshot_id != sample->source_snapshot_id ||
      snapshot->source_pdf_sha256 != sample->source_pdf_sha256) {
    return fail(invalid);
  }
  auto source = ops.download_preview_source_pdf(bridge_session_id, command_id);
  if (!source) return fail(std::move(source).error());
  auto digest = sha256_hex(std::string_view(source->bytes));
  // An empty download or a failed hash is refused like a mismatch; the digest is compared as text
  // with the snapshot's.
  if (source->bytes.empty() || !digest || *digest != snapshot->source_pdf_sha256) return fail(invalid);

  const render::LabelRenderer& renderer = renderer_;
  const shipping::PreviewRenderFunction render = [&renderer](const LabelPdfPreviewRendererKeyV1& k,
                                                             std::string_view pdf,
                                                             const LabelPdfPreviewRenderContentV1& content) {
    return render::render_label_preview(renderer, k, pdf, content);
  };
  const AgentError rejected = code_only(AgentErrorCode::BACKEND_REQUEST_REJECTED);
  auto checked = shipping::check_preview_source_snapshot({1, payload.preview.source}, *snapshot,
                                                         {source->bytes, source->sha256}, render);
  // Any failure of the snapshot check or of rasterizing becomes BACKEND_REQUEST_REJECTED, whatever
  // its own error was.
  if (!checked) return fail(rejected);
  const PrinterResolutionV1 dpi = choice->resolution;
  auto raster = render::rasterize_pdf_page(renderer_, checked->pdf, dpi.horizontal_dpi, dpi.vertical_dpi);
  if (!raster) return fail(rejected);
  // The page size is checked on the page the rasterizer actually produced, in millimetres.
  if (auto fits = check_test_print_page_size(raster->page_width_mm, raster->page_height_mm, key); !fits) {
    return fail(std::move(fits).error());
  }

  if (auto renewed = renew_and_check_preview_lease(ops, bridge_session_id, command_id); !renewed) {
    return fail(std::move(renewed).error());
  }
  auto state = printer_.probe_printer_queue_state(choice->queue_name);
  if (!state) return fail(std::move(state).error());
  if (*state != PrinterQueueState::READY) return fail(unavailable);
  auto job = printer_.print_label_raster(choice->queue_name, choice->paper_form, dpi.horizontal_dpi, dpi.vertical_dpi,
                                         choice->template_profile, *raster);
  if (!job) return fail(std::move(job).error());
  // A blank job id leaves the job impossible to follow, so the outcome is reported as unknown.
  if (trim_white_space(*job).empty()) return fail(code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN));
  auto printed = watch(ops, bridge_session_id, command_id, choice->queue_name, *job);
  if (!printed) {
    // A job given up on while still pending, held or stopped would print once the queue moves again, and a
    // repeated TEST_PRINT would then give two samples: take it out first. A refused cancel changes nothing of
    // the outcome.
    (void)printer_.cancel_spooler_job(choice->queue_name, *job);
  }
  return printed;
}

Result<std::string, AgentError> TestPrintCommand::watch(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                        std::string_view command_id, std::string_view queue,
                                                        const std::string& job) const {
  const AgentError unknown = code_only(AgentErrorCode::PRINT_RESULT_UNKNOWN);
  // Both limits use the monotonic clock, so changes to the wall clock neither shorten nor extend
  // the watch.
  const auto deadline = clock_.monotonic_now() + timing_.watch_limit;
  auto lease_due = clock_.monotonic_now() + timing_.lease_every;
  for (;;) {
    // The lease check comes before the deadline check, so a renewal that is due still runs on the
    // last pass. A failed renewal ends the watch as PRINT_RESULT_UNKNOWN.
    if (clock_.monotonic_now() >= lease_due) {
      if (!renew_and_check_preview_lease(ops, bridge_session_id, command_id)) return fail(unknown);
      lease_due = clock_.monotonic_now() + timing_.lease_every;
    }
    if (clock_.monotonic_now() >= deadline) return fail(unknown);
    auto state = printer_.query_spooler_job_state(queue, job);
    if (!state) return fail(unknown);
    if (*state == SpoolerJobState::PRINTED) return job;
    // Only PENDING keeps the loop polling. Any other state, like a failed query, returns
    // PRINT_RESULT_UNKNOWN, after which the caller cancels the job.
    if (*state != SpoolerJobState::PENDING) return fail(unknown);
    clock_.sleep_for(timing_.poll_interval);
  }
}

}  // namespace brenvia::service
