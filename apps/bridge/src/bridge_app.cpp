/*
 * Starts the desktop program. It takes a per-user lock so that a second start only raises the
 * first window and exits. It then builds the main window and the window channel server through
 * which other programs activate, ping, enable or pause it, and starts the update and self-check
 * flows. A background thread runs the status worker, which shares SharedWindowState and
 * StatusWorkerFlags with the window and reaches it only through calls queued to the window's
 * thread. When the event loop returns, the process exits at once.
 */
#include "bridge_app.hpp"

#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/named_mutex.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/desktop_window_channel.hpp"
#include "agent-windows/self_check_report.hpp"
#include "agent-platform/program_folder.hpp"
#include "launch/launches.hpp"
#include "status/pipe_status_connection.hpp"
#include "status/status_worker.hpp"
#include "ui/desktop_application.hpp"
#include "ui/main_window.hpp"
#include "ui/view/status_texts.hpp"
#include "ui/window_channel_driver.hpp"

#include <QApplication>
#include <QMessageBox>

#include <memory>
#include <thread>

namespace brenvia::bridge {
namespace {

using namespace std::chrono_literals;

// Converts UTF-8 bytes by explicit length, so the view need not be null-terminated.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// A second start raises the first instance's window, waiting at most 40 × 50 ms for it.
void raise_running_instance(const std::filesystem::path& socket) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Returns at the first delivered activate message. Each attempt may itself wait up to 1 s, so
    // the whole loop can run well past 2 s; if every attempt fails, the second start still ends
    // with 0.
    if (windows::send_window_message(socket, windows::WindowMessage::activate, platform::deadline_after(1s))) return;
    std::this_thread::sleep_for(50ms);
  }
}

std::string win32_text(const char* prefix, const platform::PlatformError& error) {
  // The full-width parenthesis closes the one each prefix opens, so the error number ends up
  // enclosed.
  return std::string(prefix) + std::to_string(error.win32_error()) + "）";
}

}  // namespace

int bridge_main(int argc, char** argv) {
  QApplication app(argc, argv);
  set_up_desktop_application();
  const auto configuration = instance::build_instance_configuration();
  const auto& identity = configuration.identity;
  const std::string label(instance::environment_label(configuration.environment).value_or("正式环境"));
  const std::string title = view::program_title(label);
  // Shows the message with no parent window and yields the exit code 1 that bridge_main returns.
  auto fatal = [&](const std::string& message) {
    QMessageBox::critical(nullptr, text(title), text(message));
    return 1;
  };

  // One instance per user: the mutex's lock file and the window's socket both live in the runtime folder.
  auto run = platform::run_folder(identity.DATA_DIRECTORY);
  // A failure to find the runtime folder is carried on as the lock path's error, so both share the
  // message below.
  auto lock_path = run ? platform::mutex_lock_path(*run, identity.BRIDGE_MUTEX) : fail(run.error());
  if (!lock_path) return fatal(win32_text("无法创建 Bridge 单实例互斥锁（Win32 ", lock_path.error()));
  auto mutex = platform::NamedMutex::try_acquire(*lock_path, {.file_mode = 0600, .folder_mode = 0700});
  if (!mutex) return fatal(win32_text("无法创建 Bridge 单实例互斥锁（Win32 ", mutex.error()));
  auto socket = windows::window_socket_path(identity.BRIDGE_WINDOW_CLASS);
  if (!socket) return fatal(win32_text("无法注册窗口类（Win32 ", socket.error()));
  // The lock call succeeded but did not take the lock, which means another instance holds it.
  if (!*mutex) {
    raise_running_instance(*socket);
    return 0;
  }

  SharedWindowState state;
  auto flags = std::make_shared<StatusWorkerFlags>();
  MainWindow window(state, *flags, {title, label, std::string(build::kProductVersion), true});

  windows::WindowHandlers handlers;
  handlers.activate = [&window] { window.bring_to_front(); };
  // These handlers only set or clear the flag. The worker sends the maintenance request, or
  // cancels a sent one, on its next cycle.
  handlers.ask_exit = [flags] { flags->updater_asks_maintenance.store(true); };
  handlers.withdraw = [flags] { flags->updater_asks_maintenance.store(false); };
  handlers.set_enabled = [&window](bool enabled) { window.setEnabled(enabled); };
  handlers.ping = [&window] {
    const QRect frame = window.frameGeometry();
    return windows::WindowPing{static_cast<std::uint64_t>(window.winId()),
                               {frame.x(), frame.y(), frame.width(), frame.height()}};
  };
  auto server = windows::WindowChannelServer::listen(*socket, std::move(handlers));
  if (!server) return fatal(win32_text("无法创建主窗口（Win32 ", server.error()));
  WindowChannelDriver channel(std::move(*server), &window);

  window.show();
  const auto program = platform::running_program_path();
  const std::optional<std::filesystem::path> program_folder =
      program && program->has_parent_path() ? std::optional(program->parent_path()) : std::nullopt;
  window.configure = [program](std::uint64_t id) { return launch_configure_program(program, id); };
  MainWindow::UpdateCalls update;
  update.check = [program_folder] { return run_updater_check(program_folder); };
  update.start_updater = [program_folder](std::vector<std::string> arguments) {
    return start_updater(program_folder, std::move(arguments));
  };
  // FindWindowW of the update window, on this thread every 250 ms: whether its socket listens, without waiting
  // for the updater to answer.
  update.update_window_present = [update_class = identity.UPDATE_WINDOW_CLASS] {
    auto socket = windows::window_socket_path(update_class);
    return socket && windows::window_exists(*socket);
  };
  update.message = [title](const std::string& message) {
    QMessageBox::critical(nullptr, text(title), text(message));
  };
  window.start_update_flow(std::move(update));
  window.start_self_checks(
      [service = identity.SERVICE_NAME] { return windows::build_self_check_report(windows::gather_self_check_facts(service)); });

  // Posted to the window: Qt drops a call whose window has gone.
  MainWindow* target = &window;
  StatusWorkerEvents events;
  // The filter sits behind a shared pointer so its last pair outlives copies of the function. The
  // worker stores the device name just before reporting the code, so a name change alone also gets
  // through.
  events.status = [target, &state, filter = std::make_shared<StatusChangeFilter>()](std::uint8_t code) {
    if (!filter->changed(code, state.read_device_name())) return;
    QMetaObject::invokeMethod(target, [target, code] { target->show_device_command_status(code); },
                              Qt::QueuedConnection);
  };
  events.print_checks_changed = [target] {
    QMetaObject::invokeMethod(target, [target] { target->print_check_window().show_checks(); },
                              Qt::QueuedConnection);
  };
  events.maintenance_answer = [target](bool granted) {
    QMetaObject::invokeMethod(target, [target, granted] { target->maintenance_answered(granted); },
                              Qt::QueuedConnection);
  };
  StatusWorker worker(state, *flags, control_pipe_status_connector(), std::move(events),
                      StatusWorker::requester_id_of_process(),
                      // The process ends without waiting for the worker, so its pause need not be cut short.
                      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  std::thread worker_thread([&worker] { worker.run(); });
  // Returns after the tray's exit item, a granted maintenance request, or closing the window with
  // no tray, each of which calls QCoreApplication::exit.
  const int code = QApplication::exec();
  flags->stop.store(true);
  // A connect may be waiting for the service: the process ends without waiting for the worker.
  worker_thread.detach();
  // _Exit skips destructors and atexit handlers, so the detached worker never sees the window,
  // state or flags torn down beneath it.
  std::_Exit(code);
}

}  // namespace brenvia::bridge
