/*
 * Draws text and state in widgets that size themselves for their layout. One label measures and
 * cuts its text at paint time, so its tool tip follows the current width. The other computes its
 * size from wrapped text, and the dot repaints only when its colour changes.
 */
#include "config-app/widgets.h"

#include <QPainter>
#include <QTextDocument>
#include <algorithm>

namespace diruzivaz {

QColor toQColor(Rgb rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  // Ignored lets the layout squeeze the label below its text width, down to the one ellipsis of
  // minimumSizeHint().
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")),
               QLabel::sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  // Text that fits comes back unchanged, so comparing it with text() tells whether anything was
  // cut.
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
  // What was cut is read in full in the tool tip.
  const QString tip =
      shown == text() ? QString() : Qt::convertFromPlainText(text(), Qt::WhiteSpaceNormal);
  if (tip != toolTip()) setToolTip(tip);
  painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

WrappingLabel::WrappingLabel(int maxWidth, QWidget* parent) : QLabel(parent), maxWidth_(maxWidth) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
}

QSize WrappingLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  const int room = maxWidth_ - margins.left() - margins.right();
  const int lines =
      fontMetrics().boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text()).width();
  // `lines` is the widest wrapped line in pixels: with 300 of room, 120 gives 120, while an
  // unbreakable 340 is capped at 300.
  const int width = std::min(lines, room) + margins.left() + margins.right();
  return {width, heightForWidth(width)};
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

void StatusDot::setColor(Rgb rgb) {
  // Every refresh sets the colour again; only a change is drawn.
  if (rgb == color_) return;
  color_ = rgb;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(color_));
  // Radius 4 is half the fixed side of 8, which makes the square a circle.
  painter.drawRoundedRect(rect(), 4, 4);
}

}  // namespace diruzivaz
