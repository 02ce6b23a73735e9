// Profile checks against a printer catalogue: every refusal of the whole-profile check in its order, paper-form
// choice, the binding search and the one-binding resolution that lets a healthy template print beside a broken
// one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent-shipping/print_profile_validation.hpp"

namespace brenvia::shipping {
namespace {

using Problem = ProfileProblem;

// Every queue() lists both ids, so a template using kA6 has to carry the form's 1050 by 1480
// exactly, while one using kCustom passes with any size the range check accepts, as the "custom
// paper of any size" case shows.
constexpr std::uint16_t kA6 = 70;        // a standard paper: its size must match
constexpr std::uint16_t kCustom = 256;   // a driver-defined form: its size is not compared

// Builds a template that passes every check: its 1050 by 1480 size equals the kA6 form of queue(),
// both scales are 100, rotation is 0 and completion is STRICT_SPOOLER. Each table case can then
// break exactly one field and see exactly one problem.
PrintTemplateProfileV1 template_profile(std::string code, std::uint16_t paper_id = kA6) {
  PrintTemplateProfileV1 out;
  out.official_template_code = std::move(code);
  out.paper_id = paper_id;
  out.paper_width_tenths_mm = 1050;
  out.paper_height_tenths_mm = 1480;
  out.rotation_degrees = 0;
  out.scale_percent = 100;
  out.horizontal_scale_percent = 100;
  out.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  return out;
}

// Positional aggregate of provider code, queue name and templates. The tests always build the
// catalogue queue under the same name so the binding resolves.
PrinterBindingV1 binding(std::string provider, std::string queue, std::vector<PrintTemplateProfileV1> templates) {
  return PrinterBindingV1{std::move(provider), std::move(queue), std::move(templates)};
}

DevicePrintProfileRevisionV1 revision(std::vector<PrinterBindingV1> bindings) {
  // Revision 3 with expected version 2 and schema 4. The cases show that a revision of 0, an
  // expected version equal to or above the revision, or a schema other than 4 each give
  // INVALID_PROFILE_REVISION, so these values sit inside every limit.
  return DevicePrintProfileRevisionV1{3, 2, PrintProfileV1{4, std::move(bindings)}};
}

// A PHYSICAL, AVAILABLE queue with one resolution and two forms: kA6 with printable width 1000,
// and the custom label with none. The cases show that another kind, another availability, an empty
// resolution list or an empty form list each make the queue PRINTER_UNAVAILABLE.
PrinterQueueV1 queue(std::string name) {
  PrinterQueueV1 out;
  out.queue_name = std::move(name);
  out.kind = PrinterQueueKindV1::PHYSICAL;
  out.availability = PrinterAvailabilityV1::AVAILABLE;
  out.paper_forms = {PrinterPaperFormV1{kA6, "A6", 1050, 1480, 1000},
                     PrinterPaperFormV1{kCustom, "Label 76x130", 760, 1300, std::nullopt}};
  out.resolutions = {PrinterResolutionV1{203, 203}};
  return out;
}

// The profile under test and the catalogue it is checked against. Each case changes its own fresh
// copy.
struct Fixture {
  DevicePrintProfileRevisionV1 revision;
  std::vector<PrinterQueueV1> catalogue;
};

// One valid profile: SF on "Label-1" (two templates), EMS on "Label-2".
Fixture valid_fixture() {
  // The catalogue lists one queue per binding, in binding order, so catalogue[0] is the queue of
  // bindings[0]. Cases that erase or edit catalogue[0] therefore hit the SF binding.
  return Fixture{revision({binding("SF", "Label-1", {template_profile("SF-76"), template_profile("SF-100")}),
                         binding("EMS", "Label-2", {template_profile("EMS-129")})}),
               {queue("Label-1"), queue("Label-2")}};
}

// Returns a reference into the fixture, so edits through it change the profile that is then
// validated. It is SF-76 on Label-1, the first template the check reaches.
PrintTemplateProfileV1& first_template(Fixture& fixture) { return fixture.revision.profile.bindings[0].templates[0]; }

// "valid" or the problem's name, so a table row's failure shows both sides.
std::string outcome(const Result<void, Problem>& result) {
  return result ? "valid" : std::string(profile_problem_text(result.error()));
}
// The expected side goes through the same profile_problem_text, so both sides are spelled alike. A
// failing row then reads, for example, "valid" against "PRINTER_UNAVAILABLE" next to the case's
// name.
std::string outcome(const std::optional<Problem>& expected) {
  return expected ? std::string(profile_problem_text(*expected)) : "valid";
}

// A named change to the valid fixture, and the single outcome the whole-profile check must then
// give.
struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  std::optional<Problem> expected;  // none: valid
};

// Every case starts from a fresh valid_fixture, so no change leaks into the next case. Cases that
// plant two faults fix the order of the checks: revision before bindings, one binding's fields and
// templates before the next binding, template fields before completion mode.
TEST(ValidatePrintProfile, EveryRuleAndItsProblem) {
  const std::vector<Case> cases = {
      {"valid as built", [](Fixture&) {}, std::nullopt},
      {"no bindings at all", [](Fixture& s) { s.revision.profile.bindings.clear(); }, std::nullopt},
      {"empty catalogue without bindings", [](Fixture& s) { s.revision.profile.bindings.clear(); s.catalogue.clear(); },
       std::nullopt},
      // revision
      {"revision 0", [](Fixture& s) { s.revision = {0, 0, s.revision.profile}; }, Problem::INVALID_PROFILE_REVISION},
      {"expected equals revision", [](Fixture& s) { s.revision.expected_version = 3; }, Problem::INVALID_PROFILE_REVISION},
      {"expected above revision", [](Fixture& s) { s.revision.expected_version = 4; }, Problem::INVALID_PROFILE_REVISION},
      {"schema 3", [](Fixture& s) { s.revision.profile.schema_version = 3; }, Problem::INVALID_PROFILE_REVISION},
      {"schema 5", [](Fixture& s) { s.revision.profile.schema_version = 5; }, Problem::INVALID_PROFILE_REVISION},
      {"17 bindings",
       [](Fixture& s) {
         // All 17 bindings share Label-1 but have distinct two-byte providers P0 to P16, so no
         // length or duplicate rule fires. Only the count can cause the refusal, and it is
         // reported at revision level, not as a binding fault.
         s.revision.profile.bindings.clear();
         for (int i = 0; i < 17; ++i) {
           s.revision.profile.bindings.push_back(binding("P" + std::to_string(i), "Label-1", {template_profile("T")}));
         }
       },
       Problem::INVALID_PROFILE_REVISION},
      {"16 bindings",
       [](Fixture& s) {
         // The same build with one binding fewer: 16 is the largest count accepted. Every binding
         // carries template "T", so the same code under different providers on one queue is not a
         // duplicate.
         s.revision.profile.bindings.clear();
         for (int i = 0; i < 16; ++i) {
           s.revision.profile.bindings.push_back(binding("P" + std::to_string(i), "Label-1", {template_profile("T")}));
         }
       },
       std::nullopt},
      {"revision checked before a bad binding",
       [](Fixture& s) { s.revision.profile.schema_version = 3; s.revision.profile.bindings[0].provider_code = "S"; },
       Problem::INVALID_PROFILE_REVISION},
      // binding fields
      {"provider of 1 byte", [](Fixture& s) { s.revision.profile.bindings[0].provider_code = "S"; },
       Problem::INVALID_PROFILE_BINDING},
      {"provider of 32 bytes", [](Fixture& s) { s.revision.profile.bindings[0].provider_code = std::string(32, 'S'); },
       std::nullopt},
      {"provider of 33 bytes", [](Fixture& s) { s.revision.profile.bindings[0].provider_code = std::string(33, 'S'); },
       Problem::INVALID_PROFILE_BINDING},
      {"provider with a blank", [](Fixture& s) { s.revision.profile.bindings[0].provider_code = "S F"; },
       Problem::INVALID_PROFILE_BINDING},
      {"provider with a dot", [](Fixture& s) { s.revision.profile.bindings[0].provider_code = "S.F"; },
       Problem::INVALID_PROFILE_BINDING},
      {"blank queue name",
       [](Fixture& s) { s.revision.profile.bindings[0].queue_name = " \t\u3000"; s.catalogue[0].queue_name = " \t\u3000"; },
       Problem::INVALID_PROFILE_BINDING},
      {"queue name of 256 bytes",
       [](Fixture& s) { s.revision.profile.bindings[0].queue_name = std::string(256, 'q'); s.catalogue[0].queue_name = std::string(256, 'q'); },
       std::nullopt},
      {"queue name of 257 bytes",
       [](Fixture& s) { s.revision.profile.bindings[0].queue_name = std::string(257, 'q'); s.catalogue[0].queue_name = std::string(257, 'q'); },
       Problem::INVALID_PROFILE_BINDING},
      {"no templates", [](Fixture& s) { s.revision.profile.bindings[0].templates.clear(); },
       Problem::INVALID_PROFILE_BINDING},
      {"33 templates",
       [](Fixture& s) {
         // One binding holding T0 to T32, all distinct codes, so only the count of 33 trips the
         // binding check. The reference edits the fixture in place.
         auto& templates = s.revision.profile.bindings[0].templates;
         templates.clear();
         for (int i = 0; i < 33; ++i) templates.push_back(template_profile("T" + std::to_string(i)));
       },
       Problem::INVALID_PROFILE_BINDING},
      // duplicates of provider and queue
      {"providers differing in case on one queue",
       [](Fixture& s) { s.revision.profile.bindings.push_back(binding("sf", "Label-1", {template_profile("OTHER")})); },
       Problem::DUPLICATE_PROFILE_BINDING},
      {"providers differing in case on two queues",
       [](Fixture& s) { s.revision.profile.bindings.push_back(binding("sf", "Label-2", {template_profile("OTHER")})); },
       std::nullopt},
      {"same template on two queues",
       [](Fixture& s) { s.revision.profile.bindings.push_back(binding("sf", "Label-2", {template_profile("sf-76")})); },
       Problem::DUPLICATE_TEMPLATE_BINDING},
      {"same template code under two providers",
       [](Fixture& s) { s.revision.profile.bindings[1].templates[0].official_template_code = "SF-76"; }, std::nullopt},
      // the bound queue
      {"queue missing from the catalogue", [](Fixture& s) { s.catalogue.erase(s.catalogue.begin()); },
       Problem::PRINTER_UNAVAILABLE},
      {"empty catalogue", [](Fixture& s) { s.catalogue.clear(); }, Problem::PRINTER_UNAVAILABLE},
      {"queue name differing in case", [](Fixture& s) { s.catalogue[0].queue_name = "label-1"; },
       Problem::PRINTER_UNAVAILABLE},
      {"VIRTUAL queue", [](Fixture& s) { s.catalogue[0].kind = PrinterQueueKindV1::VIRTUAL; }, Problem::PRINTER_UNAVAILABLE},
      {"UNCONFIRMED queue", [](Fixture& s) { s.catalogue[0].kind = PrinterQueueKindV1::UNCONFIRMED; },
       Problem::PRINTER_UNAVAILABLE},
      {"PAUSED queue", [](Fixture& s) { s.catalogue[0].availability = PrinterAvailabilityV1::PAUSED; },
       Problem::PRINTER_UNAVAILABLE},
      {"OFFLINE queue", [](Fixture& s) { s.catalogue[0].availability = PrinterAvailabilityV1::OFFLINE; },
       Problem::PRINTER_UNAVAILABLE},
      {"queue without resolutions", [](Fixture& s) { s.catalogue[0].resolutions.clear(); }, Problem::PRINTER_UNAVAILABLE},
      {"queue without paper forms", [](Fixture& s) { s.catalogue[0].paper_forms.clear(); }, Problem::PRINTER_UNAVAILABLE},
      {"only the first queue of a name counts",
       [](Fixture& s) {
         // The healthy copy is taken before the original is marked ERROR, then appended under the
         // same name. The refusal shows the lookup stops at the first queue of a name, so the
         // later healthy entry cannot rescue the binding.
         PrinterQueueV1 healthy = s.catalogue[0];
         s.catalogue[0].availability = PrinterAvailabilityV1::ERROR;
         s.catalogue.push_back(healthy);
       },
       Problem::PRINTER_UNAVAILABLE},
      // template fields
      {"template code empty", [](Fixture& s) { first_template(s).official_template_code.clear(); },
       Problem::INVALID_TEMPLATE_PROFILE},
      {"template code of 64 bytes", [](Fixture& s) { first_template(s).official_template_code = std::string(64, 'T'); },
       std::nullopt},
      {"template code of 65 bytes", [](Fixture& s) { first_template(s).official_template_code = std::string(65, 'T'); },
       Problem::INVALID_TEMPLATE_PROFILE},
      {"template code with a slash", [](Fixture& s) { first_template(s).official_template_code = "SF/76"; },
       Problem::INVALID_TEMPLATE_PROFILE},
      {"scale 49", [](Fixture& s) { first_template(s).scale_percent = 49; }, Problem::INVALID_TEMPLATE_PROFILE},
      {"scale 50", [](Fixture& s) { first_template(s).scale_percent = 50; }, std::nullopt},
      {"scale 150", [](Fixture& s) { first_template(s).scale_percent = 150; }, std::nullopt},
      {"scale 151", [](Fixture& s) { first_template(s).scale_percent = 151; }, Problem::INVALID_TEMPLATE_PROFILE},
      {"horizontal scale 49", [](Fixture& s) { first_template(s).horizontal_scale_percent = 49; },
       Problem::INVALID_TEMPLATE_PROFILE},
      {"horizontal scale 101", [](Fixture& s) { first_template(s).horizontal_scale_percent = 101; },
       Problem::INVALID_TEMPLATE_PROFILE},
      {"rotation 90", [](Fixture& s) { first_template(s).rotation_degrees = 90; }, Problem::INVALID_TEMPLATE_PROFILE},
      {"rotation 180", [](Fixture& s) { first_template(s).rotation_degrees = 180; }, std::nullopt},
      {"offset x -1001", [](Fixture& s) { first_template(s).offset_x_tenths_mm = -1001; }, Problem::INVALID_TEMPLATE_PROFILE},
      {"offset x -1000", [](Fixture& s) { first_template(s).offset_x_tenths_mm = -1000; }, std::nullopt},
      {"offset y 1001", [](Fixture& s) { first_template(s).offset_y_tenths_mm = 1001; }, Problem::INVALID_TEMPLATE_PROFILE},
      {"template code repeated in case within a binding",
       [](Fixture& s) { s.revision.profile.bindings[0].templates[1].official_template_code = "sf-76"; },
       Problem::DUPLICATE_TEMPLATE_BINDING},
      // paper
      {"paper width missing", [](Fixture& s) { first_template(s).paper_width_tenths_mm.reset(); },
       Problem::PRINT_PAPER_SIZE_MISSING},
      {"paper height missing", [](Fixture& s) { first_template(s).paper_height_tenths_mm.reset(); },
       Problem::PRINT_PAPER_SIZE_MISSING},
      {"paper width 0", [](Fixture& s) { first_template(s).paper_width_tenths_mm = 0; }, Problem::INVALID_PRINT_PAPER_SIZE},
      {"paper height 32768", [](Fixture& s) { first_template(s).paper_height_tenths_mm = 32768; },
       Problem::INVALID_PRINT_PAPER_SIZE},
      {"standard paper of another size", [](Fixture& s) { first_template(s).paper_width_tenths_mm = 1000; },
       Problem::PRINTER_PAPER_UNAVAILABLE},
      {"paper id the queue lacks", [](Fixture& s) { first_template(s).paper_id = 9; }, Problem::PRINTER_PAPER_UNAVAILABLE},
      {"custom paper of any size",
       [](Fixture& s) {
         // Width 32767 and height 1 lie inside the accepted range (width 0 and height 32768 are
         // refused above). kCustom skips the size comparison, so the form's own 760 by 1300 does
         // not matter.
         first_template(s).paper_id = kCustom;
         first_template(s).paper_width_tenths_mm = 32767;
         first_template(s).paper_height_tenths_mm = 1;
       },
       std::nullopt},
      // completion mode comes last
      {"queue-idle completion", [](Fixture& s) { first_template(s).completion_mode = PrintCompletionModeV1::QUEUE_IDLE; },
       Problem::UNSUPPORTED_COMPLETION_MODE},
      {"template fields before completion mode",
       [](Fixture& s) {
         // Two faults in one template: the missing width is reported rather than QUEUE_IDLE, so
         // paper is checked before completion mode.
         first_template(s).completion_mode = PrintCompletionModeV1::QUEUE_IDLE;
         first_template(s).paper_width_tenths_mm.reset();
       },
       Problem::PRINT_PAPER_SIZE_MISSING},
      {"first binding's fault wins over a later one",
       [](Fixture& s) {
         // Scale 10 in the first binding's template and a one-byte provider in the second binding.
         // Getting INVALID_TEMPLATE_PROFILE shows the first binding's templates are checked before
         // the second binding's own fields.
         first_template(s).scale_percent = 10;
         s.revision.profile.bindings[1].provider_code = "E";
       },
       Problem::INVALID_TEMPLATE_PROFILE},
  };
  for (const Case& c : cases) {
    Fixture fixture = valid_fixture();
    c.change(fixture);
    // Checks the whole revision against the catalogue and yields either success or the first
    // problem met.
    const auto checked = validate_print_profile(fixture.revision, fixture.catalogue);
    EXPECT_EQ(outcome(checked), outcome(c.expected)) << c.name;
  }
}

TEST(SelectProfilePaperForm, TakesTheQueueFormWithTheTemplatesSize) {
  // Two kCustom forms come first and the kA6 form last, so the search must tell ids apart and keep
  // the first form of an id.
  const std::vector<PrinterPaperFormV1> forms = {PrinterPaperFormV1{kCustom, "Label 76x130", 760, 1300, 720},
                                                 PrinterPaperFormV1{kCustom, "Second of id 256", 1000, 1500, 950},
                                                 PrinterPaperFormV1{kA6, "A6", 1050, 1480, std::nullopt}};
  PrintTemplateProfileV1 custom = template_profile("SF-76", kCustom);
  // 800 by 1200 matches neither custom form's size. Selection still succeeds because sizes are not
  // compared for kCustom, and the result takes the template's size.
  custom.paper_width_tenths_mm = 800;
  custom.paper_height_tenths_mm = 1200;
  // The first form of the id is taken; the size is the template's, the name and printable width the form's.
  ASSERT_TRUE(select_profile_paper_form(custom, forms));
  // Name "Label 76x130" and printable width 720 come from the first kCustom form. The second form,
  // 1000 by 1500 with printable width 950, is never used.
  EXPECT_EQ(select_profile_paper_form(custom, forms).value(),
            (PrinterPaperFormV1{kCustom, "Label 76x130", 800, 1200, 720}));

  // The A6 form is the third entry and matches both id and size, so it is returned as listed, with
  // no printable width.
  const PrintTemplateProfileV1 a6 = template_profile("EMS-129", kA6);
  ASSERT_TRUE(select_profile_paper_form(a6, forms));
  EXPECT_EQ(select_profile_paper_form(a6, forms).value(), (PrinterPaperFormV1{kA6, "A6", 1050, 1480, std::nullopt}));

  PrintTemplateProfileV1 a6_rotated = a6;  // width and height swapped are another size
  a6_rotated.paper_width_tenths_mm = 1480;
  a6_rotated.paper_height_tenths_mm = 1050;
  // For a standard id the size must match in its stated orientation, so 1480 by 1050 finds no
  // form.
  EXPECT_EQ(select_profile_paper_form(a6_rotated, forms).error(), Problem::PRINTER_PAPER_UNAVAILABLE);
  // An empty form list finds nothing even for a valid template.
  EXPECT_EQ(select_profile_paper_form(a6, {}).error(), Problem::PRINTER_PAPER_UNAVAILABLE);

  PrintTemplateProfileV1 largest = custom;
  largest.paper_width_tenths_mm = 32767;
  largest.paper_height_tenths_mm = 32767;
  // 32767 by 32767 is the largest size accepted, and custom paper needs no size match.
  EXPECT_TRUE(select_profile_paper_form(largest, forms));
  // Size checks come before the search, so a queue without forms still reports the template's own fault.
  largest.paper_width_tenths_mm = 32768;
  EXPECT_EQ(select_profile_paper_form(largest, {}).error(), Problem::INVALID_PRINT_PAPER_SIZE);
  largest.paper_height_tenths_mm.reset();
  // Width 32768 is still out of range when the height is removed, yet PRINT_PAPER_SIZE_MISSING is
  // reported. Missing sizes are therefore checked before ranges.
  EXPECT_EQ(select_profile_paper_form(largest, {}).error(), Problem::PRINT_PAPER_SIZE_MISSING);
}

TEST(FindTemplatePrinterBinding, MatchesProviderAndTemplateIgnoringCase) {
  // "EMS" and "ems" are separate bindings on different queues. A lookup tells them apart only by
  // which templates each one holds.
  const std::vector<PrinterBindingV1> bindings = {
      binding("SF", "Label-1", {template_profile("SF-76"), template_profile("SF-100")}),
      binding("EMS", "Label-2", {template_profile("EMS-129")}),
      binding("ems", "Label-3", {template_profile("EMS-76")}),
  };
  struct Lookup {
    const char* provider;
    const char* template_code;
    int binding_index;  // -1: refused
    std::optional<Problem> problem;
  };
  // Provider and template both match ignoring case. "Ems"/"EMS-76" finds index 2 alone, because
  // index 1 lacks that template. "SF"/"EMS-129" fails because the template sits under another
  // provider. "SF-7" and "S" show that only whole codes match, never prefixes.
  for (const Lookup& lookup : {Lookup{"sf", "sf-100", 0, {}}, Lookup{"EMS", "ems-129", 1, {}},
                               Lookup{"Ems", "EMS-76", 2, {}},
                               Lookup{"SF", "EMS-129", -1, Problem::PRINTER_BINDING_NOT_FOUND},
                               Lookup{"SF", "SF-7", -1, Problem::PRINTER_BINDING_NOT_FOUND},
                               Lookup{"S", "SF-76", -1, Problem::PRINTER_BINDING_NOT_FOUND}}) {
    const auto found = find_template_printer_binding(bindings, lookup.provider, lookup.template_code);
    if (lookup.problem) {
      ASSERT_FALSE(found) << lookup.provider << "/" << lookup.template_code;
      EXPECT_EQ(found.error(), *lookup.problem) << lookup.provider << "/" << lookup.template_code;
    } else {
      ASSERT_TRUE(found) << lookup.provider << "/" << lookup.template_code;
      // Success is checked by address: the found value must be the address of the element inside
      // bindings.
      EXPECT_EQ(found.value(), &bindings[static_cast<std::size_t>(lookup.binding_index)]);
    }
  }
  // An empty binding list is reported as not found.
  EXPECT_EQ(find_template_printer_binding({}, "SF", "SF-76").error(), Problem::PRINTER_BINDING_NOT_FOUND);

  // A second binding anywhere later that also serves the pair makes the answer ambiguous, whatever its queue.
  std::vector<PrinterBindingV1> doubled = bindings;
  // The extra binding holds "Sf-76" only as its second template, so the ambiguity check looks at
  // every template of every later binding.
  doubled.push_back(binding("sf", "Label-9", {template_profile("other"), template_profile("Sf-76")}));
  EXPECT_EQ(find_template_printer_binding(doubled, "SF", "SF-76").error(), Problem::AMBIGUOUS_TEMPLATE_PRINTER_BINDING);
  // SF-100 is still held by one binding only, so the ambiguity is limited to the pair that is
  // doubled.
  EXPECT_TRUE(find_template_printer_binding(doubled, "SF", "SF-100"));
}

// Resolution checks the revision's versions and schema, then only the binding found for the pair
// and the chosen template. Faults in sibling templates, in other bindings or in other bindings'
// queues, and the whole-profile binding count, do not block it.
TEST(ResolveTemplatePrintBinding, ChecksOnlyTheBindingAndTemplatesUsed) {
  struct Resolution {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* provider;
    const char* template_code;
    std::optional<Problem> expected;
  };
  // The SF binding holds SF-76 first and SF-100 second on Label-1, the first catalogue entry. EMS
  // sits on Label-2, which pop_back removes and erase(begin) keeps.
  const std::vector<Resolution> cases = {
      {"healthy template", [](Fixture&) {}, "sf", "sf-100", std::nullopt},
      {"a broken sibling template does not block",
       [](Fixture& s) { first_template(s).rotation_degrees = 90; }, "SF", "SF-100", std::nullopt},
      {"the broken template itself", [](Fixture& s) { first_template(s).rotation_degrees = 90; }, "SF", "SF-76",
       Problem::INVALID_TEMPLATE_PROFILE},
      {"a broken other binding does not block",
       [](Fixture& s) { s.revision.profile.bindings[1].provider_code = "E"; }, "SF", "SF-76", std::nullopt},
      {"another binding's missing queue does not block", [](Fixture& s) { s.catalogue.pop_back(); }, "SF", "SF-76",
       std::nullopt},
      {"own queue missing", [](Fixture& s) { s.catalogue.erase(s.catalogue.begin()); }, "SF", "SF-76",
       Problem::PRINTER_UNAVAILABLE},
      {"own binding fields still count",
       [](Fixture& s) { s.revision.profile.bindings[0].queue_name = std::string(257, 'q'); }, "SF", "SF-76",
       Problem::INVALID_PROFILE_BINDING},
      {"the revision's versions still count", [](Fixture& s) { s.revision.expected_version = 3; }, "SF", "SF-76",
       Problem::INVALID_PROFILE_REVISION},
      {"the schema still counts", [](Fixture& s) { s.revision.profile.schema_version = 5; }, "SF", "SF-76",
       Problem::INVALID_PROFILE_REVISION},
      {"17 bindings in the whole profile do not count",
       [](Fixture& s) {
         // Adding 15 to the fixture's 2 makes 17 bindings, one above the 16 the whole-profile
         // check accepts. Resolving SF-76 still succeeds.
         for (int i = 0; i < 15; ++i) {
           s.revision.profile.bindings.push_back(binding("P" + std::to_string(i), "Label-2", {template_profile("T")}));
         }
       },
       "SF", "SF-76", std::nullopt},
      {"unknown pair", [](Fixture&) {}, "SF", "EMS-129", Problem::PRINTER_BINDING_NOT_FOUND},
      {"two bindings hold the template",
       [](Fixture& s) { s.revision.profile.bindings.push_back(binding("SF", "Label-2", {template_profile("sf-76")})); },
       "SF", "SF-76", Problem::AMBIGUOUS_TEMPLATE_PRINTER_BINDING},
      {"one binding holds it twice in another case",
       [](Fixture& s) { s.revision.profile.bindings[0].templates[1].official_template_code = "sf-76"; }, "SF", "SF-76",
       Problem::DUPLICATE_TEMPLATE_BINDING},
      {"queue-idle completion of the template", [](Fixture& s) {
         // The completion mode of SF-100, the template being resolved. The refusal shows that the
         // chosen template is taken through the completion-mode check too.
         s.revision.profile.bindings[0].templates[1].completion_mode = PrintCompletionModeV1::QUEUE_IDLE;
       },
       "SF", "SF-100", Problem::UNSUPPORTED_COMPLETION_MODE},
  };
  for (const Resolution& c : cases) {
    Fixture fixture = valid_fixture();
    c.change(fixture);
    // Takes the revision, the catalogue and the provider and template codes, and yields either
    // success or one problem. Each case starts again from a fresh fixture.
    const auto resolved = resolve_template_print_binding(fixture.revision, fixture.catalogue, c.provider, c.template_code);
    EXPECT_EQ(outcome(resolved), outcome(c.expected)) << c.name;
  }
}

TEST(ProfileProblemError, PrinterProblemsAreUnavailablePrintersTheRestBadProfiles) {
  // Only PRINTER_UNAVAILABLE and PRINTER_PAPER_UNAVAILABLE become the agent's PRINTER_UNAVAILABLE.
  // Every other problem maps to INVALID_SERVER_RESPONSE.
  const std::vector<std::pair<Problem, AgentErrorCode>> expected = {
      {Problem::INVALID_PROFILE_REVISION, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::INVALID_PROFILE_BINDING, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::DUPLICATE_PROFILE_BINDING, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::PRINTER_UNAVAILABLE, AgentErrorCode::PRINTER_UNAVAILABLE},
      {Problem::INVALID_TEMPLATE_PROFILE, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::DUPLICATE_TEMPLATE_BINDING, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::PRINT_PAPER_SIZE_MISSING, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::INVALID_PRINT_PAPER_SIZE, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::PRINTER_PAPER_UNAVAILABLE, AgentErrorCode::PRINTER_UNAVAILABLE},
      {Problem::UNSUPPORTED_COMPLETION_MODE, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::PRINTER_BINDING_NOT_FOUND, AgentErrorCode::INVALID_SERVER_RESPONSE},
      {Problem::AMBIGUOUS_TEMPLATE_PRINTER_BINDING, AgentErrorCode::INVALID_SERVER_RESPONSE},
  };
  // Kept in the same order as expected, so index i pairs each problem with its text.
  const std::vector<std::string> texts = {
      "INVALID_PROFILE_REVISION",    "INVALID_PROFILE_BINDING",   "DUPLICATE_PROFILE_BINDING",
      "PRINTER_UNAVAILABLE",         "INVALID_TEMPLATE_PROFILE",  "DUPLICATE_TEMPLATE_BINDING",
      "PRINT_PAPER_SIZE_MISSING",    "INVALID_PRINT_PAPER_SIZE",  "PRINTER_PAPER_UNAVAILABLE",
      "UNSUPPORTED_COMPLETION_MODE", "PRINTER_BINDING_NOT_FOUND", "AMBIGUOUS_TEMPLATE_PRINTER_BINDING"};
  // Keeps the two parallel lists the same length, so the indexed loop cannot read past either one.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(profile_problem_text(expected[i].first), texts[i]);
    // The agent error carries the problem's text as its message.
    EXPECT_EQ(profile_problem_error(expected[i].first), AgentError::with_message(expected[i].second, texts[i]));
  }
}

}  // namespace
}  // namespace brenvia::shipping
