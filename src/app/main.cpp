// The receiving driver: the operator window over the whole program.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/program.h"
#include "platform/clock.h"
#include "ui/driver_wiring.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"
#include "ui/qt_main_loop.h"
#include "ui/tray_icon.h"

namespace {

// SIGTERM and SIGINT (system shutdown, service stop, Ctrl-C) end the program in order: the
// handler only writes a byte into this pipe, and the main loop does the rest.
int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(g_signalPipe[1], &byte, 1);
}

void InstallTerminationHandlers() {
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the program still runs, on Qt's offscreen platform.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  InstallTerminationHandlers();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("rodirazid"));
  // No application display name: Qt would append it to every window title, and the dialogs'
  // titles are "Закрытый доступ" and "advsm" exactly.
  // The program ends only through the close password or a termination signal; closing a
  // dialog while the window sits in the notification area must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  rodirazid::SystemClock clock;
  rodirazid::QtMainLoop loop;
  rodirazid::MainWindow window;
  rodirazid::TrayIcon tray;
  rodirazid::QtDriverView view(window, clock);
  auto program = std::make_unique<rodirazid::Program>(clock, loop, view,
                                                      rodirazid::ProgramPaths::ForThisProcess());

  bool ending = false;
  auto end = [&] {
    if (ending) return;
    ending = true;
    // A modal dialog (a message, the password) must not hold the end up: the event loop
    // inside it would go on, and no operator may be there to answer it.
    view.EndDialogs();
    program->driver().EndProgram();
    window.CloseForGood();
    QApplication::quit();
  };
  rodirazid::ConnectDriver(window, &tray, program->driver(), end);
  if (g_signalPipe[0] >= 0) {
    loop.WatchReadable(g_signalPipe[0], [&] {
      char buffer[16];
      while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      std::fputs("rodirazid: termination signal, ending in order\n", stderr);
      end();
    });
  }

  program->Start();
  window.show();
  tray.Show();

  // The dialogs come after the main window; a message asked for during start-up is shown
  // now, before the event loop runs (the dialog's own loop keeps everything going).
  rodirazid::PasswordDialog password(&window);
  rodirazid::MessageDialog message(&window);
  view.AttachDialogs(password, message);

  const int status = ending ? 0 : QApplication::exec();
  loop.Stop();  // releases the link thread from any call waiting on the main thread
  program->Shutdown();
  program.reset();
  return status;
}
