/*
 * Makes the fonts, colours, labels and layouts that the rail and the panes are put together from.
 * The widgets and layouts come back without a parent, so the caller has to place them in a layout
 * or widget that takes them over.
 */
#include "config-app/style.h"

#include <QApplication>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "config-app/widgets.h"

namespace diruzivaz {

QFont pointFont(int size, QFont::Weight weight) {
  QFont f = QApplication::font();
  f.setPixelSize(size);
  f.setWeight(weight);
  // The narrow face, where there is one, keeps the window's texts within its fixed size.
  f.setStretch(QFont::Condensed);
  return f;
}

void setTextColor(QWidget* widget, Rgb rgb) {
  // The palette is changed on a copy and set back, so its other roles stay as they were.
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, toQColor(rgb));
  p.setColor(QPalette::Text, toQColor(rgb));
  widget->setPalette(p);
}

void setBackground(QWidget* widget, QColor color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, color);
  widget->setPalette(p);
  widget->setAutoFillBackground(true);
}

QLabel* label(const QString& text, int size, QFont::Weight weight, Rgb color) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(pointFont(size, weight));
  setTextColor(l, color);
  return l;
}

QLabel* wrapping(const QString& text, int width) {
  QLabel* l = label(text, 11, QFont::Normal, Colors::muted);
  l->setWordWrap(true);
  // The height of 10000 is only a bound: the width alone decides where the text wraps, and the
  // result's height gives the label its size.
  const QRect lines =
      QFontMetrics(l->font()).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text);
  l->setFixedSize(width, lines.height() + 2);
  return l;
}

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QVBoxLayout* stack(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

}  // namespace diruzivaz
