// The token window on the offscreen platform, driven with QTest like a person, against a scripted exchange.
#include "scripted_exchange.hpp"
#include "ui/controls/token_edit.hpp"
#include "ui/token_window.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace brenvia::configure {
namespace {

// Counts the calls the window makes on its owner, so tests can check the owner is disabled once on
// opening and given back once on closing.
class FakeOwner final : public OwnerWindow {
 public:
  void disable() override { ++disabled; }
  void give_back() override { ++given_back; }
  int disabled = 0;
  int given_back = 0;
};

std::string shown(const QLabel* label) { return label->text().toStdString(); }

// Members are declared owner, exchange, window, so the window is built after and destroyed before
// the two objects it refers to.
class TokenWindowTest : public ::testing::Test {
 protected:
  TokenWindowTest() {
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  void type(const QString& text) { QTest::keyClicks(window_.tokenEdit(), text); }
  void press_verify() { QTest::mouseClick(window_.verifyButton(), Qt::LeftButton); }
  bool wait_for_outcome() {
    QSignalSpy spy(&window_, &TokenWindow::outcomeShown);
    return spy.wait(10000);
  }
  // Asks the window to close and answers the message box it may show: that box's text, empty without one.
  std::string close_and_answer() {
    std::string text;
    // While a message box is open, close() does not return, and this timer runs inside the box's
    // own event loop and accepts the box so close() can finish. With no box, close() returns first
    // and the text stays empty.
    QTimer::singleShot(0, [&text] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        text = box->text().toStdString();
        EXPECT_EQ(box->windowTitle(), token_window_title());
        box->accept();
      }
    });
    window_.close();
    return text;
  }

  FakeOwner owner_;
  ScriptedExchange exchange_{accepted_response("示例医药有限公司", "一号仓前台")};
  TokenWindow window_{exchange_.function(), &owner_};
};

TEST_F(TokenWindowTest, OpensReadyForInputWithTheOwnerDisabled) {
  EXPECT_EQ(window_.windowTitle().toStdString(), "Brenvia Agent [测试环境] - 设备授权");
  EXPECT_EQ(shown(window_.introLabel()), "请输入管理员提供的本机授权码。验证成功后会自动保存。");
  EXPECT_EQ(shown(window_.statusLabel()), "请输入本机授权码。");
  EXPECT_EQ(window_.verifyButton()->text().toStdString(), "验证并保存");
  EXPECT_EQ(window_.cancelButton()->text().toStdString(), "取消");
  // The opening size; the layout test below shows the minimum is smaller, 620x410.
  EXPECT_EQ(window_.size(), QSize(680, 430));
  EXPECT_EQ(owner_.disabled, 1);
  EXPECT_EQ(owner_.given_back, 0);
}

TEST_F(TokenWindowTest, BusyRefusesClosingAndASecondPressThenDoneCloses) {
  exchange_.hold();
  type("demo-token-1");
  press_verify();
  EXPECT_TRUE(window_.busy());
  // The exchange is held, so the box is emptied when the token is read, not when the answer comes.
  EXPECT_EQ(window_.tokenEdit()->length(), 0u) << "the box is emptied as soon as it is read";
  EXPECT_EQ(shown(window_.statusLabel()), "正在验证授权并保存，请稍候…");
  EXPECT_FALSE(window_.verifyButton()->isEnabled());
  EXPECT_FALSE(window_.cancelButton()->isEnabled());

  // The title bar's close: the message box, and the window stays.
  EXPECT_EQ(close_and_answer(), std::string(kBusyCloseText));
  EXPECT_TRUE(window_.isVisible());
  // A second press while busy does nothing (the button is off, and the flag guards the direct call too).
  QMetaObject::invokeMethod(window_.verifyButton(), "click");
  exchange_.release();
  ASSERT_TRUE(wait_for_outcome());
  EXPECT_EQ(exchange_.tokens(), std::vector<std::string>{"demo-token-1"});

  EXPECT_EQ(shown(window_.statusLabel()), "授权成功，已保存。\n机构：示例医药有限公司\n设备：一号仓前台");
  EXPECT_EQ(window_.verifyButton()->text().toStdString(), "完成");
  EXPECT_TRUE(window_.verifyButton()->isEnabled());
  EXPECT_FALSE(window_.tokenEdit()->isEnabled());
  EXPECT_FALSE(window_.busy());

  // After success the verify button reads 完成, and pressing it closes the window and gives the
  // owner back without starting another exchange.
  press_verify();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(owner_.given_back, 1);
  EXPECT_EQ(exchange_.tokens().size(), 1u);
}

TEST_F(TokenWindowTest, AFailureShowsItsTextAndOffersAnotherTry) {
  exchange_.answer(refused_response("AUTHORIZATION_REJECTED"));
  type("wrong-token");
  press_verify();
  ASSERT_TRUE(wait_for_outcome());
  EXPECT_EQ(shown(window_.statusLabel()), "授权码未通过验证，或设备暂不可用。原有配置未更改。");
  EXPECT_EQ(window_.verifyButton()->text().toStdString(), "验证并保存");
  EXPECT_TRUE(window_.verifyButton()->isEnabled());
  EXPECT_TRUE(window_.cancelButton()->isEnabled());
  EXPECT_TRUE(window_.tokenEdit()->isEnabled());

  // The retry uses a failed exchange rather than a refusal, so both failure kinds are shown to
  // leave the window ready; tokens are recorded in sending order.
  exchange_.answer(fail(AgentError::with_message(AgentErrorCode::CONFIGURATION_MISSING,
                                                 "Vornhost 尚未安装；请先运行安装程序。")));
  type("demo-token-1");
  press_verify();
  ASSERT_TRUE(wait_for_outcome());
  EXPECT_EQ(shown(window_.statusLabel()), "Vornhost 尚未安装；请先运行安装程序。\n原有配置未更改。");
  EXPECT_EQ(exchange_.tokens(), (std::vector<std::string>{"wrong-token", "demo-token-1"}));

  // Cancel closes at once when nothing runs.
  EXPECT_EQ(close_and_answer(), "");
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(owner_.given_back, 1);
}

TEST_F(TokenWindowTest, InputThatCannotBeATokenIsNeverSent) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string status;
    std::size_t kept;  // units left in the box
  };
  // Length errors leave the box as typed (8193 units stay), while an encoding error empties it;
  // none of them reaches the exchange.
  const Case cases[] = {
      {"empty", u"", std::string(kInvalidLengthText), 0},
      {"8193 units", std::u16string(8193, u'a'), std::string(kInvalidLengthText), 8193},
      {"unpaired surrogate", u"ab" + std::u16string(1, u'\xD800'), std::string(kInvalidEncodingText), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.tokenEdit()->clear();
    // insert must accept the units itself, so the box holds more than the window lets through.
    ASSERT_TRUE(window_.tokenEdit()->insert(c.units));
    press_verify();
    EXPECT_EQ(shown(window_.statusLabel()), c.status);
    EXPECT_EQ(window_.tokenEdit()->length(), c.kept);
    EXPECT_FALSE(window_.busy());
    EXPECT_TRUE(window_.verifyButton()->isEnabled());
  }
  EXPECT_TRUE(exchange_.tokens().empty());

  // 8192 units is a token.
  window_.tokenEdit()->clear();
  ASSERT_TRUE(window_.tokenEdit()->insert(std::u16string(8192, u'a')));
  press_verify();
  ASSERT_TRUE(wait_for_outcome());
  ASSERT_EQ(exchange_.tokens().size(), 1u);
  // Each ASCII unit becomes one UTF-8 byte, so 8192 units arrive as 8192 bytes: the limit is
  // inclusive.
  EXPECT_EQ(exchange_.tokens()[0], std::string(8192, 'a'));
}

TEST_F(TokenWindowTest, TheBoxEditsLikeAPasswordBoxAndLetsNothingOut) {
  TokenEdit* edit = window_.tokenEdit();
  edit->setFocus();
  // Traced: "abcx", Backspace gives "abc", Home then Delete gives "bc", and typing Z at the start
  // gives "Zbc".
  type("abcx");
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Delete);
  type("Z");  // "Zbc"
  QApplication::clipboard()->setText(QStringLiteral("before"));
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
  // Copy and cut on the selected text leave the clipboard as "before" and the box at its 3 units.
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before");
  EXPECT_EQ(edit->length(), 3u) << "cut took nothing out";
  QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);  // no undo either
  EXPECT_EQ(edit->length(), 3u);

  // Paste replaces the selection with the clipboard's first line.
  QApplication::clipboard()->setText(QStringLiteral("令牌-7\nsecond line"));
  // End drops the selection from Ctrl+A, so the paste appends "令牌-7" and drops "second line",
  // giving "Zbc令牌-7".
  QTest::keyClick(edit, Qt::Key_End);
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  press_verify();
  ASSERT_TRUE(wait_for_outcome());
  EXPECT_EQ(exchange_.tokens(), std::vector<std::string>{"Zbc令牌-7"});

  // Accessibility hears of a password field and nothing of its contents.
  window_.tokenEdit()->setEnabled(true);
  window_.tokenEdit()->insert(u"secret");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(edit);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::EditableText);
  EXPECT_TRUE(accessible->state().passwordEdit);
  EXPECT_TRUE(accessible->text(QAccessible::Value).isEmpty());
  EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
}

TEST_F(TokenWindowTest, LayoutFollowsTheClientWidthAndKeepsItsMinimum) {
  struct Case {
    int width;
    int wide;  // width of the three wide controls
  };
  // Below the minimum only when the test lifts it: the rule itself keeps 120.
  window_.setMinimumSize(0, 0);
  // Wide controls are the width less 40: 680 gives 640 and 900 gives 860, and the 120 floor makes
  // 160 and 100 both give 120. Buttons keep a fixed size and place.
  for (const Case c : {Case{680, 640}, Case{900, 860}, Case{160, 120}, Case{100, 120}}) {
    SCOPED_TRACE(c.width);
    window_.resize(c.width, 430);
    EXPECT_EQ(window_.introLabel()->geometry(), QRect(20, 16, c.wide, 68));
    EXPECT_EQ(window_.tokenEdit()->geometry(), QRect(20, 96, c.wide, 32));
    EXPECT_EQ(window_.statusLabel()->geometry(), QRect(20, 140, c.wide, 160));
    EXPECT_EQ(window_.verifyButton()->geometry(), QRect(20, 322, 132, 36));
    EXPECT_EQ(window_.cancelButton()->geometry(), QRect(164, 322, 96, 36));
  }
  // A fresh window shows the minimum that setMinimumSize(0, 0) lifted on the fixture's window.
  TokenWindow fresh(exchange_.function(), nullptr);
  EXPECT_EQ(fresh.minimumSize(), QSize(620, 410));
}

}  // namespace
}  // namespace brenvia::configure
