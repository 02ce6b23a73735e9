// The token window as a person sees it at input, busy, success and failure, at 1x and 2x, compared with the
// PNGs kept beside this file (BRENVIA_UPDATE_GOLDEN=1 writes them anew).
#include "scripted_exchange.hpp"
#include "ui/controls/token_edit.hpp"
#include "ui/token_window.hpp"

#include "peers/golden_image.hpp"

#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace brenvia::configure {
namespace {

void expect_screens(TokenWindow& window, const std::string& state) {
  window.tokenEdit()->clearFocus();  // the caret's place depends on focus, which offscreen windows get at random
  for (const int ratio : {1, 2}) {
    SCOPED_TRACE(state + " @" + std::to_string(ratio) + "x");
    QImage image(window.size() * ratio, QImage::Format_RGBX8888);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    window.render(&image);
    // The stride is passed as bytesPerLine rather than assumed to be width times four.
    const test_peers::ImageView view{image.constBits(), static_cast<std::uint32_t>(image.width()),
                                     static_cast<std::uint32_t>(image.height()),
                                     static_cast<std::size_t>(image.bytesPerLine())};
    test_peers::GoldenOptions options;
    options.channel_tolerance = 32;  // anti-aliased glyph edges
    EXPECT_TRUE(test_peers::matches_golden(view,
                                           std::filesystem::path(BRENVIA_SOURCE_DIR) / "apps/configure/tests/golden" /
                                               ("token-window-" + state + "@" + std::to_string(ratio) + "x.png"),
                                           options));
  }
}

// The spy catches outcomeShown emitted while it waits; false means no outcome within 10 seconds.
bool wait_for_outcome(TokenWindow& window) {
  QSignalSpy spy(&window, &TokenWindow::outcomeShown);
  return spy.wait(10000);
}

TEST(TokenWindowScreens, InputBusyAndSuccess) {
  ScriptedExchange exchange(accepted_response("示例医药有限公司", "一号仓前台"));
  TokenWindow window(exchange.function(), nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::keyClicks(window.tokenEdit(), "demo-token-1");
  expect_screens(window, "input");

  // Holding before the click keeps the exchange blocked, so the busy screen can be captured;
  // release then lets the success outcome arrive.
  exchange.hold();
  QTest::mouseClick(window.verifyButton(), Qt::LeftButton);
  expect_screens(window, "busy");
  exchange.release();
  ASSERT_TRUE(wait_for_outcome(window));
  expect_screens(window, "success");
}

TEST(TokenWindowScreens, Failure) {
  ScriptedExchange exchange(refused_response("AUTHORIZATION_REJECTED"));
  TokenWindow window(exchange.function(), nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::keyClicks(window.tokenEdit(), "wrong-token");
  // Not held, so the refusal comes back while the event loop runs inside wait_for_outcome.
  QTest::mouseClick(window.verifyButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for_outcome(window));
  expect_screens(window, "failure");
}

}  // namespace
}  // namespace brenvia::configure
