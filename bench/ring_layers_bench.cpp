// Frames per second of an animated ring (faint circle, growing arc, spinning quarter arc) and a
// check mark drawing itself, rendered offscreen at 2× scale on one thread, the time moved on by a
// manual clock one frame at a time. Goal: at least 240 frames/s in a Release build, so the 60 Hz
// display driver never drops a frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "platform/ui/main_thread.h"
#include "plugin/frame/widgets/checkmark_view.h"
#include "plugin/frame/widgets/ring_layers.h"

namespace {

using namespace varovuruz;

void RingAndCheckMarkFrames(benchmark::State& state) {
  platform::ManualClock clock;
  platform::ui::ManualMainThread main(clock);
  QWidget window;
  window.resize(120, 120);
  auto* view = new LayerView(main, &window);
  view->resize(120, 120);
  const QPointF c(60, 60);
  auto background = circleLayer(48, c);
  background->setFillColor(QColor());
  background->setStrokeColor(QColor(0, 122, 255, 128));
  auto arc = ProgressCircleShapeLayer::make(48, c);
  arc->setLineWidth(2);
  arc->setStrokeColor(kControlAccentColor);
  auto spinner = IndeterminateProgressCircleShapeLayer::make(48, c);
  spinner->setLineWidth(2);
  spinner->setStrokeColor(kControlAccentColor);
  view->layer().addSublayer(background);
  view->layer().addSublayer(arc);
  view->layer().addSublayer(spinner);
  spinner->addAnimation(rotateAnimation(), "rotate");
  auto* mark = new CheckmarkView(main, QRectF(0, 0, 120, 120), &window);
  window.show();

  QImage image(240, 240, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  const auto frame = std::chrono::microseconds(16'667);
  int n = 0;
  for (auto _ : state) {
    if (n % 30 == 0) {  // every half second: a new arc move and a new drawing of the mark
      arc->setProgress(n % 60 == 0 ? 0.9 : 0.2);
      mark->hide();
      mark->show();
    }
    main.advance(frame);
    image.fill(Qt::transparent);
    window.render(&image);
    benchmark::DoNotOptimize(image.constBits());
    ++n;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RingAndCheckMarkFrames)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
