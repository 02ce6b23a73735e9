/*
 * Checks validate_shipping_client_failure one rule at a time. report() builds a request that
 * passes, and each table row changes one or two fields and states whether the result must still
 * pass. The rows show that the event id must be 64 lower-case hex characters and that the session
 * id must be non-empty, ASCII and free of blanks, with 64 characters still allowed. The parcel id
 * may be absent, but not empty or lower case. The error code must fit the stage.
 */
#include "agent-protocol/shipping_client_failure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brenvia {
namespace {

using Stage = ShippingClientFailureStageV1;

// The baseline must itself be valid. Every row starts from it, so a row expecting false can fail
// only through its own change.
ShippingClientFailureRequestV1 report() {
  ShippingClientFailureRequestV1 r;
  // 32 letters a and 32 zeros make 64 lower-case hex characters, so appending one more or using
  // upper case breaks only the rule under test.
  r.event_id = std::string(32, 'a') + std::string(32, '0');
  r.run_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  r.bridge_session_id = "session-1_A";
  r.parcel_unique_id = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  r.stage = Stage::PDF_RENDER;
  r.error_code = "LABEL_TEXT_OVERFLOW";
  return r;
}

TEST(ValidateShippingClientFailure, EveryFieldRuleDecides) {
  using Change = std::function<void(ShippingClientFailureRequestV1&)>;
  struct Case {
    const char* what;
    Change change;
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"event id upper case", [](auto& r) { r.event_id = std::string(64, 'A'); }, false},
      {"event id of 65", [](auto& r) { r.event_id += 'a'; }, false},
      {"event id with g", [](auto& r) { r.event_id[0] = 'g'; }, false},
      {"run id of 25", [](auto& r) { r.run_id.pop_back(); }, false},
      {"run id beginning with 8", [](auto& r) { r.run_id[0] = '8'; }, false},
      {"run id with U", [](auto& r) { r.run_id[3] = 'U'; }, false},
      {"session empty", [](auto& r) { r.bridge_session_id.clear(); }, false},
      {"session of 64", [](auto& r) { r.bridge_session_id = std::string(64, '_'); }, true},
      {"session with blank", [](auto& r) { r.bridge_session_id = "a b"; }, false},
      {"session with a non-ASCII letter", [](auto& r) { r.bridge_session_id = "caf\xc3\xa9"; }, false},
      {"no parcel", [](auto& r) { r.parcel_unique_id.reset(); }, true},
      {"empty parcel", [](auto& r) { r.parcel_unique_id = ""; }, false},
      {"parcel in lower case", [](auto& r) { r.parcel_unique_id = "7zzzzzzzzzzzzzzzzzzzzzzzzz"; }, false},
      {"render failed at render", [](auto& r) { r.error_code = "LABEL_RENDER_FAILED"; }, true},
      {"overflow at rasterize", [](auto& r) { r.stage = Stage::RASTERIZE; }, false},
      {"render failed at download",
       [](auto& r) {
         // Both fields change together because the code must fit the stage: LABEL_RENDER_FAILED
         // passes at PDF_RENDER but not at LABEL_DOWNLOAD.
         r.stage = Stage::LABEL_DOWNLOAD;
         r.error_code = "LABEL_RENDER_FAILED";
       },
       false},
      {"download failed at download",
       [](auto& r) {
         r.stage = Stage::LABEL_DOWNLOAD;
         r.error_code = "LABEL_DOWNLOAD_FAILED";
       },
       true},
      {"configuration invalid at configuration",
       [](auto& r) {
         r.stage = Stage::PRINT_CONFIGURATION;
         r.error_code = "PRINT_CONFIGURATION_INVALID";
       },
       true},
      {"code with a trailing blank", [](auto& r) { r.error_code = "LABEL_TEXT_OVERFLOW "; }, false},
  };
  for (const Case& c : cases) {
    // A fresh baseline for each row keeps changes from piling up across rows.
    auto r = report();
    c.change(r);
    EXPECT_EQ(validate_shipping_client_failure(r), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace brenvia
