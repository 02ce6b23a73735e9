// The error box of the window modes: a modal message box (a QMessageBox) with the error icon, the caption
// "Brenvia Agent [正式环境] 更新", one OK button, and "无法完成更新：" followed by the failure text.
#pragma once

#include <string_view>

namespace brenvia::updater {

void show_update_error_box(std::string_view error_text);

}  // namespace brenvia::updater
