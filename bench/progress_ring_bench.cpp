// Frames per second of the progress ring with its cancel button animating: a cancellable white
// ring whose cancel button fades in on hover and recolours on press and release while the arc
// moves, rendered offscreen at 2× scale on one thread, the time moved on by a manual clock one
// frame at a time. Goal: at least 240 frames/s in a Release build.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include "platform/ui/main_thread.h"
#include "plugin/frame/widgets/circular_progress.h"

namespace {

using namespace varovuruz;

void send(QWidget* to, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
          QPointF p = {40, 40}) {
  QMouseEvent event(type, p, to->mapToGlobal(p), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(to, &event);
}

void RingWithCancelButtonFrames(benchmark::State& state) {
  platform::ManualClock clock;
  platform::ui::ManualMainThread main(clock);
  QWidget window;
  window.resize(100, 100);
  auto* ring = new CircularProgress(main, 100, &window);
  ring->setColor(Qt::white);
  ring->setCancellable(true);
  window.show();

  QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  const auto frame = std::chrono::microseconds(16'667);
  int n = 0;
  for (auto _ : state) {
    switch (n % 90) {
      case 0:  // the pointer comes over the ring: the cancel button fades in over a second
        ring->setProgress((n / 90) % 2 ? 0.3 : 0.7);
        send(ring, QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
        break;
      case 60:  // pressed: the active colours animate in
        send(&ring->cancelButton(), QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
        send(&ring->cancelButton(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
        break;
      case 75: {  // dragged out: the press is abandoned; released outside, the button hides
        send(&ring->cancelButton(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {200, 200});
        send(&ring->cancelButton(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton,
             {200, 200});
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(ring, &leave);
        break;
      }
    }
    main.advance(frame);
    image.fill(Qt::transparent);
    window.render(&image);
    benchmark::DoNotOptimize(image.constBits());
    ++n;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cancelled"] = ring->isCancelled() ? 1 : 0;
}
BENCHMARK(RingWithCancelButtonFrames)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
