#pragma once

// Small widgets of the configuration window: a label that cuts its text at the tail with an
// ellipsis, and a round status dot that shows one colour.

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
