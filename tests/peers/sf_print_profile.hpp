// Test and bench helper: the print profile a test hands out by APPLY_PRINT_PROFILE — SF labels bound to one
// queue, on the paper form the service published for it.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"

#include <string>

namespace brenvia::test_peers {

// The SF 76 x 130 template on `form`, unscaled.
inline PrintTemplateProfileV1 sf_template_profile(const PrinterPaperFormV1& form) {
  PrintTemplateProfileV1 sf;
  sf.official_template_code = "fm_76130_standard";
  sf.paper_id = form.paper_id;
  sf.paper_width_tenths_mm = form.width_tenths_mm;
  sf.paper_height_tenths_mm = form.height_tenths_mm;
  sf.scale_percent = 100;
  sf.horizontal_scale_percent = 100;
  return sf;
}

// Revision 1 of the profile (expected version 0) binding SF to `queue`, as JSON.
inline std::string sf_profile_revision(const PrinterPaperFormV1& form, const std::string& queue) {
  DevicePrintProfileRevisionV1 revision;
  revision.revision_version = 1;
  revision.expected_version = 0;
  revision.profile.schema_version = 4;
  revision.profile.bindings = {PrinterBindingV1{"SF", queue, {sf_template_profile(form)}}};
  return json::to_json(revision).value();
}

}  // namespace brenvia::test_peers
