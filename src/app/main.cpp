// The receiving driver: the operator window over the whole program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/supervision.h"
#include "app/unattended_ui.h"
#include "core/settings.h"
#include "driver/program.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "service/directory_lock.h"
#include "service/journal_lines.h"
#include "service/status_client.h"
#include "ui/driver_wiring.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_translations.h"
#include "ui/tray_icon.h"

namespace {

// SIGTERM, SIGINT and SIGHUP (system shutdown, service stop, Ctrl-C, the terminal closed) end
// the program in order: the handler only writes a byte into this pipe, and the main loop
// does the rest.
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
  sigaction(SIGHUP, &action, nullptr);
}

// A termination signal during start-up, before the event loop runs, must still end the
// program in order. Until the loop runs, the handlers interrupt the call they arrive in
// instead of restarting it, so start-up cannot stay stuck in a call that waits (a FIFO where
// a settings file belongs); start-up then goes on and the program ends right after it.
// SIGHUP (the terminal or session went away) ends it like SIGTERM, unless it was ignored
// when the program was started (nohup).
void InterruptCallsUntilLoopRuns() {
  if (g_signalPipe[1] < 0) return;  // no pipe: the signals keep their default action
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (signal == SIGHUP && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

// From the event loop on, calls interrupted by a handled signal are restarted as usual.
void RestartCallsFromNowOn() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler != OnTerminate) continue;
    current.sa_flags |= SA_RESTART;
    sigaction(signal, &current, nullptr);
  }
}

// Whether a termination signal has come and waits in the pipe (it is left there).
bool TerminationSignalled() {
  if (g_signalPipe[0] < 0) return false;
  pollfd p{g_signalPipe[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// From the first termination signal until start-up is over, interrupts the main thread's
// waiting call every 50 ms, so a start-up that meets one waiting call after another still
// gets through and the program ends in order. The thread takes no signal itself.
class StartUpInterrupter {
 public:
  StartUpInterrupter() : main_(pthread_self()) {
    sigset_t mask;
    sigset_t old;
    sigemptyset(&mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, signal);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~StartUpInterrupter() { Done(); }
  StartUpInterrupter(const StartUpInterrupter&) = delete;
  StartUpInterrupter& operator=(const StartUpInterrupter&) = delete;

  // Start-up is over: the thread ends.
  void Done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr int kMaxRounds = 1200;  // a minute; start-up takes a fraction of a second

  void Run() {
    std::unique_lock lock(mutex_);
    for (int round = 0; round < kMaxRounds; ++round) {
      if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) return;
      if (TerminationSignalled()) pthread_kill(main_, SIGTERM);
    }
  }

  const pthread_t main_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Whether a window can be shown: a display, or a platform that someone chose.
bool HasScreen() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr) return std::string(platform) != "offscreen";
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// --status: asks the health endpoint of a running program for its summary.
int PrintStatus(const std::string& given) {
  std::string text = given;
  if (text.empty()) {
    const std::string settings =
        rodirazid::JoinPath(rodirazid::CurrentDirectory(), rodirazid::kSettingsFileName);
    text = rodirazid::ReadIniText(settings, rodirazid::kStatusSection, rodirazid::kStatusListenKey,
                                  "");
    if (text.empty()) {
      std::fprintf(stderr, "rodirazid: %s has no [Status] Listen; give the address (host:port)\n",
                   settings.c_str());
      return rodirazid::kExitNoStatus;
    }
  }
  const auto address = rodirazid::ParseListenAddress(text);
  if (address && address->port == 0) {
    std::fprintf(stderr,
                 "rodirazid: [Status] Listen=%s takes any free port; give the address that the "
                 "start-up lines name (\"Состояние: http://...\")\n",
                 text.c_str());
    return rodirazid::kExitNoStatus;
  }
  if (!address) {
    std::fprintf(stderr, "rodirazid: '%s' is no address (port, host:port or [ipv6]:port)\n",
                 text.c_str());
    return rodirazid::kExitBadArguments;
  }
  std::string error;
  const auto json = rodirazid::FetchStatus(*address, error);
  if (!json) {
    std::fprintf(stderr, "rodirazid: %s\n", error.c_str());
    return rodirazid::kExitNoStatus;
  }
  std::fputs(json->c_str(), stdout);
  return 0;
}

// --help and --version answer and end; an argument that is not understood is refused.
// Returns the exit status, or -1 when the program is to run.
int AnswerCommandLine(const rodirazid::CommandLine& line) {
  switch (line.action) {
    case rodirazid::CommandLine::Action::kRun:
      return -1;
    case rodirazid::CommandLine::Action::kHelp:
      std::fputs(rodirazid::HelpText(rodirazid::ProgramPaths::ForThisProcess()).c_str(), stdout);
      return 0;
    case rodirazid::CommandLine::Action::kVersion:
      std::fputs(rodirazid::VersionText().c_str(), stdout);
      return 0;
    case rodirazid::CommandLine::Action::kStatus:
      return PrintStatus(line.statusAddress);
    case rodirazid::CommandLine::Action::kRefused:
      std::fprintf(stderr, "rodirazid: unknown argument '%s' (see rodirazid --help)\n",
                   line.refused.c_str());
      return rodirazid::kExitBadArguments;
  }
  return rodirazid::kExitBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  const rodirazid::CommandLine options =
      rodirazid::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const int status = AnswerCommandLine(options); status >= 0) return status;

  // A second copy in the same working (or spool) directory would replay, delete and rewrite
  // the first one's files: it ends before it touches any of them.
  const rodirazid::ProgramPaths paths = rodirazid::ProgramPaths::ForThisProcess();
  rodirazid::DirectoryLock workLock;
  rodirazid::DirectoryLock spoolLock;
  if (const std::string refused = rodirazid::LockDirectories(paths, workLock, spoolLock);
      !refused.empty()) {
    rodirazid::JournalLines().Write({}, refused, rodirazid::StatusLevel::kError);
    // Someone at the desktop who started it a second time sees why nothing opens.
    if (!options.unattended && HasScreen()) {
      int qtArgc = 1;
      QApplication app(qtArgc, argv);
      QMessageBox::warning(nullptr, QStringLiteral("Драйвер Lumtra"),
                           QString::fromStdString(refused));
    }
    return rodirazid::kExitDirectoryInUse;
  }

  // Without a display the program still runs, on Qt's offscreen platform.
  if (!HasScreen()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InstallTerminationHandlers();
  InterruptCallsUntilLoopRuns();
  StartUpInterrupter interrupter;

  // The program's own options are read above; Qt is given none.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("rodirazid"));
  // Qt's own texts (context menus, standard buttons) in Russian, like the program's.
  rodirazid::InstallQtTranslations(app);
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
  rodirazid::UnattendedUi unattendedView(view);
  rodirazid::SupervisedUi ui(options.unattended ? static_cast<rodirazid::DriverUi&>(unattendedView)
                                                : static_cast<rodirazid::DriverUi&>(view));
  // Lines for standard error (the journal) only, stamped as the window's lines are.
  auto journal = [&view, &clock](const std::string& text, rodirazid::StatusLevel level,
                                 const std::string& reason) {
    view.journal().Write(rodirazid::FormatStatusStamp(clock.Now()).toStdString(), text, level,
                         reason);
  };
  journal(rodirazid::StartupLine(paths), rodirazid::StatusLevel::kInfo, {});
  auto program = std::make_unique<rodirazid::Program>(clock, loop, ui, paths);
  rodirazid::Supervision supervision(loop, clock, program->state().counters, journal);
  ui.SetSupervision(&supervision);

  bool ending = false;
  auto end = [&] {
    if (ending) return;
    ending = true;
    supervision.Stopping();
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
      journal("rodirazid: termination signal, ending in order", rodirazid::StatusLevel::kInfo, {});
      end();
    });
  }

  program->Start();
  supervision.Started(rodirazid::JoinPath(paths.startDir, rodirazid::kSettingsFileName));
  interrupter.Done();
  RestartCallsFromNowOn();
  if (TerminationSignalled()) {
    journal("rodirazid: termination signal during start-up, ending in order",
            rodirazid::StatusLevel::kInfo, {});
    end();
  } else {
    // Qt's offscreen platform (a service, a machine without a display) shows nobody anything:
    // a window shown there is still laid out and painted at every change of the figures, on
    // the main thread that also times the station's packets. It has no notification area
    // either; showing the icon there only earns a warning from Qt at every start.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
      window.show();
      tray.Show();
    }
  }

  // The dialogs come after the main window; a message asked for during start-up is shown
  // now, before the event loop runs (the dialog's own loop keeps everything going).
  rodirazid::PasswordDialog password(&window);
  rodirazid::MessageDialog message(&window);
  view.AttachDialogs(password, message);

  const int status = ending ? 0 : QApplication::exec();
  loop.Stop();  // releases the link thread from any call waiting on the main thread
  program->Shutdown();
  view.journal().Finish(rodirazid::FormatStatusStamp(clock.Now()).toStdString());
  supervision.Stop();
  ui.SetSupervision(nullptr);
  program.reset();
  return status;
}
