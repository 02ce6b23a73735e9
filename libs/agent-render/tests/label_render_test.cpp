/*
 * Tests the label-rendering entry points: the template table and its key matching, how a shipment
 * record becomes the eight texts and one parcel, and how the shipment and preview paths turn
 * render errors into agent error codes. It also checks the order in which the checks run.
 * ReadyRendererSuite supplies renderer_ for the tests that reach the PDF engine; the plain TEST
 * cases use no renderer.
 */
#include "agent-render/label_render.hpp"
#include "agent-render/shipment_label.hpp"

#include "agent-json/tree.hpp"
#include "pdf_fixtures.hpp"

#include <gtest/gtest.h>

namespace brenvia::render {
namespace {

// The key list_renderer_capabilities reports for SF; find_template needs its three numbers to
// match exactly, as the matching cases show.
LabelPdfPreviewRendererKeyV1 sf_key() { return {"SF", "fm_76130_standard", "76x130", 2, 1, 1}; }
LabelPdfPreviewRendererKeyV1 ems_key() { return {"EMS", "129", "75x130", 2, 2, 1}; }

// Parcels start label-ready, so find_parcel accepts them unless a test changes that.
ShipmentParcelV1 parcel(std::string unique_id) {
  ShipmentParcelV1 made;
  made.unique_id = std::move(unique_id);
  made.label_ready = true;
  return made;
}

// Two ready parcels and all seven content fields. The recipient address comes from recipient, not
// from the content.
ShipmentV1 sf_shipment() {
  ShipmentV1 shipment;
  shipment.unique_id = "shp-1";
  shipment.purpose = "NORMAL";
  shipment.logistics_platform_code = "SF";
  shipment.label_template_code = "fm_76130_standard";
  shipment.recipient = ShipmentRecipientV1{"广东省深圳市南山区科技园南区高新南七道"};
  shipment.label_render_content = ShipmentLabelRenderContentV1{
      "张三丰收件人", "138****5678", "李四", "139****1234", "上海市浦东新区世纪大道100号", "布伦维亚", "轻放"};
  shipment.parcels = {parcel("p-1"), parcel("p-2")};
  return shipment;
}

LabelPdfPreviewRenderContentV1 preview_content() {
  return {"张三", "138****5678", "广东省深圳市南山区科技园", "李四", "139****1234", "上海市浦东新区世纪大道", "布伦维亚",
          ""};
}

using LabelRenderTest = testing::ReadyRendererSuite;

// Exactly two templates; the widths show that label_templates() rows follow the same order.
TEST(TemplateTable, ListsEmsBeforeSf) {
  const auto keys = list_renderer_capabilities();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], ems_key());
  EXPECT_EQ(keys[1], sf_key());
  EXPECT_EQ(label_templates()[0].page_width_mm, 75.0f);
  EXPECT_EQ(label_templates()[1].page_width_mm, 76.0f);
}

TEST(TemplateTable, MatchesTheProviderIgnoringCaseAndTheRestExactly) {
  struct Case {
    LabelPdfPreviewRendererKeyV1 key;
    const char* provider;  // the row found, or nullptr
  };
  // Only the provider code ignores case. A changed number, a case change in the template code or
  // paper key, or a trailing space finds no row.
  const Case cases[] = {
      {{"ems", "129", "75x130", 2, 2, 1}, "EMS"},
      {{"Sf", "fm_76130_standard", "76x130", 2, 1, 1}, "SF"},
      {{"ems", "129", "75x130", 2, 1, 1}, nullptr},
      {{"EMS", "129", "75X130", 2, 2, 1}, nullptr},
      {{"SF", "FM_76130_standard", "76x130", 2, 1, 1}, nullptr},
      {{"SF ", "fm_76130_standard", "76x130", 2, 1, 1}, nullptr},
      {{"SF", "fm_76130_standard", "76x130", 3, 1, 1}, nullptr},
  };
  for (const Case& c : cases) {
    const LabelTemplate* row = find_template(c.key);
    if (c.provider == nullptr) {
      EXPECT_EQ(row, nullptr) << c.key.provider_code << "/" << c.key.paper_spec_key;
    } else {
      ASSERT_NE(row, nullptr) << c.key.provider_code;
      EXPECT_EQ(row->provider_code, c.provider);
    }
  }
}

TEST(ShipmentTexts, TakesTheEightTextsFromTheShipment) {
  ShipmentV1 shipment = sf_shipment();
  shipment.label_render_content->recipient_unit.reset();
  shipment.label_render_content->notes.reset();
  // Absent unit and notes become empty strings, and the third text is the recipient's address.
  auto texts = label_content_from_shipment(shipment);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (LabelTexts{"张三丰收件人", "138****5678", "广东省深圳市南山区科技园南区高新南七道", "李四",
                                "139****1234", "上海市浦东新区世纪大道100号", "", ""}));
  // The content check trims the template code; texts go on untrimmed.
  shipment.label_template_code = " fm_76130_standard ";
  shipment.label_render_content->sender_name_masked = " 李四 ";
  ASSERT_TRUE(label_content_from_shipment(shipment));
  EXPECT_EQ(label_content_from_shipment(shipment).value()[kSenderName], " 李四 ");
}

TEST(ShipmentTexts, ReportsWhatIsMissing) {
  struct Case {
    const char* name;
    void (*change)(ShipmentV1&);
    LabelRenderError error;
  };
  // Each case changes one field of a valid shipment. A missing or mismatched provider or template
  // gives UnsupportedTemplate; a missing or blank text gives MissingContent, and blank covers tab,
  // space and U+3000.
  const Case cases[] = {
      {"no provider", [](ShipmentV1& s) { s.logistics_platform_code.reset(); },
       LabelRenderError::UnsupportedTemplate},
      {"other provider", [](ShipmentV1& s) { s.logistics_platform_code = "YTO"; },
       LabelRenderError::UnsupportedTemplate},
      {"EMS with SF's template", [](ShipmentV1& s) { s.logistics_platform_code = "EMS"; },
       LabelRenderError::UnsupportedTemplate},
      {"no template", [](ShipmentV1& s) { s.label_template_code.reset(); },
       LabelRenderError::UnsupportedTemplate},
      {"no recipient", [](ShipmentV1& s) { s.recipient.reset(); }, LabelRenderError::MissingContent},
      {"blank recipient address", [](ShipmentV1& s) { s.recipient->address = "\t "; },
       LabelRenderError::MissingContent},
      {"no content", [](ShipmentV1& s) { s.label_render_content.reset(); }, LabelRenderError::MissingContent},
      {"blank contact", [](ShipmentV1& s) { s.label_render_content->recipient_contact_masked = " \u3000"; },
       LabelRenderError::MissingContent},
      {"no sender address", [](ShipmentV1& s) { s.label_render_content->sender_address.reset(); },
       LabelRenderError::MissingContent},
  };
  for (const Case& c : cases) {
    ShipmentV1 shipment = sf_shipment();
    c.change(shipment);
    auto texts = label_content_from_shipment(shipment);
    ASSERT_FALSE(texts) << c.name;
    EXPECT_EQ(texts.error(), c.error) << c.name;
  }
}

TEST(ShipmentTexts, FindsExactlyOneReadyParcel) {
  ShipmentV1 shipment = sf_shipment();
  EXPECT_TRUE(find_parcel(shipment, "p-2"));
  // Parcel ids are compared case-sensitively.
  EXPECT_EQ(find_parcel(shipment, "P-2").error(), LabelRenderError::ParcelNotFound);
  shipment.parcels.push_back(parcel("p-1"));
  shipment.parcels[0].label_ready = false;  // ambiguity wins over the first one's state
  EXPECT_EQ(find_parcel(shipment, "p-1").error(), LabelRenderError::AmbiguousParcel);
  // An expired label on the one matching parcel gives ParcelLabelUnavailable rather than
  // ParcelNotFound.
  shipment.parcels[1].label_expired = true;
  EXPECT_EQ(find_parcel(shipment, "p-2").error(), LabelRenderError::ParcelLabelUnavailable);
}

TEST(ShipmentTexts, ReadsTheShipmentAsTheCloudSendsIt) {
  // Absent render mode, expiry, unit and notes take the record's defaults; unknown keys are skipped.
  const char* data = R"({"uniqueId":"shp-9","purpose":"NORMAL","status":"LABEL_READY","statusText":"ready",
    "logisticsPlatformCode":"EMS","labelTemplateCode":"129","recipient":{"address":"北京市海淀区"},
    "labelRenderContent":{"recipientNameMasked":"王*","recipientContactMasked":"137****0000",
      "senderNameMasked":"赵*","senderContactMasked":"136****1111","senderAddress":"杭州市西湖区"},
    "parcels":[{"uniqueId":"p-9","sequence":1,"role":"MAIN","labelReady":true,"printCount":0,"extra":1}],
    "allowedActions":{"submitLogisticsOrder":false,"fetchLabel":false,"downloadLabel":true,"printLabel":true,
      "reprintLabel":false,"backfillShipment":false,"cancelLogisticsOrder":false,"resolveResult":false}})";
  auto tree = json::parse_tree_l(data);
  ASSERT_TRUE(tree);
  auto shipment = json::from_tree<ShipmentV1>(*tree);
  ASSERT_TRUE(shipment) << shipment.error().message();
  // A shipment sent without a render mode is redrawn.
  ASSERT_EQ(shipment->label_render_mode, LabelRenderModeV1::REDRAWN);
  auto texts = find_parcel(*shipment, "p-9");
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (LabelTexts{"王*", "137****0000", "北京市海淀区", "赵*", "136****1111", "杭州市西湖区", "", ""}));
}

TEST(ShipmentTexts, TheRecipientNameIsCutToFiveCharactersAfterTrimming) {
  // Trimming comes first, then the cut counts characters, not bytes. Eight characters leave five,
  // and a two-character name stays whole.
  EXPECT_EQ(recipient_name_prefix("  欧阳娜娜小姐您好"), "欧阳娜娜小");
  EXPECT_EQ(recipient_name_prefix(" 张三 "), "张三");
}

TEST_F(LabelRenderTest, ShipmentRoadChecksTheKeyAndConvertsFailures) {
  const std::string courier = testing::sf_label_pdf();
  auto rendered = render_shipment_label(*renderer_, sf_key(), sf_shipment(), "p-1", courier);
  ASSERT_TRUE(rendered);
  EXPECT_FALSE(rendered->fallback);
  // A redrawn SF label succeeds without fallback, and its bytes differ from the courier's.
  EXPECT_NE(rendered->pdf, courier);

  ShipmentV1 mixed_case = sf_shipment();
  mixed_case.logistics_platform_code = "Sf";
  EXPECT_TRUE(render_shipment_label(*renderer_, sf_key(), mixed_case, "p-1", courier));

  // Unlike the content check, this path rejects a padded template code, and a key of another
  // template, as INVALID_SERVER_RESPONSE. Missing content and an unknown parcel become
  // BACKEND_REQUEST_REJECTED.
  const AgentError invalid = AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE);
  ShipmentV1 padded = sf_shipment();
  padded.label_template_code = " fm_76130_standard ";
  EXPECT_EQ(render_shipment_label(*renderer_, sf_key(), padded, "p-1", courier).error(), invalid);
  EXPECT_EQ(render_shipment_label(*renderer_, ems_key(), sf_shipment(), "p-1", courier).error(), invalid);

  ShipmentV1 missing = sf_shipment();
  missing.label_render_content->sender_contact_masked = "  ";
  EXPECT_EQ(render_shipment_label(*renderer_, sf_key(), missing, "p-1", courier).error(),
            AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  EXPECT_EQ(render_shipment_label(*renderer_, sf_key(), sf_shipment(), "nope", courier).error(),
            AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  ShipmentV1 long_text = sf_shipment();
  // 6147 lone bytes, each its own character, exceed the 2048 that pass.
  long_text.label_render_content->notes = std::string(2049 * 3, '\xE5');  // not even valid: counted per byte
  EXPECT_EQ(render_shipment_label(*renderer_, sf_key(), long_text, "p-1", courier).error(),
            AgentError::of(AgentErrorCode::LABEL_TEXT_OVERFLOW));
}

TEST_F(LabelRenderTest, OriginalModePassesATestShipmentsPdfThroughUnread) {
  ShipmentV1 shipment = sf_shipment();
  shipment.label_render_mode = LabelRenderModeV1::ORIGINAL;
  shipment.purpose = "TEST";
  shipment.parcels.clear();
  shipment.label_render_content.reset();
  const std::string courier = "not even a PDF";
  // With ORIGINAL mode and purpose TEST, the input comes back byte for byte, even with no parcels,
  // no content and no PDF. The purpose is compared case-sensitively, so "test" is an invalid
  // response.
  auto passed = render_shipment_label(*renderer_, sf_key(), shipment, "p-1", courier);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->pdf, courier);
  EXPECT_FALSE(passed->fallback);
  shipment.purpose = "test";
  EXPECT_EQ(render_shipment_label(*renderer_, sf_key(), shipment, "p-1", courier).error(),
            AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
}

TEST_F(LabelRenderTest, TextsAreCheckedBeforeTheEngineSeesThePdf) {
  // A PDF the engine could not read: every failure here comes before any engine call.
  const std::string unreadable = "garbage";
  const std::string chinese_2048 = [] {
    std::string text;
    for (int i = 0; i < 2048; ++i) text += "国";
    return text;
  }();
  LabelTexts texts = {"张三", "138", "地址", "李四", "139", "地址", "", ""};
  // 2049 characters fail as TextOverflow before the PDF is read. The limit counts characters,
  // since 2048 three-byte characters pass.
  texts[kNotes] = chinese_2048 + "国";
  EXPECT_EQ(render_label(*renderer_, sf_key(), unreadable, texts).error(), LabelRenderError::TextOverflow);
  texts[kNotes] = chinese_2048;
  // 2048 characters pass the limit; the engine then fails on the PDF (SF falls back only on geometry).
  EXPECT_EQ(render_label(*renderer_, sf_key(), unreadable, texts).error(), LabelRenderError::PdfFailure);
  texts[kSenderContact] = "   ";
  // A blank contact is caught before the PDF is read, and an unknown key is reported ahead of the
  // blank contact.
  EXPECT_EQ(render_label(*renderer_, sf_key(), unreadable, texts).error(), LabelRenderError::MissingContent);
  EXPECT_EQ(render_label(*renderer_, {"YTO", "1", "1", 1, 1, 1}, unreadable, texts).error(),
            LabelRenderError::UnsupportedTemplate);
  // A PDF one byte longer than 20 × 1024 × 1024 is refused as UnexpectedGeometry.
  const std::string oversized(20971521, '%');
  EXPECT_EQ(render_label(*renderer_, sf_key(), oversized, texts).error(), LabelRenderError::UnexpectedGeometry);
}

TEST_F(LabelRenderTest, PreviewFailuresCarryTheCodeText) {
  LabelPdfPreviewRenderContentV1 content = preview_content();
  auto ok = render_label_preview(*renderer_, ems_key(), testing::ems_label_pdf(), content);
  ASSERT_TRUE(ok);
  auto raster = rasterize_pdf_page(*renderer_, *ok, 203, 203);
  ASSERT_TRUE(raster);
  // The EMS preview keeps the template's 75 mm width, checked through a 203-dpi raster.
  EXPECT_NEAR(raster->page_width_mm, 75, 0.01);

  content.sender_contact = "   ";
  EXPECT_EQ(render_label_preview(*renderer_, ems_key(), testing::ems_label_pdf(), content).error(),
            AgentError::with_message(AgentErrorCode::BACKEND_REQUEST_REJECTED, "preview-render:MISSING_CONTENT"));
  // Preview errors carry the agent code, with the render error's name after "preview-render:" in
  // the message.
  content = preview_content();
  content.notes = std::string(2049, 'n');
  EXPECT_EQ(render_label_preview(*renderer_, ems_key(), testing::ems_label_pdf(), content).error(),
            AgentError::with_message(AgentErrorCode::LABEL_TEXT_OVERFLOW, "preview-render:TEXT_OVERFLOW"));
  EXPECT_EQ(render_label_preview(*renderer_, ems_key(), "%PDF-1.7 torn", preview_content()).error(),
            AgentError::with_message(AgentErrorCode::BACKEND_REQUEST_REJECTED, "preview-render:PDF_FAILURE"));
  // A label that is not the template's gives its geometry code; SF would fall back instead.
  EXPECT_EQ(render_label_preview(*renderer_, ems_key(), testing::sf_label_pdf(), preview_content()).error(),
            AgentError::with_message(AgentErrorCode::BACKEND_REQUEST_REJECTED, "preview-render:UNEXPECTED_GEOMETRY"));
  // An EMS PDF under the SF key still gives a result, because SF's renderer falls back instead of
  // failing.
  auto fallen_back = render_label_preview(*renderer_, sf_key(), testing::ems_label_pdf(), preview_content());
  EXPECT_TRUE(fallen_back);
}

}  // namespace
}  // namespace brenvia::render
