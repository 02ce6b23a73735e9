/*
 * Works out which provider and template pairs can be printed now, from the active print profile,
 * the printer catalogue and each queue's live state. evaluate_print_targets probes every bound
 * queue and counts a template as usable when resolve_template_print_binding accepts it; usable
 * templates on READY queues become targets. With no target the status is BUSY if some usable
 * template sits on a BUSY queue and UNAVAILABLE otherwise, and the result carries at most one
 * issue per queue name. check_print_target_once fails at once unless the status is READY, while
 * wait_print_target_ready polls until READY, UNAVAILABLE or kPrintTargetWait.
 */
#include "agent-shipping/print_target_readiness.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent-shipping/print_profile_validation.hpp"

namespace brenvia::shipping {
namespace {

using windows::PrinterQueueState;

// Attaches the collected per-queue issues to a PRINTER_UNAVAILABLE error.
AgentError printer_unavailable(std::vector<PrinterQueueIssueV1> issues) {
  AgentError error = AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE);
  error.printer_issues = std::move(issues);
  return error;
}

// A READY queue none of whose templates can print: a profile that does not fit a healthy printer is the
// profile's fault, anything else counts as the printer missing.
PrinterQueueIssueKindV1 ready_queue_issue(std::span<const PrinterQueueV1> catalogue, std::string_view queue_name) {
  const bool healthy = std::any_of(catalogue.begin(), catalogue.end(), [&](const PrinterQueueV1& queue) {
    return queue.queue_name == queue_name && queue.kind == PrinterQueueKindV1::PHYSICAL &&
           queue.availability == PrinterAvailabilityV1::AVAILABLE;
  });
  return healthy ? PrinterQueueIssueKindV1::PROFILE_MISMATCH : PrinterQueueIssueKindV1::UNAVAILABLE;
}

// Keeps the first issue recorded for a queue name; a later binding on the same queue adds nothing.
void add_issue(std::vector<PrinterQueueIssueV1>& issues, const std::string& queue_name, PrinterQueueIssueKindV1 kind) {
  const bool known = std::any_of(issues.begin(), issues.end(),
                                 [&](const PrinterQueueIssueV1& issue) { return issue.queue_name == queue_name; });
  if (!known) issues.push_back(PrinterQueueIssueV1{queue_name, kind});
}

}  // namespace

Result<PrintTargetReadiness, AgentError> evaluate_print_targets(const PrintTargetSource& source,
                                                                const windows::PrinterBackend& backend) {
  auto active = source.read_active_print_profile();
  if (!active) return fail(std::move(active).error());
  // No stored profile, an applied version of 0, and a profile with no bindings all count as
  // missing configuration.
  if (!active->has_value() || (*active)->applied_version == 0 || (*active)->profile.bindings.empty()) {
    return fail(AgentError::of(AgentErrorCode::CONFIGURATION_MISSING));
  }
  auto catalogue = source.collect_printer_catalog();
  if (!catalogue) return fail(std::move(catalogue).error());

  const windows::ActivePrintProfile& profile = **active;
  // expected_version is set one below the applied version so that validate_print_profile's rule
  // "expected below revision" holds; applied version 1 gives expected 0.
  const DevicePrintProfileRevisionV1 revision{profile.applied_version, profile.applied_version - 1, profile.profile};

  PrintTargetReadiness readiness;
  bool usable_template_busy = false;
  std::vector<PrinterQueueIssueV1> issues;
  for (const PrinterBindingV1& binding : revision.profile.bindings) {
    const auto probed = backend.probe_printer_queue_state(binding.queue_name);
    // A failed probe is treated like an unavailable queue.
    const PrinterQueueState state = probed ? *probed : PrinterQueueState::UNAVAILABLE;
    bool usable = false;
    for (const PrintTemplateProfileV1& template_profile : binding.templates) {
      // A template that fails to resolve is skipped without an issue of its own; only the
      // queue-level result below is reported.
      if (!resolve_template_print_binding(revision, *catalogue, binding.provider_code,
                                          template_profile.official_template_code)) {
        continue;
      }
      usable = true;
      // A usable template becomes a target only on a READY queue; on a BUSY queue it only records
      // that waiting could help.
      if (state == PrinterQueueState::READY) {
        readiness.ready_printer_targets.push_back(
            ShippingPrinterTargetV1{binding.provider_code, template_profile.official_template_code});
      } else if (state == PrinterQueueState::BUSY) {
        usable_template_busy = true;
      }
    }
    switch (state) {
      case PrinterQueueState::UNAVAILABLE:
        add_issue(issues, binding.queue_name, PrinterQueueIssueKindV1::UNAVAILABLE);
        break;
      case PrinterQueueState::BUSY:
        add_issue(issues, binding.queue_name, PrinterQueueIssueKindV1::BUSY);
        break;
      case PrinterQueueState::READY:
        // A READY queue gets an issue only when none of its templates resolved.
        if (!usable) add_issue(issues, binding.queue_name, ready_queue_issue(*catalogue, binding.queue_name));
        break;
    }
  }

  // Issues are kept only when there is no target; a READY result drops them even if some queues
  // failed.
  if (!readiness.ready_printer_targets.empty()) {
    readiness.status = PrintTargetStatus::READY;
  } else {
    readiness.status = usable_template_busy ? PrintTargetStatus::BUSY : PrintTargetStatus::UNAVAILABLE;
    readiness.printer_issues = std::move(issues);
  }
  return readiness;
}

Result<std::vector<ShippingPrinterTargetV1>, AgentError> check_print_target_once(const PrintTargetSource& source,
                                                                                 const windows::PrinterBackend& backend) {
  auto readiness = evaluate_print_targets(source, backend);
  if (!readiness) return fail(std::move(readiness).error());
  if (readiness->status != PrintTargetStatus::READY) return fail(printer_unavailable(std::move(readiness->printer_issues)));
  return std::move(readiness->ready_printer_targets);
}

Result<std::vector<ShippingPrinterTargetV1>, AgentError> wait_print_target_ready(const PrintTargetSource& source,
                                                                                 const windows::PrinterBackend& backend,
                                                                                 const PrintClock& clock) {
  const auto start = clock.monotonic_now();
  while (true) {
    auto readiness = evaluate_print_targets(source, backend);
    if (!readiness) return fail(std::move(readiness).error());
    if (readiness->status == PrintTargetStatus::READY) return std::move(readiness->ready_printer_targets);
    // An UNAVAILABLE status returns without waiting; only BUSY keeps polling.
    if (readiness->status == PrintTargetStatus::UNAVAILABLE) {
      return fail(printer_unavailable(std::move(readiness->printer_issues)));
    }
    const auto waited = clock.monotonic_now() - start;
    if (waited >= kPrintTargetWait) return fail(printer_unavailable(std::move(readiness->printer_issues)));
    // When less than one poll step is left, it sleeps only the remainder, so the next pass is
    // checked at the limit.
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kPrintTargetPollStep, kPrintTargetWait - waited));
  }
}

}  // namespace brenvia::shipping
