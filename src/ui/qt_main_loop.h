#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <thread>

#include "platform/main_loop.h"
#include "platform/task_mailbox.h"

class QSocketNotifier;

namespace rodirazid {

// The main loop on Qt's event loop, for the program. Create it on the thread that runs the
// QApplication; that is the main thread. Timers and readable watches keep firing while a
// modal dialog runs its own event loop, and so do posted tasks.
//
// Posted tasks wait in a TaskMailbox, and its eventfd, watched on the main thread, wakes the
// loop: a worker thread touches nothing of Qt. Each wake-up runs one task
// and re-arms the wake-up while more wait, so tasks run in posting order even when one of
// them opens a modal dialog and the rest run inside it.
//
// The loop stops at Stop(), when the application is about to quit, or when it is destroyed:
// from then on posted tasks are dropped and InvokeAndWait returns false at once. Worker
// threads that post or invoke must be stopped before the loop is destroyed.
class QtMainLoop final : public QObject, public MainLoop {
  Q_OBJECT

 public:
  explicit QtMainLoop(QObject* parent = nullptr);
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  void Post(Task task) override;
  // Called on the main thread itself it runs the task at once (waiting for itself would
  // never end).
  bool InvokeAndWait(Task task) override;
  TimerId StartTimer(std::uint32_t intervalMs, Task task) override;
  void KillTimer(TimerId id) override;
  WatchId WatchReadable(int fd, Task task) override;
  void Unwatch(WatchId id) override;

  // Any thread. Drops the waiting tasks, releases every InvokeAndWait and refuses new ones.
  void Stop();
  bool Stopping() const { return mailbox_.Stopping(); }

  std::size_t ActiveTimerCount() const { return timers_.size(); }

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  void RunOnePosted();

  struct Timer {
    int qtId;
    std::shared_ptr<Task> task;
  };
  struct Watch {
    QSocketNotifier* notifier;  // a child of the loop; deleted later, as it may be running
    std::shared_ptr<Task> task;
  };

  std::uint64_t nextId_ = 1;
  std::map<TimerId, Timer> timers_;
  std::map<int, TimerId> timerByQtId_;
  std::map<WatchId, Watch> watches_;

  std::thread::id mainThread_;
  TaskMailbox mailbox_;  // posted tasks; its wake-up descriptor is watched below
  QSocketNotifier* wakeNotifier_ = nullptr;
};

}  // namespace rodirazid
