/*
 * Checks the main window's layout, the status and title texts, the fitting of the device name and
 * the print-check texts against fixed expected values. The layout is tested two ways: exact
 * rectangles at sizes on and beside its clamp points, and every pair of controls kept apart at
 * many sizes. `FakeLabel` stands in for a real label so the test can count how many measurements
 * `fit_device_name` makes. `check()` builds a print check whose fields are fixed except the
 * attempt id and the pharmacy.
 */
#include "ui/view/main_layout.hpp"
#include "ui/view/print_check_texts.hpp"
#include "ui/view/status_texts.hpp"

#include "agent-core/unicode.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvia::bridge::view {
namespace {

// Edges are treated as half-open: two rectangles that only touch, as when `a.x + a.width == b.x`,
// do not count as overlapping.
bool overlap(const ControlRect& a, const ControlRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(MainLayout, FollowsTheClientSizeAroundItsClamps) {
  // Each row holds a client size and the six rectangles expected there; the rectangles are x, y,
  // width, height.
  struct Case {
    int width;
    int height;
    ControlRect title, device_name, environment, box, configure, update_status;
  };
  // Around the clamps: w from 152, h from 358, a from 496, b from 566.
  const std::vector<Case> cases = {
      {744, 721, {16, 14, 380, 30}, {408, 8, 220, 38}, {636, 14, 92, 26}, {16, 106, 712, 523}, {16, 645, 160, 34},
       {16, 687, 712, 22}},
      {566, 358, {16, 14, 202, 30}, {230, 8, 220, 38}, {458, 14, 92, 26}, {16, 106, 534, 160}, {16, 282, 160, 34},
       {16, 324, 534, 22}},
      {565, 357, {16, 14, 202, 30}, {230, 8, 219, 38}, {457, 14, 92, 26}, {16, 106, 533, 160}, {16, 282, 160, 34},
       {16, 324, 533, 22}},
      {496, 300, {16, 14, 202, 30}, {230, 8, 150, 38}, {388, 14, 92, 26}, {16, 106, 464, 160}, {16, 282, 160, 34},
       {16, 324, 464, 22}},
      {495, 359, {16, 14, 202, 30}, {230, 8, 150, 38}, {388, 14, 92, 26}, {16, 106, 463, 161}, {16, 283, 160, 34},
       {16, 325, 463, 22}},
      {152, 1, {16, 14, 202, 30}, {230, 8, 150, 38}, {388, 14, 92, 26}, {16, 106, 120, 160}, {16, 282, 160, 34},
       {16, 324, 120, 22}},
      {100, 100, {16, 14, 202, 30}, {230, 8, 150, 38}, {388, 14, 92, 26}, {16, 106, 120, 160}, {16, 282, 160, 34},
       {16, 324, 120, 22}},
  };
  for (const Case& c : cases) {
    auto layout = layout_main_controls(c.width, c.height);
    ASSERT_TRUE(layout) << c.width << "x" << c.height;
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(at(*layout, MainControl::title), c.title) << where;
    EXPECT_EQ(at(*layout, MainControl::device_name), c.device_name) << where;
    EXPECT_EQ(at(*layout, MainControl::environment), c.environment) << where;
    EXPECT_EQ(at(*layout, MainControl::local_status_box), c.box) << where;
    EXPECT_EQ(at(*layout, MainControl::configure_button), c.configure) << where;
    EXPECT_EQ(at(*layout, MainControl::update_status), c.update_status) << where;
    // The self-check button is only required to sit on the configure button's row, so just its y
    // is compared.
    EXPECT_EQ(at(*layout, MainControl::self_check_button).y, c.configure.y) << where;
  }
  // A width or height of zero or below yields no layout at all.
  for (auto [w, h] : {std::pair{0, 100}, {100, 0}, {-5, 700}}) EXPECT_FALSE(layout_main_controls(w, h));
}

TEST(MainLayout, ControlsNeverOverlapAtAnySize) {
  // The widths and heights sit on and beside the clamp points used in the table above, plus very
  // small and very large sizes.
  for (int w : {1, 300, 495, 496, 565, 566, 567, 760, 1920}) {
    for (int h : {1, 357, 358, 359, 760, 1200}) {
      auto layout = layout_main_controls(w, h);
      ASSERT_TRUE(layout);
      for (std::size_t i = 0; i < kMainControlCount; ++i) {
        // Starting `j` at `i + 1` checks each unordered pair of controls once.
        for (std::size_t j = i + 1; j < kMainControlCount; ++j) {
          EXPECT_FALSE(overlap((*layout)[i], (*layout)[j])) << w << "x" << h << " controls " << i << " and " << j;
        }
      }
    }
  }
}

TEST(StatusTexts, CodesTitlesAndNames) {
  EXPECT_EQ(device_command_text(0), "设备命令：本机未绑定设备，请点击“配置设备 Token”");
  EXPECT_EQ(device_command_text(2), "设备命令：在线，等待命令");
  EXPECT_EQ(device_command_text(12), "设备命令：正在验证设备授权");
  // Code 13 shares the text of code 8.
  EXPECT_EQ(device_command_text(13), device_command_text(8));
  EXPECT_EQ(device_command_text(255), "设备命令：本机控制通道异常");
  const std::string title = program_title("正式环境");
  EXPECT_EQ(title, "Brenvia Agent [正式环境]");
  // The bracketed environment is dropped from the label. A title without brackets, as in the next
  // case, is kept whole, followed by two spaces and "v" and the version.
  EXPECT_EQ(title_label_text(title, "0.1.20"), "Brenvia Agent  v0.1.20");
  EXPECT_EQ(title_label_text("NoBracket", "1"), "NoBracket  v1");
  EXPECT_EQ(print_check_title(title), "核对出纸 - Brenvia Agent");
}

// A label 10 characters wide, each line 20 high: a text takes ceil(characters / 10) lines.
struct FakeLabel {
  // Counts every call to `height`, so the test can bound how many measurements are made.
  int measurements = 0;
  int height(const std::string& text, bool single_line) {
    ++measurements;
    if (single_line) return 20;
    const auto n = static_cast<int>(count_code_points(text));
    // Worked example: 21 code points give (21 + 9) / 10 = 3 lines, which is 60. An empty text
    // still takes one line, which is 20.
    return 20 * std::max(1, (n + 9) / 10);
  }
};

TEST(StatusTexts, DeviceNameIsCutToTwoLinesWithFewMeasurements) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"药房一号", "药房一号"},
      {std::string(20, 'a'), std::string(20, 'a')},
      {std::string(21, 'a'), std::string(19, 'a') + "…"},
      {"华东仓库第三号收银台打印机旁边那台电脑的名字很长很长", "华东仓库第三号收银台打印机旁边那台电脑…"},
  };
  for (const Case& c : cases) {
    FakeLabel label;
    const std::string shown =
        fit_device_name(c.name, [&](const std::string& text, bool single) { return label.height(text, single); });
    EXPECT_EQ(shown, c.shown) << c.name;
    const double n = static_cast<double>(count_code_points(c.name));
    // The bound grows with log2 of the name's length. For 21 code points, floor(4.39) + 3 = 7
    // measurements; for an empty name, max(0, 1) gives 0 + 3 = 3.
    EXPECT_LE(label.measurements, static_cast<int>(std::log2(std::max(n, 1.0))) + 3) << c.name;
  }
  // No line height: the whole name.
  EXPECT_EQ(fit_device_name(std::string(50, 'x'), [](const std::string&, bool) { return 0; }), std::string(50, 'x'));
}

// Only the attempt id and the pharmacy vary; the waybill, the parcel count (2 of 3) and the order
// number are fixed.
ShippingPrintCheckV1 check(std::string attempt, std::optional<std::string> pharmacy = std::nullopt) {
  ShippingPrintCheckV1 c;
  c.attempt_id = std::move(attempt);
  c.waybill_no = "SF1001";
  c.parcel_sequence = 2;
  c.planned_package_count = 3;
  c.source_order_no = "ORD-7";
  c.pharmacy_name = std::move(pharmacy);
  return c;
}

TEST(PrintCheckTexts, DetailsCountAndNotices) {
  const std::string three_lines = "运单号：SF1001\n包裹：第 2 / 3 件\n订单号：ORD-7";
  EXPECT_EQ(print_check_details(check("a")), three_lines);
  // An empty pharmacy name gives the same three lines as no pharmacy.
  EXPECT_EQ(print_check_details(check("a", "")), three_lines);
  EXPECT_EQ(print_check_details(check("a", "仁心药房")), three_lines + "\n药店：仁心药房");
  // Zero and one checks read alike; from two checks up, the text adds that the next one shows
  // itself once this one is done.
  EXPECT_EQ(print_check_count(0), "共 1 单待核对");
  EXPECT_EQ(print_check_count(1), "共 1 单待核对");
  EXPECT_EQ(print_check_count(35), "共 35 单待核对，核对完会自动显示下一单");

  using S = PrintCheckAnswerStateV1;
  using O = PrintCheckOutcomeV1;
  const std::vector<std::pair<std::optional<PrintCheckNoticeV1>, std::string>> notices = {
      {std::nullopt, ""},
      {PrintCheckNoticeV1{"a", "W1", S::SUBMITTING, O::NOT_OUTPUT}, "正在提交运单 W1 的核对结果…"},
      {PrintCheckNoticeV1{"a", "W1", S::APPLIED, O::NOT_OUTPUT}, "运单 W1 已确认未出纸，设备将用同一运单号重新打印并回填"},
      {PrintCheckNoticeV1{"a", "W1", S::APPLIED, O::OUTPUT_CONFIRMED}, "运单 W1 已确认出纸，设备将继续回填"},
      {PrintCheckNoticeV1{"a", "W1", S::APPLIED, std::nullopt}, "运单 W1 已确认出纸，设备将继续回填"},
      {PrintCheckNoticeV1{"a", "W1", S::ALREADY_RESOLVED, O::OUTPUT_CONFIRMED}, "运单 W1 已在其他地方核对：已出纸"},
      {PrintCheckNoticeV1{"a", "W1", S::ALREADY_RESOLVED, O::NOT_OUTPUT}, "运单 W1 已在其他地方核对：未出纸"},
      {PrintCheckNoticeV1{"a", "W1", S::ALREADY_RESOLVED, std::nullopt}, "运单 W1 已在其他地方核对：已处理"},
      {PrintCheckNoticeV1{"a", "W1", S::FAILED, std::nullopt}, "运单 W1 提交失败，请检查网络后重试"},
  };
  for (const auto& [notice, expected] : notices) EXPECT_EQ(print_check_notice(notice), expected);

  // An answer is in flight only while it is submitting and its attempt id matches the one asked
  // about.
  EXPECT_TRUE(answer_in_flight(PrintCheckNoticeV1{"a", "W", S::SUBMITTING, std::nullopt}, "a"));
  EXPECT_FALSE(answer_in_flight(PrintCheckNoticeV1{"b", "W", S::SUBMITTING, std::nullopt}, "a"));
  EXPECT_FALSE(answer_in_flight(PrintCheckNoticeV1{"a", "W", S::FAILED, std::nullopt}, "a"));
  // True when any given check has an attempt id not already in the known set. In the next case "b"
  // is already known, so the result is false.
  EXPECT_TRUE(brings_new_check({}, {check("a")}));
  EXPECT_FALSE(brings_new_check({"a", "b"}, {check("b")}));
  EXPECT_TRUE(brings_new_check({"a"}, {check("a"), check("c")}));
}

}  // namespace
}  // namespace brenvia::bridge::view
