// Print-target readiness against a scripted profile source, a scripted spooler and a manual clock: which
// targets are ready, which issue each queue gets, and how long a busy printer is waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent-shipping/print_target_readiness.hpp"

namespace brenvia::shipping {
namespace {

using Code = AgentErrorCode;
using Issue = PrinterQueueIssueKindV1;
using windows::PrinterQueueState;
using Status = PrintTargetStatus;
using namespace std::chrono_literals;

// Time moves only when sleep_for runs or a scripted probe adds its cost. sleeps records every
// requested duration so tests can check the wait schedule. Members are mutable because the
// overridden methods are const.
class ManualClock final : public PrintClock {
 public:
  mutable std::chrono::steady_clock::time_point current{};
  mutable std::vector<std::chrono::nanoseconds> sleeps;

  // A fixed wall-clock value; no test here checks it.
  std::int64_t unix_now() const override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point monotonic_now() const override { return current; }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    sleeps.push_back(duration);
    current += duration;
  }
};

// Returns the configured results unchanged. The default profile is an empty optional, which the
// tests expect to become CONFIGURATION_MISSING.
class ScriptedSource final : public PrintTargetSource {
 public:
  Result<std::optional<windows::ActivePrintProfile>, AgentError> profile = std::optional<windows::ActivePrintProfile>{};
  Result<std::vector<PrinterQueueV1>, AgentError> catalogue = std::vector<PrinterQueueV1>{};
  // Counts catalogue requests, so a test can tell whether the catalogue was read at all.
  mutable int catalogue_reads = 0;

  Result<std::optional<windows::ActivePrintProfile>, AgentError> read_active_print_profile() const override {
    return profile;
  }
  Result<std::vector<PrinterQueueV1>, AgentError> collect_printer_catalog() const override {
    ++catalogue_reads;
    return catalogue;
  }
};

// Each queue answers from its script, the last answer repeating; an unscripted queue is READY. Each probe may
// cost clock time, as a real spooler round trip does.
class ScriptedSpooler final : public windows::PrinterBackend {
 public:
  using Answer = Result<PrinterQueueState, AgentError>;
  // Scripted answers per queue name, returned in order.
  std::map<std::string, std::vector<Answer>> answers;
  // Per-queue probe counts, which also serve as the index into that queue's answers.
  mutable std::map<std::string, std::size_t> probes;
  // Every probed queue name in call order; its size counts the probes.
  mutable std::vector<std::string> probe_order;
  const ManualClock* clock = nullptr;
  // Added to the clock before each answer, only when a clock is attached.
  std::chrono::milliseconds probe_cost{0};

  Answer probe_printer_queue_state(std::string_view queue_name) const override {
    if (clock != nullptr) clock->current += probe_cost;
    probe_order.emplace_back(queue_name);
    // Post-increment: the first probe of a queue reads index 0 and the count becomes 1.
    const std::size_t index = probes[std::string(queue_name)]++;
    const auto found = answers.find(std::string(queue_name));
    if (found == answers.end() || found->second.empty()) return PrinterQueueState::READY;
    // The index is clamped to the last answer, so {BUSY, READY} answers BUSY, then READY, then
    // READY for every later probe.
    return found->second[std::min(index, found->second.size() - 1)];
  }
  // The remaining backend methods fail the test if called, so readiness is shown to only probe
  // queue states.
  Result<std::string, AgentError> print_label_raster(std::string_view, const PrinterPaperFormV1&, std::uint16_t,
                                                     std::uint16_t, const PrintTemplateProfileV1&,
                                                     const LabelRaster&) const override {
    ADD_FAILURE() << "readiness printed";
    return fail(AgentError::of(Code::PRINTER_UNAVAILABLE));
  }
  Result<LabelRaster, AgentError> layout_print_page(std::string_view, const PrinterPaperFormV1&, std::uint16_t,
                                                    std::uint16_t, const PrintTemplateProfileV1&,
                                                    const LabelRaster&) const override {
    ADD_FAILURE() << "readiness laid out a page";
    return fail(AgentError::of(Code::PRINTER_UNAVAILABLE));
  }
  Result<windows::SpoolerJobState, AgentError> query_spooler_job_state(std::string_view,
                                                                      std::string_view) const override {
    ADD_FAILURE() << "readiness asked for a job";
    return fail(AgentError::of(Code::PRINT_RESULT_UNKNOWN));
  }
  Result<void, AgentError> cancel_spooler_job(std::string_view, std::string_view) const override {
    ADD_FAILURE() << "readiness cancelled a job";
    return fail(AgentError::of(Code::PRINT_RESULT_UNKNOWN));
  }
};

// Paper id 256 at 760 by 1300 matches the single form of queue() below, with both scales at 100.
PrintTemplateProfileV1 template_profile(std::string code) {
  PrintTemplateProfileV1 out;
  out.official_template_code = std::move(code);
  out.paper_id = 256;
  out.paper_width_tenths_mm = 760;
  out.paper_height_tenths_mm = 1300;
  out.scale_percent = 100;
  out.horizontal_scale_percent = 100;
  return out;
}
// Rotation 90 is refused by the template check, so this template never becomes a target, although
// its binding's queue is still probed.
PrintTemplateProfileV1 broken_template(std::string code) {
  PrintTemplateProfileV1 out = template_profile(std::move(code));
  out.rotation_degrees = 90;
  return out;
}

// One form and one resolution, so the queue passes the catalogue checks unless its availability is
// changed.
PrinterQueueV1 queue(std::string name, PrinterAvailabilityV1 availability = PrinterAvailabilityV1::AVAILABLE) {
  PrinterQueueV1 out;
  out.queue_name = std::move(name);
  out.availability = availability;
  out.paper_forms = {PrinterPaperFormV1{256, "Label 76x130", 760, 1300, std::nullopt}};
  out.resolutions = {PrinterResolutionV1{203, 203}};
  return out;
}

// Schema 4 with applied version 4 by default. The "applied version 0" case shows that version 0
// counts as no configuration.
ScriptedSource source_of(std::vector<PrinterBindingV1> bindings, std::vector<PrinterQueueV1> catalogue,
                         std::uint32_t applied_version = 4) {
  ScriptedSource source;
  source.profile = std::optional<windows::ActivePrintProfile>{
      windows::ActivePrintProfile{applied_version, PrintProfileV1{4, std::move(bindings)}}};
  source.catalogue = std::move(catalogue);
  return source;
}

// READY with targets and no issues, in the field order of PrintTargetReadiness.
PrintTargetReadiness ready_with(std::vector<ShippingPrinterTargetV1> targets) {
  return PrintTargetReadiness{Status::READY, std::move(targets), {}};
}
// No targets, only a status and one issue per failing queue.
PrintTargetReadiness not_ready(Status status, std::vector<PrinterQueueIssueV1> issues) {
  return PrintTargetReadiness{status, {}, std::move(issues)};
}

// One binding's issue is kept per queue, and issues stay in profile order. BUSY overall needs a
// busy queue that has a usable template, and a single ready target anywhere makes the whole answer
// READY.
TEST(EvaluatePrintTargets, EachBindingGetsItsTargetsOrOneIssue) {
  struct Case {
    const char* name;
    std::vector<PrinterBindingV1> bindings;
    std::vector<PrinterQueueV1> catalogue;
    std::map<std::string, std::vector<ScriptedSpooler::Answer>> spooler;
    PrintTargetReadiness expected;
  };
  // In "two failing bindings on one queue" the first probe answers READY, but SF has no usable
  // template and gives PROFILE_MISMATCH. EMS then sees UNAVAILABLE, and only the first binding's
  // issue is kept for Q1. In the last case SF-76 is ambiguous across both bindings, so only SF-100
  // comes out as a target.
  const std::vector<Case> cases = {
      {"two templates on a ready queue, in template order, as written",
       {PrinterBindingV1{"sf", "Q1", {template_profile("SF-100"), template_profile("sf-76")}}},
       {queue("Q1")},
       {},
       ready_with({{"sf", "SF-100"}, {"sf", "sf-76"}})},
      {"a broken template beside a healthy one",
       {PrinterBindingV1{"SF", "Q1", {broken_template("SF-100"), template_profile("SF-76")}}},
       {queue("Q1")},
       {},
       ready_with({{"SF", "SF-76"}})},
      {"ready queue without a usable template, healthy in the catalogue",
       {PrinterBindingV1{"SF", "Q1", {broken_template("SF-76")}}},
       {queue("Q1")},
       {},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::PROFILE_MISMATCH}})},
      {"ready queue missing from the catalogue",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}},
       {queue("Q2")},
       {},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::UNAVAILABLE}})},
      {"ready queue the catalogue marks paused",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}},
       {queue("Q1", PrinterAvailabilityV1::PAUSED)},
       {},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::UNAVAILABLE}})},
      {"probe says unavailable",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}},
       {queue("Q1")},
       {{"Q1", {PrinterQueueState::UNAVAILABLE}}},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::UNAVAILABLE}})},
      {"probe fails",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}},
       {queue("Q1")},
       {{"Q1", {fail(AgentError::of(Code::PRINTER_UNAVAILABLE))}}},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::UNAVAILABLE}})},
      {"busy queue with a usable template",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}},
       {queue("Q1")},
       {{"Q1", {PrinterQueueState::BUSY}}},
       not_ready(Status::BUSY, {{"Q1", Issue::BUSY}})},
      {"busy queue without a usable template is not worth waiting for",
       {PrinterBindingV1{"SF", "Q1", {broken_template("SF-76")}}},
       {queue("Q1")},
       {{"Q1", {PrinterQueueState::BUSY}}},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::BUSY}})},
      {"two failing bindings on one queue: the first one's issue",
       {PrinterBindingV1{"SF", "Q1", {broken_template("SF-76")}},
        PrinterBindingV1{"EMS", "Q1", {template_profile("EMS-129")}}},
       {queue("Q1")},
       {{"Q1", {PrinterQueueState::READY, PrinterQueueState::UNAVAILABLE}}},
       not_ready(Status::UNAVAILABLE, {{"Q1", Issue::PROFILE_MISMATCH}})},
      {"issues in profile order; busy wins over unavailable overall",
       {PrinterBindingV1{"SF", "Q3", {template_profile("SF-76")}},
        PrinterBindingV1{"EMS", "Q1", {template_profile("EMS-129")}},
        PrinterBindingV1{"ZTO", "Q2", {broken_template("ZTO-1")}}},
       {queue("Q1"), queue("Q2"), queue("Q3")},
       {{"Q3", {PrinterQueueState::UNAVAILABLE}}, {"Q1", {PrinterQueueState::BUSY}}},
       not_ready(Status::BUSY, {{"Q3", Issue::UNAVAILABLE}, {"Q1", Issue::BUSY}, {"Q2", Issue::PROFILE_MISMATCH}})},
      {"one ready target anywhere makes the answer ready",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}},
        PrinterBindingV1{"EMS", "Q2", {template_profile("EMS-129")}}},
       {queue("Q2")},
       {{"Q1", {PrinterQueueState::BUSY}}},
       ready_with({{"EMS", "EMS-129"}})},
      {"a template bound twice resolves on neither binding",
       {PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}},
        PrinterBindingV1{"SF", "Q2", {template_profile("SF-76"), template_profile("SF-100")}}},
       {queue("Q1"), queue("Q2")},
       {},
       ready_with({{"SF", "SF-100"}})},
  };
  for (const Case& c : cases) {
    const ScriptedSource source = source_of(c.bindings, c.catalogue);
    ScriptedSpooler spooler;
    spooler.answers = c.spooler;
    const auto readiness = evaluate_print_targets(source, spooler);
    ASSERT_TRUE(readiness) << c.name;
    EXPECT_EQ(*readiness, c.expected) << c.name;
    // The probe count equals the binding count even when two bindings share Q1. Each binding
    // probes its queue once, and no probe is skipped for a missing queue or a broken template.
    EXPECT_EQ(spooler.probe_order.size(), c.bindings.size()) << c.name << ": one probe per binding";
  }
}

TEST(EvaluatePrintTargets, OnlyTheProfileAndTheCatalogueCanFail) {
  struct Case {
    const char* name;
    ScriptedSource source;
    AgentError expected;
  };
  // Passed through unchanged when reading the profile fails.
  const AgentError unreadable = AgentError::of(Code::LOCAL_CONFIGURATION_FAILED);
  ScriptedSource no_profile;
  // Copies the empty source, then makes reading the profile fail instead of returning no profile.
  ScriptedSource profile_error = no_profile;
  profile_error.profile = fail(unreadable);
  // A valid profile, so the failure can only come from the catalogue read set below.
  ScriptedSource catalogue_error = source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {});
  catalogue_error.catalogue = fail(AgentError::of(Code::PRINTER_UNAVAILABLE));
  const std::vector<Case> cases = {
      {"no active profile", no_profile, AgentError::of(Code::CONFIGURATION_MISSING)},
      {"applied version 0", source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {queue("Q1")}, 0),
       AgentError::of(Code::CONFIGURATION_MISSING)},
      {"no bindings", source_of({}, {queue("Q1")}), AgentError::of(Code::CONFIGURATION_MISSING)},
      {"profile unreadable", profile_error, unreadable},
      {"catalogue unreadable", catalogue_error, AgentError::of(Code::PRINTER_UNAVAILABLE)},
  };
  for (const Case& c : cases) {
    ScriptedSpooler spooler;
    const auto readiness = evaluate_print_targets(c.source, spooler);
    ASSERT_FALSE(readiness) << c.name;
    EXPECT_EQ(readiness.error(), c.expected) << c.name;
    EXPECT_TRUE(spooler.probe_order.empty()) << c.name;
    // The profile is judged before the catalogue is asked for.
    const bool profile_fault = c.expected.code != Code::PRINTER_UNAVAILABLE;
    EXPECT_EQ(c.source.catalogue_reads, profile_fault ? 0 : 1) << c.name;
  }
}

TEST(EvaluatePrintTargets, TheActiveVersionIsCheckedAsARevision) {
  // Version 1 is checked as revision 1 over 0: valid. The largest version works as well.
  for (const std::uint32_t version : {1u, 4294967295u}) {
    const ScriptedSource source = source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {queue("Q1")},
                                            version);
    ScriptedSpooler spooler;
    const auto readiness = evaluate_print_targets(source, spooler);
    ASSERT_TRUE(readiness) << version;
    EXPECT_EQ(*readiness, ready_with({{"SF", "SF-76"}})) << version;
  }
}

TEST(CheckPrintTargetOnce, NotReadyIsAnUnavailablePrinterWithItsIssues) {
  const ScriptedSource source = source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {queue("Q1")});
  ScriptedSpooler spooler;
  const auto ready = check_print_target_once(source, spooler);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (std::vector<ShippingPrinterTargetV1>{{"SF", "SF-76"}}));

  // BUSY and UNAVAILABLE both become a PRINTER_UNAVAILABLE error that keeps the queue's issue
  // kind. A single probe shows the one-time check never waits.
  for (const PrinterQueueState state : {PrinterQueueState::BUSY, PrinterQueueState::UNAVAILABLE}) {
    ScriptedSpooler not_ready;
    not_ready.answers["Q1"] = {state};
    AgentError expected = AgentError::of(Code::PRINTER_UNAVAILABLE);
    expected.printer_issues = {{"Q1", state == PrinterQueueState::BUSY ? Issue::BUSY : Issue::UNAVAILABLE}};
    EXPECT_EQ(check_print_target_once(source, not_ready).error(), expected);
    EXPECT_EQ(not_ready.probe_order.size(), 1u);
  }
}

TEST(WaitPrintTargetReady, WaitsOutABusyPrinterForFiveSecondsOfClockTime) {
  const ScriptedSource source = source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {queue("Q1")});
  ManualClock clock;
  ScriptedSpooler spooler;
  spooler.answers["Q1"] = {PrinterQueueState::BUSY};
  spooler.clock = &clock;
  // Each probe adds 30 ms before it answers BUSY.
  spooler.probe_cost = 30ms;  // the spooler's own time counts against the wait

  // The probes and sleeps are measured from here, since the clock only moves through them.
  const auto start = clock.current;
  const auto waited = wait_print_target_ready(source, spooler, clock);
  AgentError expected = AgentError::of(Code::PRINTER_UNAVAILABLE);
  expected.printer_issues = {{"Q1", Issue::BUSY}};
  EXPECT_EQ(waited.error(), expected);
  ASSERT_FALSE(clock.sleeps.empty());
  for (const auto sleep : clock.sleeps) {
    EXPECT_GT(sleep, 0ns);
    EXPECT_LE(sleep, 100ms);
  }
  // The last sleep is cut to what is left, so the final look comes exactly at 5 s, and nothing follows it.
  EXPECT_LT(clock.sleeps.back(), 100ms);
  // Probes and sleeps add up to exactly 5000 ms when the last look starts. That final probe then
  // adds its own 30 ms, giving 5030 ms in total.
  EXPECT_EQ(clock.current - start, 5000ms + 30ms);
  // One probe before each sleep, plus the final look after the last sleep.
  EXPECT_EQ(spooler.probes["Q1"], clock.sleeps.size() + 1);
}

TEST(WaitPrintTargetReady, EndsAsSoonAsTheAnswerIsKnown) {
  const ScriptedSource source = source_of({PrinterBindingV1{"SF", "Q1", {template_profile("SF-76")}}}, {queue("Q1")});
  {
    ManualClock clock;
    ScriptedSpooler spooler;
    // Without a probe cost the first two BUSY answers each lead to a full 100 ms sleep. The third
    // probe finds READY and returns the target.
    spooler.answers["Q1"] = {PrinterQueueState::BUSY, PrinterQueueState::BUSY, PrinterQueueState::READY};
    const auto waited = wait_print_target_ready(source, spooler, clock);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, (std::vector<ShippingPrinterTargetV1>{{"SF", "SF-76"}}));
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 100ms}));
  }
  {
    ManualClock clock;
    ScriptedSpooler spooler;
    // BUSY, one sleep, then UNAVAILABLE: the wait ends at once with that issue instead of running
    // out the 5 s.
    spooler.answers["Q1"] = {PrinterQueueState::BUSY, PrinterQueueState::UNAVAILABLE};
    AgentError expected = AgentError::of(Code::PRINTER_UNAVAILABLE);
    expected.printer_issues = {{"Q1", Issue::UNAVAILABLE}};
    EXPECT_EQ(wait_print_target_ready(source, spooler, clock).error(), expected);
    EXPECT_EQ(clock.sleeps.size(), 1u);
  }
  {
    ManualClock clock;
    ScriptedSpooler spooler;
    // UNAVAILABLE on the first look is final, so no sleep happens.
    spooler.answers["Q1"] = {PrinterQueueState::UNAVAILABLE};
    EXPECT_EQ(wait_print_target_ready(source, spooler, clock).error().printer_issues,
              (std::vector<PrinterQueueIssueV1>{{"Q1", Issue::UNAVAILABLE}}));
    EXPECT_TRUE(clock.sleeps.empty());
  }
  {
    // The default source has no active profile, so the wait fails with CONFIGURATION_MISSING
    // before any sleep.
    ScriptedSource missing;
    ManualClock clock;
    ScriptedSpooler spooler;
    EXPECT_EQ(wait_print_target_ready(missing, spooler, clock).error(), AgentError::of(Code::CONFIGURATION_MISSING));
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

}  // namespace
}  // namespace brenvia::shipping
