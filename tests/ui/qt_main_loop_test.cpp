#include "ui/qt_main_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDialog>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace rodirazid {
namespace {

// Waits on a condition with a bound, running the Qt event loop meanwhile. The loop runs one
// posted task per pass and qWaitFor sleeps 10 ms between its passes, so each look first runs
// the loop for as long as it has work (at most 100 ms): otherwise 500 posted tasks take 5 s
// of the 10 s bound, and a loaded machine that stretches the sleeps takes all of it.
bool WaitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        return done();
      },
      10000);
}

TEST(QtMainLoop, PostsFromAWorkerRunInOrderOnTheMainThread) {
  QtMainLoop loop;
  std::vector<int> seen;
  bool allOnMain = true;
  const auto mainId = std::this_thread::get_id();
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      loop.Post([&, i] {
        seen.push_back(i);
        allOnMain = allOnMain && std::this_thread::get_id() == mainId;
      });
    }
  });
  worker.join();
  ASSERT_TRUE(WaitFor([&] { return seen.size() == 500; }));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST(QtMainLoop, InvokeAndWaitRunsOnTheMainThreadBeforeReturning) {
  QtMainLoop loop;
  const auto mainId = std::this_thread::get_id();
  std::atomic<int> results{0};
  std::thread::id ranOn;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) {
      int value = 0;  // on the worker's stack: the call must be over when it returns
      if (loop.InvokeAndWait([&] {
            value = i + 1;
            ranOn = std::this_thread::get_id();
          }) &&
          value == i + 1) {
        ++results;
      }
    }
    finished = true;
  });
  ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
  worker.join();
  EXPECT_EQ(results, 20);
  EXPECT_EQ(ranOn, mainId);

  // From the main thread itself it runs at once instead of waiting for itself.
  bool ran = false;
  EXPECT_TRUE(loop.InvokeAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(QtMainLoop, StopReleasesAWaitingWorkerAndTheCallNeverRunsLater) {
  QtMainLoop loop;
  std::atomic<bool> ran{false};
  std::atomic<bool> result{true};
  std::atomic<bool> calling{false};
  // The main thread does not run the loop while the worker waits, so the call cannot start
  // before Stop; whether Stop comes before or after it is queued, it must not run.
  std::thread worker([&] {
    calling = true;
    result = loop.InvokeAndWait([&] { ran = true; });
  });
  while (!calling) std::this_thread::yield();
  loop.Stop();
  worker.join();
  EXPECT_FALSE(result);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);

  // Once stopped, invokes are refused and posts dropped.
  std::thread late([&] {
    result = loop.InvokeAndWait([&] { ran = true; });
    loop.Post([&] { ran = true; });
  });
  late.join();
  EXPECT_FALSE(result);
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

TEST(QtMainLoop, QuittingTheApplicationStopsTheLoop) {
  QtMainLoop loop;
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_TRUE(loop.Stopping());
}

TEST(QtMainLoop, TimersRepeatAndMayKillThemselves) {
  QtMainLoop loop;
  int a = 0, b = 0;
  MainLoop::TimerId idA = 0;
  idA = loop.StartTimer(2, [&] {
    if (++a == 3) loop.KillTimer(idA);
  });
  const MainLoop::TimerId idB = loop.StartTimer(5, [&] { ++b; });
  EXPECT_NE(idA, 0u);
  EXPECT_NE(idA, idB);
  ASSERT_TRUE(WaitFor([&] { return b >= 4; }));
  EXPECT_EQ(a, 3);  // it fired three times and no more, while the other went on
  loop.KillTimer(idB);
  loop.KillTimer(idB);  // a second kill does nothing
  loop.KillTimer(12345);
  EXPECT_EQ(loop.ActiveTimerCount(), 0u);
}

TEST(QtMainLoop, WatchesReadableDescriptorsAndHangUps) {
  QtMainLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  bool hungUp = false;
  MainLoop::WatchId id = 0;
  id = loop.WatchReadable(fds[0], [&] {
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n == 1) {
      got += c;
    } else {
      hungUp = true;
      loop.Unwatch(id);  // unwatching from inside its own task
    }
  });
  std::thread writer([&] {
    [[maybe_unused]] auto n = write(fds[1], "xyz", 3);
    close(fds[1]);
  });
  ASSERT_TRUE(WaitFor([&] { return hungUp; }));
  writer.join();
  EXPECT_EQ(got, "xyz");
  loop.Unwatch(id);  // already gone: does nothing
  close(fds[0]);
}

TEST(QtMainLoop, AModalDialogKeepsEverythingRunning) {
  QtMainLoop loop;
  QDialog dialog;
  bool dialogReturned = false;
  std::atomic<bool> sawDialog{false};
  std::atomic<bool> invoked{false};
  int ticksWhileOpen = 0;
  // The timer closes the dialog once it has fired inside it and the worker's call is done.
  loop.StartTimer(2, [&] {
    if (!dialog.isVisible()) return;
    if (++ticksWhileOpen >= 2 && invoked) dialog.accept();
  });
  loop.Post([&] {
    dialog.exec();
    dialogReturned = true;
  });
  std::thread worker([&] {
    // Queued after the task that opens the dialog, so it runs inside the dialog's loop.
    invoked = loop.InvokeAndWait([&] { sawDialog = dialog.isVisible(); });
  });
  ASSERT_TRUE(WaitFor([&] { return dialogReturned; }));
  worker.join();
  EXPECT_TRUE(invoked);
  EXPECT_TRUE(sawDialog);
  EXPECT_GE(ticksWhileOpen, 2);
}

}  // namespace
}  // namespace rodirazid
