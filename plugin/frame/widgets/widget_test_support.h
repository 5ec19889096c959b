#pragma once

// What the widget tests share: a manual clock and main thread, time in seconds, screenshots.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <string>

#include "platform/ui/main_thread.h"
#include "plugin/frame/widgets/layers.h"

namespace varovuruz::testing {

inline platform::Clock::Duration secs(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

class ManualTime : public ::testing::Test {
 protected:
  void advance(double s) { main.advance(secs(s)); }
  TimePoint at(double s) const { return start + secs(s); }
  double elapsed() const { return std::chrono::duration<double>(clock.now() - start).count(); }

  platform::ManualClock clock;
  TimePoint start = clock.now();
  platform::ui::ManualMainThread main{clock};
  ClockLayerHost host{clock};
};

// Saves what `widget` shows into the build tree's screenshot folder and returns the image.
inline QImage saveScreenshot(QWidget& widget, const std::string& name) {
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  const QImage image = widget.grab().toImage();
  image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromStdString(name) + ".png");
  return image;
}

inline void expectColorNear(const QColor& actual, const QColor& expected, double tolerance = 0.01) {
  EXPECT_NEAR(actual.redF(), expected.redF(), tolerance) << "red";
  EXPECT_NEAR(actual.greenF(), expected.greenF(), tolerance) << "green";
  EXPECT_NEAR(actual.blueF(), expected.blueF(), tolerance) << "blue";
  EXPECT_NEAR(actual.alphaF(), expected.alphaF(), tolerance) << "alpha";
}

}  // namespace varovuruz::testing
