// The preview source check: every disagreement between command, snapshot and download refused before the
// renderer runs, the size and magic rules of both PDFs at their limits, and the renderer's own error passed on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-shipping/preview_source_check.hpp"

namespace brenvia::shipping {
namespace {

using Code = AgentErrorCode;

// One 64-character lower-case hex digest shared by the command, the snapshot and the download, so
// the unchanged inputs agree and each case can break agreement on one side only.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSourcePdf = "%PDF-1.7\nsource";
// Eight bytes long: the rendered-PDF test below expects "%PDF-1.4" (8 bytes) to pass and "%PDF-1."
// (7 bytes) to fail.
const std::string kRenderedPdf = "%PDF-1.4\npreview";

// The same key goes into the parcel, the sample and the snapshot, so a renderer case only has to
// change one copy to make the key differ.
LabelPdfPreviewRendererKeyV1 renderer() { return LabelPdfPreviewRendererKeyV1{"SF", "SF-76", "76x130", 1, 2, 3}; }

LabelPdfPreviewShipmentParcelV1 parcel_source() {
  return LabelPdfPreviewShipmentParcelV1{"SHP-1", "PCL-1", "snap-1", kDigest, renderer()};
}
LabelPdfPreviewTemplateSampleV1 sample_source() {
  return LabelPdfPreviewTemplateSampleV1{"catalog-1", 4, 5, "snap-1", kDigest, renderer()};
}

// The six contact fields are non-blank masked values. The two trailing empty strings pass in the
// "as built" case, so those fields may be empty; the notes and company cases check only their
// length limit.
LabelPdfPreviewSourceSnapshotV1 snapshot() {
  LabelPdfPreviewSourceSnapshotV1 out;
  out.schema_version = 1;
  out.source_snapshot_id = "snap-1";
  out.source_pdf_sha256 = kDigest;
  out.renderer = renderer();
  out.content = LabelPdfPreviewRenderContentV1{"张*", "138****0000", "北京市朝阳区", "李*", "139****1111",
                                               "上海市浦东新区", "",   ""};
  return out;
}

// The checked inputs, each case changing one thing.
struct Inputs {
  // Schema 1 with a shipment-parcel source; `sample()` swaps in a template sample when a case
  // needs one.
  PreviewSourceCheck check{1, parcel_source()};
  LabelPdfPreviewSourceSnapshotV1 snapshot = shipping::snapshot();
  std::string download = kSourcePdf;
  std::string download_sha256 = kDigest;
  // What the fake renderer returns; it may hold an error so the renderer's failure path can be
  // driven.
  Result<std::string, AgentError> rendered = kRenderedPdf;
};

// `render_calls` shows whether the check reached the renderer, which tells a refusal before
// rendering from a refusal of the rendered output.
struct CheckRun {
  Result<CheckedPreview, AgentError> result;
  int render_calls = 0;
};

// The lambda captures `calls` and `inputs` by reference, so it must not outlive this call. Besides
// counting, it checks that the renderer gets the renderer key, the downloaded bytes unchanged and
// the snapshot's content.
CheckRun run(const Inputs& inputs) {
  int calls = 0;
  const PreviewRenderFunction render = [&](const LabelPdfPreviewRendererKeyV1& key, std::string_view source,
                                           const LabelPdfPreviewRenderContentV1& content) {
    ++calls;
    EXPECT_EQ(key, renderer());
    EXPECT_EQ(source, inputs.download);
    EXPECT_EQ(content, inputs.snapshot.content);
    return inputs.rendered;
  };
  auto result = check_preview_source_snapshot(inputs.check, inputs.snapshot,
                                              DownloadedPreviewSource{inputs.download, inputs.download_sha256}, render);
  return CheckRun{std::move(result), calls};
}

LabelPdfPreviewShipmentParcelV1& parcel(Inputs& inputs) {
  // `std::get` throws if the source has already been switched to a template sample, so only cases
  // that keep the parcel source call this.
  return std::get<LabelPdfPreviewShipmentParcelV1>(inputs.check.source);
}
LabelPdfPreviewTemplateSampleV1& sample(Inputs& inputs) {
  // Replaces the source only when it is not yet a sample, so several `sample()` calls within one
  // change keep each other's edits.
  if (!std::holds_alternative<LabelPdfPreviewTemplateSampleV1>(inputs.check.source)) inputs.check.source = sample_source();
  return std::get<LabelPdfPreviewTemplateSampleV1>(inputs.check.source);
}

// Each "字" is three bytes in UTF-8, so `chinese(2048)` is 6144 bytes. Its passing while
// `chinese(2049)` fails shows the 2048 limit counts characters, not bytes.
std::string chinese(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += "字";
  return out;
}

TEST(CheckPreviewSourceSnapshot, RefusesEveryDisagreementBeforeRendering) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    bool passes;
  };
  // Rules these cases pin down: snapshot ids and renderer fields compare case-sensitively, while
  // digests compare case-insensitively. A blank value is refused even when both sides hold the
  // same blank. An ideographic space (U+3000) counts as blank. The source limit of 20971520 bytes
  // (20 MiB) is inclusive. A 5-byte "%PDF-" is the smallest source accepted.
  const std::vector<Case> cases = {
      {"as built", [](Inputs&) {}, true},
      {"a template sample", [](Inputs& in) { sample(in); }, true},
      {"check schema 2", [](Inputs& in) { in.check.schema_version = 2; }, false},
      {"snapshot schema 2", [](Inputs& in) { in.snapshot.schema_version = 2; }, false},
      {"blank shipment id", [](Inputs& in) { parcel(in).shipment_unique_id = " "; }, false},
      {"blank parcel id", [](Inputs& in) { parcel(in).parcel_unique_id.clear(); }, false},
      {"blank catalogue entry", [](Inputs& in) { sample(in).catalog_entry_id = "\t"; }, false},
      {"sample version 0", [](Inputs& in) { sample(in).sample_version = 0; }, false},
      {"demo content version 0", [](Inputs& in) { sample(in).demo_content_version = 0; }, false},
      {"blank snapshot id on both sides",
       [](Inputs& in) { parcel(in).source_snapshot_id = " "; in.snapshot.source_snapshot_id = " "; }, false},
      {"snapshot id differing in case", [](Inputs& in) { in.snapshot.source_snapshot_id = "SNAP-1"; }, false},
      {"snapshot digest in upper case", [](Inputs& in) { in.snapshot.source_pdf_sha256 = ascii_uppercase(kDigest); },
       true},
      {"command digest of 63 characters", [](Inputs& in) { parcel(in).source_pdf_sha256.pop_back(); }, false},
      {"snapshot digest not hexadecimal",
       [](Inputs& in) { in.snapshot.source_pdf_sha256 = std::string(64, 'g'); }, false},
      {"digests differ", [](Inputs& in) { in.snapshot.source_pdf_sha256 = std::string(64, 'a'); }, false},
      {"renderer font version differs", [](Inputs& in) { in.snapshot.renderer.font_version = 4; }, false},
      {"renderer provider differs in case", [](Inputs& in) { in.snapshot.renderer.provider_code = "sf"; }, false},
      {"renderer paper key blank on both",
       [](Inputs& in) { parcel(in).renderer.paper_spec_key = " "; in.snapshot.renderer.paper_spec_key = " "; }, false},
      {"renderer layout 0 on both",
       [](Inputs& in) { parcel(in).renderer.layout_version = 0; in.snapshot.renderer.layout_version = 0; }, false},
      {"blank recipient name", [](Inputs& in) { in.snapshot.content.recipient_name_masked = "\u3000"; }, false},
      {"blank recipient contact", [](Inputs& in) { in.snapshot.content.recipient_contact.clear(); }, false},
      {"blank recipient address", [](Inputs& in) { in.snapshot.content.recipient_address.clear(); }, false},
      {"blank sender name", [](Inputs& in) { in.snapshot.content.sender_name_masked.clear(); }, false},
      {"blank sender contact", [](Inputs& in) { in.snapshot.content.sender_contact.clear(); }, false},
      {"blank sender address", [](Inputs& in) { in.snapshot.content.sender_address.clear(); }, false},
      {"notes of 2048 Chinese characters", [](Inputs& in) { in.snapshot.content.notes = chinese(2048); }, true},
      {"notes of 2049 Chinese characters", [](Inputs& in) { in.snapshot.content.notes = chinese(2049); }, false},
      {"company of 2049 ASCII characters", [](Inputs& in) { in.snapshot.content.company_name = std::string(2049, 'c'); },
       false},
      {"address of 2049 characters", [](Inputs& in) { in.snapshot.content.sender_address = chinese(2049); }, false},
      {"source of exactly 20 MiB",
       [](Inputs& in) { in.download = "%PDF-"; in.download.resize(20971520, 'x'); }, true},
      {"source one byte over 20 MiB",
       [](Inputs& in) { in.download = "%PDF-"; in.download.resize(20971521, 'x'); }, false},
      {"source of 5 bytes", [](Inputs& in) { in.download = "%PDF-"; }, true},
      {"source of 4 bytes without the dash", [](Inputs& in) { in.download = "%PDF"; }, false},
      {"source without the magic", [](Inputs& in) { in.download = "PK\x03\x04 not a pdf"; }, false},
      {"download digest in upper case", [](Inputs& in) { in.download_sha256 = ascii_uppercase(kDigest); }, true},
      {"download digest differs", [](Inputs& in) { in.download_sha256 = std::string(64, 'b'); }, false},
      {"download digest empty", [](Inputs& in) { in.download_sha256.clear(); }, false},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each case, so exactly one change is applied on top of agreeing defaults.
    Inputs inputs;
    c.change(inputs);
    const CheckRun ran = run(inputs);
    if (c.passes) {
      ASSERT_TRUE(ran.result) << c.name;
      // The expected digest is the download's as given, so in the upper-case download case the
      // result carries the upper-case text rather than a normalised one.
      EXPECT_EQ(*ran.result, (CheckedPreview{"snap-1", inputs.download_sha256, kRenderedPdf})) << c.name;
      EXPECT_EQ(ran.render_calls, 1) << c.name;
    } else {
      ASSERT_FALSE(ran.result) << c.name;
      // Every refusal is the same bare INVALID_SERVER_RESPONSE, and a render count of 0 proves the
      // check finished before any rendering.
      EXPECT_EQ(ran.result.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE)) << c.name;
      EXPECT_EQ(ran.render_calls, 0) << c.name;
    }
  }
}

// The inputs are left valid, so the renderer always runs once, and only its output or error
// decides the result.
TEST(CheckPreviewSourceSnapshot, JudgesTheRenderedPdfAndPassesTheRenderersErrorOn) {
  struct Case {
    const char* name;
    Result<std::string, AgentError> rendered;
    std::optional<AgentError> expected;  // none: passes
  };
  // An 8-byte header padded with spaces to exactly 20971520 bytes; `too_large` adds one byte to
  // cross the inclusive limit.
  std::string largest = "%PDF-1.4";
  largest.resize(20971520, ' ');
  std::string too_large = largest + " ";
  // The renderer's error carries its own code and message and must come back unchanged, not turned
  // into INVALID_SERVER_RESPONSE.
  const AgentError overflow = AgentError::with_message(Code::LABEL_TEXT_OVERFLOW, "preview-render:TEXT_OVERFLOW");
  const std::vector<Case> cases = {
      {"8 bytes", std::string("%PDF-1.4"), std::nullopt},
      {"7 bytes", std::string("%PDF-1."), AgentError::of(Code::INVALID_SERVER_RESPONSE)},
      {"exactly 20 MiB", largest, std::nullopt},
      {"one byte over 20 MiB", too_large, AgentError::of(Code::INVALID_SERVER_RESPONSE)},
      {"no magic", std::string("%!PS-Adobe-3.0"), AgentError::of(Code::INVALID_SERVER_RESPONSE)},
      {"the renderer's error", fail(overflow), overflow},
  };
  for (const Case& c : cases) {
    Inputs inputs;
    inputs.rendered = c.rendered;
    const CheckRun ran = run(inputs);
    EXPECT_EQ(ran.render_calls, 1) << c.name;
    if (c.expected) {
      ASSERT_FALSE(ran.result) << c.name;
      EXPECT_EQ(ran.result.error(), *c.expected) << c.name;
    } else {
      ASSERT_TRUE(ran.result) << c.name;
      // `value()` is valid here because only successful renders have no expected error.
      EXPECT_EQ(ran.result->pdf, c.rendered.value()) << c.name;
    }
  }
}

// The version-2 command wrapper is accepted only at schema 2, and its source still goes through
// the same checks as the direct call.
TEST(BuildPreviewSourceCheck, NeedsCommandSchemaTwoAndChecksItsSource) {
  int calls = 0;
  const PreviewRenderFunction render = [&](const LabelPdfPreviewRendererKeyV1&, std::string_view,
                                           const LabelPdfPreviewRenderContentV1&) -> Result<std::string, AgentError> {
    ++calls;
    return kRenderedPdf;
  };
  const DownloadedPreviewSource download{kSourcePdf, kDigest};
  // Schemas 0, 1 and 3 are all refused before rendering, which the unchanged call count confirms
  // below.
  for (const std::uint16_t schema : {0, 1, 3}) {
    const LabelPdfPreviewCommandV2 command{schema, sample_source(), std::nullopt};
    EXPECT_EQ(build_preview_source_check(command, snapshot(), download, render).error(),
              AgentError::of(Code::INVALID_SERVER_RESPONSE))
        << schema;
  }
  EXPECT_EQ(calls, 0);

  const LabelPdfPreviewCommandV2 command{2, sample_source(), std::nullopt};
  // A schema-2 command gives the same CheckedPreview as calling the check directly with the
  // default inputs.
  const auto checked = build_preview_source_check(command, snapshot(), download, render);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, (CheckedPreview{"snap-1", kDigest, kRenderedPdf}));

  LabelPdfPreviewTemplateSampleV1 unversioned = sample_source();
  unversioned.sample_version = 0;
  // A sample version of 0 is refused even under schema 2, so the wrapper passes its source on to
  // the source checks.
  EXPECT_EQ(build_preview_source_check(LabelPdfPreviewCommandV2{2, unversioned, std::nullopt}, snapshot(), download,
                                       render)
                .error(),
            AgentError::of(Code::INVALID_SERVER_RESPONSE));
  // Only the one valid schema-2 command reached the renderer.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brenvia::shipping
