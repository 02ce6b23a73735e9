/*
 * Shows an update error in a standalone message box, creating a QApplication only when none exists
 * and dropping it after the box closes.
 */
#include "update_error_box.hpp"

#include "agent-core/client_update.hpp"

#include <QApplication>
#include <QMessageBox>

#include <memory>
#include <string>

namespace brenvia::updater {

void show_update_error_box(std::string_view error_text) {
  // Static because QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "vornrefit";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> own_application;
  if (QApplication::instance() == nullptr) own_application = std::make_unique<QApplication>(argc, argv);
  const std::string text = "无法完成更新：" + describe_update_failure(error_text, std::nullopt);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Brenvia Agent [正式环境] 更新"), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.setObjectName(QStringLiteral("updateErrorBox"));
  // exec blocks until the person closes the box.
  box.exec();
}

}  // namespace brenvia::updater
