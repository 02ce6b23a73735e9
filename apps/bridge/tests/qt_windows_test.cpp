// The windows offscreen: what a person reads and can press, driven through the same calls the status worker's
// events make.
#include "ui/desktop_application.hpp"
#include "ui/main_window.hpp"
#include "ui/view/print_check_texts.hpp"
#include "ui/view/wrapped_text.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "peers/golden_image.hpp"

#include <gtest/gtest.h>

namespace brenvia::bridge {
namespace {

using namespace std::chrono_literals;

QApplication& application() {
  static int argc = 1;
  static char name[] = "vornpanel-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    set_up_desktop_application();
    return created;
  }();
  return *app;
}

std::string text_of(const QLabel* label) { return label->text().toStdString(); }

ShippingPrintCheckV1 check(std::string attempt, std::string waybill) {
  ShippingPrintCheckV1 c;
  c.attempt_id = std::move(attempt);
  c.waybill_no = std::move(waybill);
  c.parcel_sequence = 1;
  c.planned_package_count = 1;
  c.source_order_no = "ORD-1";
  return c;
}

ServiceBackgroundStatusV1 with_checks(std::vector<ShippingPrintCheckV1> checks, std::uint32_t total,
                                      std::optional<PrintCheckNoticeV1> notice = std::nullopt) {
  ServiceBackgroundStatusV1 s;
  s.status_code = 2;
  s.print_checks = std::move(checks);
  s.print_check_total = total;
  s.print_check_notice = std::move(notice);
  return s;
}

class QtWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { application(); }
  SharedWindowState state;
  StatusWorkerFlags flags;
};

TEST_F(QtWindowsTest, MainWindowShowsStatusLinesAndFitsTheName) {
  MainWindow window(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  window.resize(744, 721);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(window.device_name_label()->geometry(), QRect(408, 8, 220, 38));
  EXPECT_EQ(text_of(window.device_name_label()), "未绑定设备");
  EXPECT_EQ(text_of(window.device_command_label()), "设备命令：正在连接本机 Service");
  window.show_device_command_status(0);
  EXPECT_EQ(text_of(window.device_command_label()), "设备命令：本机未绑定设备，请点击“配置设备 Token”");

  state.store_device_name(std::string("华东大区第三十七号连锁药房收银台东侧靠窗那台打印电脑的设备名字非常非常长而且还要再长一些才行"));
  window.show_device_command_status(2);
  EXPECT_EQ(text_of(window.device_command_label()), "设备命令：在线，等待命令");
  const QString shown = window.device_name_label()->text();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString() << " in " << window.device_name_label()->contentsRect().width();
  // Two lines at most in the label's width.
  const QFontMetrics metrics(window.device_name_label()->font());
  const int width = window.device_name_label()->contentsRect().width();
  EXPECT_LE(metrics.boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, shown).height(),
            2 * metrics.boundingRect(QRect(0, 0, width, 0), Qt::TextSingleLine, QStringLiteral("国")).height());

  // The same status again (every half second while nothing changes): nothing is measured or repainted.
  const int fits = window.name_fits();
  for (int i = 0; i < 5; ++i) window.show_device_command_status(2);
  EXPECT_EQ(window.name_fits(), fits);
  state.store_device_name(std::string("二号仓"));
  window.show_device_command_status(2);
  EXPECT_EQ(window.name_fits(), fits + 1);  // a new name is fitted again
  EXPECT_EQ(text_of(window.device_name_label()), "二号仓");

  // Without a tray icon, closing ends the program instead of hiding.
  EXPECT_FALSE(window.has_tray_icon());
}

::testing::AssertionResult looks_like(QWidget& widget, const std::string& name, int scale = 1);

// The label's wrap: at a blank where the words fit, inside a word only when the word alone is too wide.
TEST_F(QtWindowsTest, WrappedTextBreaksAtWordsElseInsideTheWord) {
  const QFont font = QApplication::font();
  const QFontMetrics metrics(font);
  struct Case {
    const char* what;
    QString text;
    int width;
    QStringList lines;  // empty: only checked to lie within the width and to give the text back whole
  };
  const QString unbroken = QStringLiteral("BRENVIAPHARMACYFRONTDESKPRINTER");
  const Case cases[] = {
      {"fits on one line", QStringLiteral("alpha beta"), metrics.horizontalAdvance(QStringLiteral("alpha beta")) + 2,
       {QStringLiteral("alpha beta")}},
      {"breaks at the blank, not inside a word", QStringLiteral("alpha beta"),
       metrics.horizontalAdvance(QStringLiteral("alpha be")), {QStringLiteral("alpha "), QStringLiteral("beta")}},
      {"a word wider than the line breaks inside", unbroken, metrics.horizontalAdvance(unbroken) / 3 + 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const view::WrappedText wrapped(c.text, font, c.width, Qt::AlignRight);
    QStringList lines;
    for (int i = 0; i < wrapped.line_count(); ++i) {
      lines << wrapped.line(i);
      EXPECT_LE(metrics.horizontalAdvance(wrapped.line(i).trimmed()), c.width) << wrapped.line(i).toStdString();
    }
    if (c.lines.isEmpty()) {
      EXPECT_GE(lines.size(), 3);
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(lines.join(QString()), c.text);
    EXPECT_GE(wrapped.height(), wrapped.line_count() * metrics.height() - wrapped.line_count());
  }
}

// A name with no place to break between words is broken inside, and cut with "…" once it outgrows two lines,
// as the label draws it.
TEST_F(QtWindowsTest, ANameWithoutBreaksIsCutWithAnEllipsis) {
  MainWindow window(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  window.resize(744, 721);
  window.show();
  state.store_device_name(std::string("BRENVIAPHARMACYFRONTDESKPRINTERSTATION0042EASTWINGBYTHEWINDOW"));
  window.show_device_command_status(2);
  QLabel& label = *window.device_name_label();
  const QString shown = label.text();
  ASSERT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
  EXPECT_GT(shown.size(), 20);
  const int width = label.contentsRect().width();
  const view::WrappedText drawn(shown, label.font(), width, label.alignment());
  EXPECT_EQ(drawn.line_count(), 2);
  EXPECT_LE(drawn.height(), label.contentsRect().height());
  // One more character would need a third line: the longest prefix that fits.
  const QString longer = QString::fromStdString(state.read_device_name()).left(shown.size()) + QStringLiteral("…");
  EXPECT_EQ(view::WrappedText(longer, label.font(), width, label.alignment()).line_count(), 3);
  EXPECT_TRUE(looks_like(window, "main_online_unbroken_name"));
}

// The program runs on while its window hides behind the tray: closing a message box must not end it when no
// other window is visible.
TEST_F(QtWindowsTest, ClosingTheRefusalBoxWhileTheWindowIsHiddenKeepsTheProgramRunning) {
  MainWindow window(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  window.show();
  QApplication::processEvents();
  window.hide();
  std::string box_text;
  bool ran_on = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    box_text = box->text().toStdString();
    box->close();
  });
  closer.start(20);
  QTimer::singleShot(0, &window, [&] {
    window.maintenance_answered(false);  // the modal box, until the closer closes it
    closer.stop();
    QTimer::singleShot(500, &window, [&] {
      ran_on = true;
      QCoreApplication::exit(0);
    });
  });
  QTimer::singleShot(60000, &window, [] { QCoreApplication::exit(1); });  // never hang the suite
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(box_text, "请先停止自动打印，等待打印与回执完成，再重试更新。");
  EXPECT_TRUE(ran_on) << "the event loop ended when the box closed";
  EXPECT_FALSE(window.isVisible());
}

TEST_F(QtWindowsTest, PrintCheckWindowShowsAnswersAndFlashesOnlyForNewChecks) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  PrintCheckWindow window(state, "Brenvia Agent [正式环境]", [&] { return now; });
  EXPECT_EQ(window.windowTitle().toStdString(), "核对出纸 - Brenvia Agent");
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);

  // Nothing waiting: nothing shown.
  window.show_checks();
  EXPECT_FALSE(window.isVisible());

  // The first check: shown, brought forward once.
  ASSERT_TRUE(state.store_print_checks(with_checks({check("a-1", "SF1"), check("a-2", "SF2")}, 35)));
  window.show_checks();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.brought_forward(), 1);
  EXPECT_EQ(window.details_box()->toPlainText().toStdString(), "运单号：SF1\n包裹：第 1 / 1 件\n订单号：ORD-1");
  EXPECT_EQ(text_of(window.count_label()), "共 35 单待核对，核对完会自动显示下一单");
  EXPECT_TRUE(window.output_button()->isEnabled());

  // "未出纸": queued for the worker, buttons off, "正在提交…".
  QTest::mouseClick(window.no_output_button(), Qt::LeftButton);
  EXPECT_EQ(state.take_print_check_answer(), (PrintCheckAnswer{"a-1", PrintCheckOutcomeV1::NOT_OUTPUT}));
  EXPECT_FALSE(window.output_button()->isEnabled());
  EXPECT_EQ(text_of(window.notice_label()), "正在提交…");

  // The service's notice SUBMITTING for the check on screen keeps them off; for another attempt they are on.
  const PrintCheckNoticeV1 submitting{"a-1", "SF1", PrintCheckAnswerStateV1::SUBMITTING, PrintCheckOutcomeV1::NOT_OUTPUT};
  state.store_print_checks(with_checks({check("a-1", "SF1"), check("a-2", "SF2")}, 35, submitting));
  window.show_checks();
  EXPECT_FALSE(window.no_output_button()->isEnabled());
  EXPECT_EQ(text_of(window.notice_label()), "正在提交运单 SF1 的核对结果…");
  EXPECT_EQ(window.brought_forward(), 1);  // only the notice changed: no flash

  // The shown check resolved, the next one was known: refreshed in place, no flash.
  const PrintCheckNoticeV1 applied{"a-1", "SF1", PrintCheckAnswerStateV1::APPLIED, PrintCheckOutcomeV1::NOT_OUTPUT};
  state.store_print_checks(with_checks({check("a-2", "SF2")}, 1, applied));
  window.show_checks();
  EXPECT_EQ(text_of(window.count_label()), "共 1 单待核对");
  EXPECT_TRUE(window.output_button()->isEnabled());
  EXPECT_EQ(window.brought_forward(), 1);
  // A new attemptId behind the same first check: brought forward.
  state.store_print_checks(with_checks({check("a-2", "SF2"), check("a-3", "SF3")}, 2, applied));
  window.show_checks();
  EXPECT_EQ(window.brought_forward(), 2);

  // Closing minimises; the tick re-shows only after 300 s.
  window.close();
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
  now += 299s;
  window.reshow_tick();
  EXPECT_EQ(window.brought_forward(), 2);
  now += 1s;
  window.reshow_tick();
  EXPECT_EQ(window.brought_forward(), 3);
  EXPECT_FALSE(window.isMinimized());

  // The list empties while minimised: hidden, and the timer never brings it back; the next check flashes.
  window.close();
  state.store_print_checks(with_checks({}, 0));
  window.show_checks();
  EXPECT_FALSE(window.isVisible());
  now += 1000s;
  window.reshow_tick();
  EXPECT_FALSE(window.isVisible());
  state.store_print_checks(with_checks({check("a-2", "SF2")}, 1));
  window.show_checks();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.brought_forward(), 4);
  // A press with no check current does nothing.
  state.store_print_checks(with_checks({}, 0));
  window.show_checks();
  window.answer(PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  EXPECT_FALSE(state.take_print_check_answer());
}

// A window as it draws itself (at `scale` device pixels per logical pixel, as on a screen scaled that much),
// against its reference PNG in apps/bridge/tests/golden.
::testing::AssertionResult looks_like(QWidget& widget, const std::string& name, int scale) {
  QApplication::processEvents();
  QImage drawn(widget.size() * scale, QImage::Format_RGB32);
  drawn.setDevicePixelRatio(scale);
  widget.render(&drawn);
  const QImage image = drawn.convertToFormat(QImage::Format_RGBX8888);
  const test_peers::ImageView view{image.constBits(), static_cast<std::uint32_t>(image.width()),
                                   static_cast<std::uint32_t>(image.height()),
                                   static_cast<std::size_t>(image.bytesPerLine())};
  return test_peers::matches_golden(view, std::string(BRENVIA_SOURCE_DIR) + "/apps/bridge/tests/golden/" + name + ".png",
                                    {.max_differing = 0.01, .channel_tolerance = 48, .masked = {}});
}

TEST_F(QtWindowsTest, WindowsLookAsTheirReferences) {
  MainWindow main(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  main.resize(744, 721);
  main.show();
  main.show_device_command_status(0);
  EXPECT_TRUE(looks_like(main, "main_unbound"));
  EXPECT_TRUE(looks_like(main, "main_unbound_2x", 2));

  state.store_device_name(std::string("华东大区第三十七号连锁药房收银台东侧靠窗那台打印电脑的设备名字非常非常长而且还要再长一些"));
  main.show_device_command_status(2);
  main.local_status_box()->setPlainText(QStringLiteral("计算机：pc-01\nWindows：Debian GNU/Linux 12 (bookworm)"));
  EXPECT_TRUE(looks_like(main, "main_online_long_name"));
  EXPECT_TRUE(looks_like(main, "main_online_long_name_2x", 2));

  PrintCheckWindow checks(state, "Brenvia Agent [正式环境]");
  auto pending = check("a-1", "SF1400012345678");
  pending.parcel_sequence = 2;
  pending.planned_package_count = 3;
  pending.pharmacy_name = "仁心大药房（东门店）";
  state.store_print_checks(with_checks(
      {pending, check("a-2", "SF2")}, 12,
      PrintCheckNoticeV1{"a-1", "SF1400012345678", PrintCheckAnswerStateV1::SUBMITTING, PrintCheckOutcomeV1::NOT_OUTPUT}));
  checks.show_checks();
  EXPECT_TRUE(looks_like(checks, "print_check_submitting"));
}

// What the details box shows of a check: every line it lays out lies within its width, and how many there are.
int wrapped_lines_within_width(const QPlainTextEdit& box) {
  int lines = 0;
  for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i) {
      EXPECT_LE(layout->lineAt(i).naturalTextWidth(), box.viewport()->width()) << "line " << lines;
      ++lines;
    }
  }
  return lines;
}

// Scrolled to its end, the box shows the last character's line whole.
bool end_is_reachable(QPlainTextEdit& box) {
  box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
  QApplication::processEvents();
  QTextCursor end(box.document());
  end.movePosition(QTextCursor::End);
  return box.cursorRect(end).bottom() < box.viewport()->height();
}

std::string repeated(const std::string& part, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

TEST_F(QtWindowsTest, ALongNameWrapsWithinTheWindowAndNothingIsCut) {
  PrintCheckWindow window(state, "Brenvia Agent [正式环境]");
  struct Case {
    const char* what;
    std::string pharmacy;
  };
  const Case cases[] = {
      // Just over the box's width: a fifth line, the box scrolls.
      {"one line more", "华东大区第三十七号连锁药房收银台东侧靠窗那家分店"},
      {"many lines of ideographs", repeated("仁心大药房连锁", 29)},
      // No place to break between words: broken inside the word.
      {"one long Latin word", repeated("RENXINPHARMACY", 12)},
  };
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = check("long-" + std::to_string(++attempt), "SF1400012345678");
    pending.pharmacy_name = c.pharmacy;
    ASSERT_TRUE(state.store_print_checks(with_checks({pending}, 1)));
    window.show_checks();
    QApplication::processEvents();
    QPlainTextEdit& box = *window.details_box();
    EXPECT_EQ(box.geometry(), QRect(20, 50, 470, 110));
    EXPECT_EQ(box.toPlainText().toStdString(), view::print_check_details(pending));
    EXPECT_GT(wrapped_lines_within_width(box), 4);
    EXPECT_EQ(box.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(box.verticalScrollBar()->value(), 0) << "a new check shows from its first line";
    EXPECT_TRUE(end_is_reachable(box));

    // A notice for the same check leaves the person's place in the name alone.
    const int place = box.verticalScrollBar()->value();
    ASSERT_GT(place, 0);
    ASSERT_TRUE(state.store_print_checks(with_checks(
        {pending}, 1,
        PrintCheckNoticeV1{pending.attempt_id, pending.waybill_no, PrintCheckAnswerStateV1::FAILED, std::nullopt})));
    window.show_checks();
    EXPECT_EQ(box.verticalScrollBar()->value(), place);
  }
}

TEST_F(QtWindowsTest, APrintCheckWithALongNameLooksAsItsReference) {
  PrintCheckWindow checks(state, "Brenvia Agent [正式环境]");
  auto pending = check("a-1", "SF1400012345678");
  pending.source_order_no = "SO-2026-01";
  pending.pharmacy_name = repeated("仁心大药房连锁", 29);
  state.store_print_checks(with_checks({pending}, 1));
  checks.show_checks();
  EXPECT_TRUE(looks_like(checks, "print_check_long_name"));
  ASSERT_TRUE(end_is_reachable(*checks.details_box()));
  EXPECT_TRUE(looks_like(checks, "print_check_long_name_end"));
}

}  // namespace
}  // namespace brenvia::bridge

namespace brenvia::bridge {
namespace {

TEST_F(QtWindowsTest, SelfCheckRunsOneAtATimeOffTheWindowsThread) {
  MainWindow window(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  window.start_self_checks([&] {
    ++builds;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("计算机：pc-01");
  });
  EXPECT_EQ(window.local_status_box()->toPlainText().toStdString(), "正在读取本机状态…");
  EXPECT_FALSE(window.self_check_button()->isEnabled());
  window.refresh_local_status();  // the button or the timer while one runs: dropped
  release = true;
  for (int i = 0; i < 200 && window.local_status_box()->toPlainText().startsWith(QStringLiteral("正在")); ++i) {
    QTest::qWait(5);
  }
  EXPECT_EQ(window.local_status_box()->toPlainText().toStdString(), "计算机：pc-01");
  EXPECT_TRUE(window.self_check_button()->isEnabled());
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace brenvia::bridge

namespace brenvia::bridge {
namespace {

// The update button and its label through a check's outcomes, with the updater stubbed.
TEST_F(QtWindowsTest, UpdateFlowAsThePersonSeesIt) {
  MainWindow window(state, flags, {"Brenvia Agent [正式环境]", "正式环境", "0.1.20", false});
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> messages;
  bool starts = true;
  bool window_up = false;
  MainWindow::UpdateCalls calls;
  calls.check = [] { return Result<bool, std::string>(false); };
  calls.start_updater = [&](std::vector<std::string> arguments) {
    started.push_back(arguments);
    return starts;
  };
  calls.update_window_present = [&] { return window_up; };
  calls.message = [&](const std::string& text) { messages.push_back(text); };
  window.start_update_flow(calls);
  auto label = [&] { return window.update_status_label()->text().toStdString(); };

  // The silent first check: nothing shown.
  window.update_check_finished(0, "");
  EXPECT_EQ(label(), "");
  // A silent check that found an update: the resting text, no updater started.
  window.update_check_finished(1, "");
  EXPECT_EQ(label(), "有可用更新，点击“检查更新”安装");
  EXPECT_TRUE(started.empty());
  // The button after that: the interactive update at once; the button waits for the update window.
  window.update_button_pressed();
  EXPECT_EQ(started.back(), std::vector<std::string>{"--interactive"});
  EXPECT_FALSE(window.update_button()->isEnabled());
  EXPECT_EQ(label(), "发现新版本，正在打开更新窗口…");
  for (int i = 0; i < 79; ++i) window.update_window_tick();
  EXPECT_FALSE(window.update_button()->isEnabled());
  window.update_window_tick();  // the 80th tick without it
  EXPECT_TRUE(window.update_button()->isEnabled());

  // The user's check that failed: the updater reports it; when it cannot start, the box with the code.
  window.update_check_finished(0, "");
  window.update_button_pressed();
  EXPECT_EQ(label(), "正在检查更新…");
  window.update_check_finished(2, "UPDATE_NETWORK_FAILED");
  EXPECT_EQ(started.back(), (std::vector<std::string>{"--check-failed", "UPDATE_NETWORK_FAILED"}));
  EXPECT_TRUE(messages.empty());
  starts = false;
  window.update_button_pressed();
  window.update_check_finished(2, "UPDATE_PROCESS_FAILED");
  EXPECT_EQ(messages.back(), "检查更新失败，且无法启动已安装的更新工具，请检查安装文件。\n\n错误代码：UPDATE_PROCESS_FAILED");
  // The user's check that found nothing: "已是最新版本", then the resting text.
  window.update_button_pressed();
  window.update_check_finished(0, "");
  EXPECT_EQ(label(), "已是最新版本");
  window.update_status_timer();
  EXPECT_EQ(label(), "");
  // The user's check that found one, with the updater missing: the box, the button back.
  window.update_button_pressed();
  window.update_check_finished(1, "");
  EXPECT_EQ(messages.back(), "无法启动已安装的更新工具，请检查安装文件。");
  EXPECT_TRUE(window.update_button()->isEnabled());
  EXPECT_EQ(label(), "有可用更新，点击“检查更新”安装");
}

}  // namespace
}  // namespace brenvia::bridge

// fontconfig keeps the font patterns Qt asked for until the process ends (a few hundred bytes, once); under the
// sanitizer build that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
