// The program's entry: the command line, the owner window, the token window and its message loop.
#pragma once

#include <string_view>

class QApplication;

namespace brenvia::configure {

inline constexpr std::string_view kOwnerGoneText = "Bridge 主窗口已关闭，无法建立模态配置窗口。";

// The font every window of the program uses (Noto Sans CJK SC).
void apply_program_font(QApplication& application);
// A message box without owner: the text, the window title as caption, the error icon.
void show_startup_error(std::string_view text);
// Returns 0 in every case.
int configure_main(int argc, char** argv);

}  // namespace brenvia::configure
