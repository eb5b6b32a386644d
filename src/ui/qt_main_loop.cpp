#include "ui/qt_main_loop.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>


namespace rodirazid {

QtMainLoop::QtMainLoop(QObject* parent) : QObject(parent) {
  mainThread_ = std::this_thread::get_id();
  wakeNotifier_ = new QSocketNotifier(mailbox_.WakeFd(), QSocketNotifier::Read, this);
  connect(wakeNotifier_, &QSocketNotifier::activated, this, &QtMainLoop::RunOnePosted);
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &QtMainLoop::Stop);
  }
}

QtMainLoop::~QtMainLoop() {
  Stop();
  delete wakeNotifier_;
  // The watches' notifiers are children of the loop and go with it.
}

void QtMainLoop::Post(Task task) { mailbox_.Post(std::move(task)); }

bool QtMainLoop::InvokeAndWait(Task task) {
  if (std::this_thread::get_id() == mainThread_) {
    if (mailbox_.Stopping()) return false;
    task();
    return true;
  }
  return mailbox_.InvokeAndWait(std::move(task));
}

void QtMainLoop::RunOnePosted() {
  // One task per wake-up; the rest ask for another before this one runs, so that they go on
  // inside a modal dialog this task may open.
  if (auto task = mailbox_.TakeOne()) (*task)();
}

void QtMainLoop::Stop() { mailbox_.Stop(); }

MainLoop::TimerId QtMainLoop::StartTimer(std::uint32_t intervalMs, Task task) {
  // A 0 ms Qt timer fires whenever the loop is idle; the other loops treat 0 as 1 ms.
  // Precise timers: the packet clock and the protocol timers count whole milliseconds.
  const int interval =
      intervalMs == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(intervalMs, INT32_MAX));
  const int qtId = QObject::startTimer(interval, Qt::PreciseTimer);
  if (qtId == 0) return 0;
  const TimerId id = nextId_++;
  timers_[id] = Timer{qtId, std::make_shared<Task>(std::move(task))};
  timerByQtId_[qtId] = id;
  return id;
}

void QtMainLoop::KillTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  QObject::killTimer(it->second.qtId);
  timerByQtId_.erase(it->second.qtId);
  timers_.erase(it);
}

void QtMainLoop::timerEvent(QTimerEvent* e) {
  auto byQt = timerByQtId_.find(e->timerId());
  if (byQt == timerByQtId_.end()) return;
  auto it = timers_.find(byQt->second);
  if (it == timers_.end()) return;
  auto task = it->second.task;  // keeps the task alive if it kills its own timer
  (*task)();
}

MainLoop::WatchId QtMainLoop::WatchReadable(int fd, Task task) {
  const WatchId id = nextId_++;
  auto shared = std::make_shared<Task>(std::move(task));
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  // Qt's dispatcher reports a hang-up or an error on the descriptor as readable too.
  connect(notifier, &QSocketNotifier::activated, this, [shared] { (*shared)(); });
  watches_[id] = Watch{notifier, shared};
  return id;
}

void QtMainLoop::Unwatch(WatchId id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // The task may be unwatching itself from inside the notifier's signal.
  it->second.notifier->setEnabled(false);
  it->second.notifier->deleteLater();
  watches_.erase(it);
}

}  // namespace rodirazid
