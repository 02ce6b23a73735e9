// The update window offscreen: its layout on a fake measurer, its input, the show rule, and every page as a
// person sees it, compared with the PNGs kept in the repository (96 and 144 dpi).
#include "prompt_flow.hpp"
#include "update_layout.hpp"
#include "update_window.hpp"

#include "peers/golden_image.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every line is 20 px high (24 for the title font); a text wraps every 10 characters of its bytes' count / 3
// per 100 px of width: enough to make heights depend on text and width.
int fake_measure(std::string_view text, UpdateFont font, int width) {
  // With width 380, per_line is 38: a 30-byte text gives 10 characters and one line (20 px), and
  // 3000 one-byte characters give 1000 characters and 1 + 999 / 38 = 27 lines (540 px).
  const int line = font == UpdateFont::title ? 24 : 20;
  const int per_line = std::max(1, width / 10);
  // Adding 2 before dividing by 3 rounds up, so a CJK character of three UTF-8 bytes counts as
  // one.
  const int characters = static_cast<int>(text.size() + 2) / 3;
  int lines = 1 + (characters - 1) / per_line;
  // Each newline adds a line on top of the wrapped count.
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines * line;
}

// A non-empty detail sets wide, so the third layout case gets a client width of 460 instead of
// 380.
UpdateViewState question(int dpi, std::size_t buttons, std::string detail = "") {
  UpdateViewState state;
  state.question = true;
  state.dpi = dpi;
  state.title = "发现新版本 0.1.21";
  state.text = "当前版本 0.1.20";
  state.detail = std::move(detail);
  state.wide = !state.detail.empty();
  for (std::size_t i = 0; i < buttons; ++i) state.buttons.push_back("按钮");
  return state;
}

TEST(UpdateLayoutTest, GeometryFollowsTheScaledUnits) {
  struct Case {
    const char* name;
    UpdateViewState state;
    int width;
    std::optional<PixelBox> icon;
    std::vector<PixelBox> buttons;
  };
  UpdateViewState progress;
  progress.title = "正在检查更新";
  progress.text = "正在连接更新服务器，请稍候……";
  UpdateViewState progress_144 = progress;
  progress_144.dpi = 144;
  // Only the left edge of each expected button is compared, so the zero tops and bottoms are never
  // checked. The 144 dpi case is 1.5 times the 96 dpi one: 570 for 380, and 144-wide buttons for
  // 96.
  const std::vector<Case> cases{
      // 96 dpi, three buttons: 96 wide, 8 apart, the last ending 24 from the right edge.
      // The icon is centred on the first title line (24 px here): top 22 + (24 - 22) / 2.
      {"three buttons at 96 dpi", question(96, 3), 380, PixelBox{24, 23, 46, 45},
       {{52, 0, 148, 0}, {156, 0, 252, 0}, {260, 0, 356, 0}}},
      // At 144 dpi: 570 wide, the icon 33 px, 33 + (24 - 33) / 2 from the top.
      {"one button at 144 dpi", question(144, 1), 570, PixelBox{36, 29, 69, 62}, {{390, 0, 534, 0}}},
      {"a detail makes it wide", question(96, 2, "修复问题"), 460, PixelBox{24, 23, 46, 45},
       {{236, 0, 332, 0}, {340, 0, 436, 0}}},
      {"progress at 96 dpi", progress, 380, std::nullopt, {}},
      {"progress at 144 dpi", progress_144, 570, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateLayout layout = compute_update_layout(c.state, fake_measure);
    EXPECT_EQ(layout.client_width, c.width);
    EXPECT_EQ(layout.icon, c.icon);
    ASSERT_EQ(layout.buttons.size(), c.buttons.size());
    // The dpi is passed to scaled, so the same check covers both scales.
    const int s = c.state.dpi;
    for (std::size_t i = 0; i < c.buttons.size(); ++i) {
      EXPECT_EQ(layout.buttons[i].left, c.buttons[i].left) << i;
      EXPECT_EQ(layout.buttons[i].width(), scaled(96, s)) << i;
      EXPECT_EQ(layout.buttons[i].height(), scaled(32, s)) << i;
    }
    if (!c.buttons.empty()) {
      // The last button's right edge is the width minus the right margin. For example, 380 - 24 =
      // 356 at 96 dpi and 570 - 36 = 534 at 144 dpi, as in the cases.
      EXPECT_EQ(layout.buttons.back().right, c.width - scaled(24, s));
      EXPECT_EQ(layout.client_height, layout.button_bar->bottom);
    } else {
      ASSERT_TRUE(layout.progress_bar);
      EXPECT_EQ(layout.progress_bar->left, scaled(24, s));
      EXPECT_EQ(layout.progress_bar->height(), scaled(4, s));
      // With no buttons, the progress bar is expected, and the window ends one margin below it.
      EXPECT_EQ(layout.client_height, layout.progress_bar->bottom + scaled(24, s));
    }
  }
}

TEST(UpdateLayoutTest, LongTextsAreCutAndAFootnoteGrowsTheWindow) {
  UpdateViewState state = question(96, 1, std::string(3000, 'x'));
  state.text = std::string(3000, 'y');
  const UpdateLayout cut = compute_update_layout(state, fake_measure);
  // Under fake_measure, 3000 'y' would take far more than 13 lines of 20 px, so 260 is a cap and
  // not the text's height.
  EXPECT_EQ(cut.body.height(), 260);
  ASSERT_TRUE(cut.detail_text);
  EXPECT_EQ(cut.detail_box->height(), 200 + 24);
  state.footnote = std::string(3000, 'z');
  const UpdateLayout grown = compute_update_layout(state, fake_measure);
  ASSERT_TRUE(grown.footnote);
  // Unlike the text and the detail, the footnote is not capped at 260.
  EXPECT_GT(grown.footnote->height(), 260);
  // The footnote adds a 14 px gap plus its full height to the capped window.
  EXPECT_EQ(grown.client_height, cut.client_height + 14 + grown.footnote->height());
  // No hit in an answered question, or outside the buttons.
  EXPECT_EQ(hit_test_update_buttons(state, grown, grown.buttons[0].left, grown.buttons[0].top), 0u);
  // The right edge is outside the button, while the left/top corner is inside.
  EXPECT_EQ(hit_test_update_buttons(state, grown, grown.buttons[0].right, grown.buttons[0].top), std::nullopt);
  state.answered = true;
  // Once answered is set, no point hits a button, even one that hit before.
  EXPECT_EQ(hit_test_update_buttons(state, grown, grown.buttons[0].left, grown.buttons[0].top), std::nullopt);
}

// Each 版 is three UTF-8 bytes, so the cut counts characters, not bytes: 300 characters are 900
// bytes.
TEST(ReleaseNotesDetailTest, TrimmedAndCutAtThreeHundredCharacters) {
  const std::string three_hundred = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "版";
    return text;
  }();
  EXPECT_EQ(release_notes_detail("  \n" + three_hundred + "\t "), three_hundred);
  // A 301st character cuts the text to 300 and appends an ellipsis.
  EXPECT_EQ(release_notes_detail(three_hundred + "本"), three_hundred + "…");
  // Text made only of whitespace trims to the empty string.
  EXPECT_EQ(release_notes_detail(" \n\t "), "");
}

// A window of the test's own, driven as the GUI thread drives it.
struct WindowFixture {
  // The window and the handle share this state; the handle is what the flow functions are given.
  std::shared_ptr<UpdateWindowShared> shared = std::make_shared<UpdateWindowShared>();
  UpdateWindow window{shared, QStringLiteral("Brenvia Agent [正式环境] 更新")};
  UpdateWindowHandle handle{shared};
  WindowFixture() { shared->window = &window; }
  // The destructor body runs before the members are destroyed, so the window pointer is cleared
  // while the window still exists.
  ~WindowFixture() {
    {
      std::lock_guard lock(shared->mutex);
      // The channel is closed under the mutex, and then every waiter on chosen is woken, so an ask
      // that is still blocked can return.
      shared->channel_open = false;
    }
    shared->chosen.notify_all();
    shared->window = nullptr;
  }
};

// Runs `ask` on a worker and the event loop until it answers.
std::size_t answer_question(WindowFixture& fixture, std::vector<std::string> buttons,
                            const std::function<void()>& person) {
  std::atomic<bool> asked{false};
  // The value 99 matches no button index, so a question that never returns stays visible in the
  // result.
  std::size_t chosen = 99;
  // ask_update_choice blocks the worker, while this thread runs the event loop inside qWaitFor so
  // the window can show and take input.
  std::thread worker([&] {
    chosen = ask_update_choice(fixture.handle, UpdateIcon::information, "标题", "正文", "", "", buttons);
    asked = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.window.isVisible(); }, 5000)) << "a question shows at once";
  person();
  EXPECT_TRUE(QTest::qWaitFor([&] { return asked.load(); }, 5000));
  // The worker captures locals by reference, so it must be joined before they go out of scope.
  worker.join();
  return chosen;
}

TEST(UpdateWindowTest, EnterChoosesTheFirstButtonEscapeTheLastAndASecondKeyIsIgnored) {
  {
    WindowFixture fixture;
    EXPECT_EQ(answer_question(fixture, {"立即安装", "暂不更新"},
                              [&] {
                                // Return answers with index 0, and the Escape that follows comes
                                // after the answer.
                                QTest::keyClick(&fixture.window, Qt::Key_Return);
                                QTest::keyClick(&fixture.window, Qt::Key_Escape);
                              }),
              0u);
    // The empty choices show that the second key did not queue another answer.
    EXPECT_TRUE(fixture.shared->choices.empty()) << "the second key sent nothing";
  }
  {
    WindowFixture fixture;
    EXPECT_EQ(answer_question(fixture, {"立即安装", "暂不更新"},
                              [&] { QTest::keyClick(&fixture.window, Qt::Key_Escape); }),
              1u);
  }
  {
    WindowFixture fixture;
    EXPECT_EQ(answer_question(fixture, {"立即安装", "暂不更新"},
                              [&] {
                                // The click lands 5 px inside the second button, taken from the
                                // window's own layout.
                                const UpdateLayout layout = fixture.window.current_layout();
                                QTest::mouseClick(&fixture.window, Qt::LeftButton, {},
                                                  QPoint(layout.buttons[1].left + 5, layout.buttons[1].top + 5));
                              }),
              1u);
  }
}

TEST(UpdateWindowTest, ClosingByHandIsIgnored) {
  WindowFixture fixture;
  set_update_progress(fixture.handle, "正在检查更新", "请稍候", std::nullopt);
  fixture.window.show();
  // close() returns false when the close is refused, and the window stays visible.
  EXPECT_FALSE(fixture.window.close());
  EXPECT_TRUE(fixture.window.isVisible());
}

TEST(UpdateWindowTest, AProgressViewShowsOnlyAfterFourHundredMilliseconds) {
  WindowFixture fixture;
  set_update_progress(fixture.handle, "正在检查更新", "请稍候", std::nullopt);
  // At 150 ms the 400 ms delay has not passed yet.
  QTest::qWait(150);
  EXPECT_FALSE(fixture.window.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.window.isVisible(); }, 2000));

  // A flow that ends within the 400 ms never shows the window.
  WindowFixture quick;
  set_update_progress(quick.handle, "正在检查更新", "请稍候", std::nullopt);
  QTest::qWait(50);
  // finish() comes at about 50 ms, before the delay ends, and the following 500 ms wait passes the
  // deadline with the window still hidden.
  quick.window.finish();
  QTest::qWait(500);
  EXPECT_FALSE(quick.window.isVisible());
}

TEST(UpdateWindowTest, IdenticalProgressPostsOneChange) {
  WindowFixture fixture;
  set_update_progress(fixture.handle, "正在下载更新", "1.0 MB", 0.5f);
  set_update_progress(fixture.handle, "正在下载更新", "1.0 MB", 0.5f);
  // Both calls are counted at once, with no event loop run, so the count comes from the set call
  // itself. An unchanged repeat adds nothing.
  EXPECT_EQ(fixture.shared->posted_changes.load(), 1u);
  // A change in the fraction alone is enough to post a second change.
  set_update_progress(fixture.handle, "正在下载更新", "1.0 MB", 0.6f);
  EXPECT_EQ(fixture.shared->posted_changes.load(), 2u);
}

// Every page of the window at 96 and 144 dpi against its PNG.
TEST(UpdateWindowPagesTest, EveryPageLooksAsKept) {
  struct Page {
    std::string name;
    UpdateViewState state;
  };
  // Here too, wide is derived from whether a detail is given.
  auto question_page = [](std::string name, UpdateIcon icon, std::string title, std::string text,
                          std::string detail, std::string footnote, std::vector<std::string> buttons) {
    UpdateViewState state;
    state.question = true;
    state.icon = icon;
    state.title = std::move(title);
    state.text = std::move(text);
    state.detail = std::move(detail);
    state.footnote = std::move(footnote);
    state.wide = !state.detail.empty();
    state.buttons = std::move(buttons);
    return Page{std::move(name), state};
  };
  std::vector<Page> pages;
  UpdateViewState checking;
  checking.title = "正在检查更新";
  checking.text = "正在连接更新服务器，请稍候……";
  // A fixed animation phase makes the progress render the same frame on each run.
  checking.animation_phase = 120;
  pages.push_back({"checking", checking});
  pages.push_back(question_page("question", UpdateIcon::information, "发现新版本 0.1.21", "当前版本 0.1.20",
                                "修复了面单打印时偶尔重复的问题。\n优化了后台服务的启动速度。",
                                "安装前请先停止自动打印并等待打印完成。安装需要 Windows 管理员授权。",
                                {"立即安装", "暂不更新"}));
  UpdateViewState download;
  download.title = "正在下载更新";
  download.text = "版本 0.1.21，已下载 12.5 MB / 40.0 MB";
  // The fraction 0.3125 is 12.5 / 40.0, matching the text.
  download.fraction = 0.3125f;
  download.wide = true;
  pages.push_back({"download", download});
  const std::string log_path = "/var/lib/BrenviaAgent/Installation/install-log.txt";
  const std::vector<std::pair<std::string, UpdateResult>> results{
      {"cancelled", {UpdateResultCode::CANCELLED, 0}},
      {"updated", {UpdateResultCode::UPDATED, 0}},
      {"updated_ui_starting", {UpdateResultCode::UPDATED_UI_STARTING, 0}},
      {"updated_ui_not_started", {UpdateResultCode::UPDATED_UI_NOT_STARTED, 0}},
      {"restored", {UpdateResultCode::RESTORED, 1}},
      {"rollback_incomplete", {UpdateResultCode::ROLLBACK_INCOMPLETE, 2}},
      {"not_started", {UpdateResultCode::NOT_STARTED, 3}},
      {"failed", {UpdateResultCode::FAILED, 7}},
  };
  for (const auto& [name, result] : results) {
    // Each result page is shown as a question with one 完成 button, using the icon, title and text
    // that result_page chose.
    const ResultPage page = result_page(result, log_path, "程序启动后退出（退出代码 1）");
    pages.push_back(question_page("result_" + name, page.icon, page.title, page.text, "", "", {"完成"}));
  }
  pages.push_back(question_page("failure", UpdateIcon::error, "无法完成更新",
                                describe_update_failure("下载或校验安装包失败：UPDATE_INTEGRITY_FAILED",
                                                        std::string("/root/.local/share/BrenviaAgent/Update/update-log.txt")),
                                "", "", {"确定"}));
  pages.push_back(question_page("check_failed", UpdateIcon::error, "检查更新失败",
                                describe_check_failure("UPDATE_UNAVAILABLE"), "", "", {"确定"}));

  // The PNGs are named page-dpi, for example download-144.png.
  const fs::path folder = fs::path(BRENVIA_SOURCE_DIR) / "apps/updater/tests/pages";
  test_peers::GoldenOptions options;
  options.max_differing = 0.01;
  options.channel_tolerance = 48;
  // There are 13 pages (checking, question, download, eight results, failure, check_failed), each
  // at two dpi values, so 26 images are compared.
  for (int dpi : {96, 144}) {
    // Each page is copied, so setting its dpi leaves the list unchanged.
    for (auto page : pages) {
      SCOPED_TRACE(page.name + " at " + std::to_string(dpi));
      page.state.dpi = dpi;
      // The image is converted to four bytes per pixel, and bytesPerLine is passed as the stride
      // because rows may be padded.
      const QImage image = render_update_window(page.state).convertToFormat(QImage::Format_RGBX8888);
      const test_peers::ImageView view{image.constBits(), static_cast<std::uint32_t>(image.width()),
                                       static_cast<std::uint32_t>(image.height()),
                                       static_cast<std::size_t>(image.bytesPerLine())};
      EXPECT_TRUE(test_peers::matches_golden(view, folder / (page.name + "-" + std::to_string(dpi) + ".png"), options));
    }
  }
}

}  // namespace
}  // namespace brenvia::updater

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The window is tested as it paints, without a screen (also when the tests are only listed).
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The environment variable is set before this line because QApplication picks its platform when
  // it is constructed. The one application serves every test.
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
