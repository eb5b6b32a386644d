// Costs on the main thread of the operator window: drawing a glyph (once per station packet
// or server reply), appending a status line, and handing work from a worker thread to the
// Qt main loop (every status line and glyph step of the server link goes that way).
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ui/glyph.h"
#include "ui/main_window.h"
#include "ui/qt_driver_view.h"
#include "ui/qt_main_loop.h"

namespace rodirazid {
namespace {

void BM_DrawGlyph(benchmark::State& state) {
  std::int32_t step = 0;
  for (auto _ : state) {
    QImage image = DrawGlyph(CsmGlyphColor(255), step);
    benchmark::DoNotOptimize(image.constBits());
    step = step == 16 ? 1 : step + 1;
  }
}
BENCHMARK(BM_DrawGlyph);

void BM_GlyphRedrawInWindow(benchmark::State& state) {
  MainWindow window;
  SystemClock clock;
  QtDriverView view(window, clock);
  std::int32_t step = 0;
  for (auto _ : state) {
    view.DrawServerGlyph(true, step);
    step = step == 16 ? 0 : step + 1;
  }
}
BENCHMARK(BM_GlyphRedrawInWindow);

// A full status log (it keeps the newest lines only), so the figure is the steady cost.
void BM_AppendStatusLineToAFullLog(benchmark::State& state) {
  MainWindow window;
  const QString stamp = QStringLiteral("17.05.2024 13:45:30");
  for (int i = 0; i < MainWindow::kStatusLogLines; ++i) {
    window.AppendStatusLine(stamp, QStringLiteral("filler line ") + QString::number(i));
  }
  // Texts that differ, so each makes a line of its own.
  int n = 0;
  for (auto _ : state) {
    window.AppendStatusLine(
        stamp, QStringLiteral("Соединение с сервером установлено ") + QString::number(++n % 2));
  }
}
BENCHMARK(BM_AppendStatusLineToAFullLog);

// The same text again and again: the last line is rewritten with its count.
void BM_RepeatedStatusLineFolds(benchmark::State& state) {
  MainWindow window;
  const QString stamp = QStringLiteral("17.05.2024 13:45:30");
  for (int i = 0; i < MainWindow::kStatusLogLines; ++i) {
    window.AppendStatusLine(stamp, QStringLiteral("filler line ") + QString::number(i));
  }
  for (auto _ : state) window.AppendStatusLine(stamp, QStringLiteral("Соединение..."));
}
BENCHMARK(BM_RepeatedStatusLineFolds);

// Posts from a worker, run on the main thread: the figure is per task.
void BM_PostFromWorker(benchmark::State& state) {
  QtMainLoop loop;
  const int batch = 1000;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    std::thread worker([&] {
      for (int i = 0; i < batch; ++i) loop.Post([&] { ++ran; });
    });
    while (ran < batch) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostFromWorker)->UseRealTime();

// One InvokeAndWait round trip from a worker to the main thread and back.
void BM_InvokeAndWaitRoundTrip(benchmark::State& state) {
  QtMainLoop loop;
  const int batch = 200;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int i = 0; i < batch; ++i) loop.InvokeAndWait([] {});
      done = true;
      loop.Post([] {});  // wakes the main thread for the last check
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_InvokeAndWaitRoundTrip)->UseRealTime();

}  // namespace
}  // namespace rodirazid

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
