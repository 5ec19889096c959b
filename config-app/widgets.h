#pragma once

// Small widgets of the configuration window: a label that cuts its text at the tail with an
// ellipsis (the whole text in its tool tip), a label that wraps only past a width, and a round
// status dot that shows one colour.

#include <QColor>
#include <QLabel>
#include <QWidget>

#include "config-app/config_model.h"

namespace diruzivaz {

QColor toQColor(Rgb rgb);

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Plain text as wide as it needs up to `maxWidth`, wrapped past it, as tall as its lines.
class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(int maxWidth, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int maxWidth_;
};

class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void setColor(Rgb rgb);
  Rgb color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Rgb color_ = Colors::pale;
};

}  // namespace diruzivaz
