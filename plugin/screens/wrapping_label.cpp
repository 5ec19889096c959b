#include "plugin/screens/wrapping_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <vector>

namespace varovuruz {

// The breaks and the "…" live only in what is drawn: text() and what accessibility reads stay the
// text as given.

WrappingLabel::WrappingLabel(int width, int maxLines) : width_(width), maxLines_(maxLines) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setFixedWidth(width);
}

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
}

QSize WrappingLabel::sizeHint() const {
  if (width_ == 0) return QLabel::sizeHint();
  return {width_, heightForWidth(width_)};
}

QSize WrappingLabel::minimumSizeHint() const {
  return width_ == 0 ? QLabel::minimumSizeHint() : sizeHint();
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int inside = width - margins.left() - margins.right();
  const QString& drawn = layoutText(inside, contentsRect().height());
  if (drawn == text()) return QLabel::heightForWidth(width);
  return fontMetrics().boundingRect(QRect(0, 0, inside, INT_MAX), flags(), drawn).height() +
         margins.top() + margins.bottom();
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
  const QRect inside = contentsRect();
  const QString drawn = layoutText(inside.width(), inside.height());
  const bool broken = drawn != text();
  // What was drawn, for whoever measures the label against its place.
  setProperty("drawnText", broken ? QVariant(drawn) : QVariant());
  const QString tip = elided_ ? Qt::convertFromPlainText(text(), Qt::WhiteSpaceNormal) : QString();
  if (tip != toolTip()) setToolTip(tip);
  if (!broken) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  drawFrame(&painter);
  QStyleOption option;
  option.initFrom(this);
  style()->drawItemText(&painter, inside, flags(), option.palette, isEnabled(), drawn,
                        foregroundRole());
}

int WrappingLabel::flags() const {
  return QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextWordWrap |
         (text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
}

const QString& WrappingLabel::layoutText(int width, int height) const {
  const QSize size(width, width_ == 0 ? height : 0);
  if (text() == given_ && font() == font_ && size == drawnSize_) return drawn_;
  given_ = text();
  font_ = font();
  drawnSize_ = size;
  elided_ = false;
  const QFontMetrics metrics(font_);
  drawn_.clear();
  for (qsizetype i = 0; i < given_.size();) {
    if (given_[i].isSpace()) {
      drawn_ += given_[i++];
      continue;
    }
    qsizetype end = i;
    while (end < given_.size() && !given_[end].isSpace()) ++end;
    const QString run = given_.mid(i, end - i);
    i = end;
    if (metrics.horizontalAdvance(run) <= width) {
      drawn_ += run;
      continue;
    }
    appendBroken(run, metrics, width);
  }
  // In place, the lines its height holds; always at least one.
  const int maxLines =
      width_ == 0 ? std::max(1, (height + metrics.leading()) / metrics.lineSpacing()) : maxLines_;
  if (maxLines > 0) limitLines(metrics, width, maxLines);
  return drawn_;
}

// A run breaks best after its separators (a right's or a path's dots and slashes); a piece still
// too long breaks between any two characters, though not right after an opening bracket nor
// before a closing one or a stop, so that no line ends in "(" or starts with ")" or ".".
void WrappingLabel::appendBroken(const QString& run, const QFontMetrics& metrics, int width) const {
  static const QString separators = QStringLiteral("./\\-_:@");
  const QChar breakHere(0x200B);
  qsizetype from = 0;
  for (qsizetype i = 0; i < run.size(); ++i) {
    if (!separators.contains(run[i]) && i + 1 < run.size()) continue;
    const QString piece = run.mid(from, i + 1 - from);
    if (from > 0) drawn_ += breakHere;
    from = i + 1;
    if (metrics.horizontalAdvance(piece) <= width) {
      drawn_ += piece;
      continue;
    }
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, piece);
    qsizetype start = 0;
    for (qsizetype end = characters.toNextBoundary(); end > 0; end = characters.toNextBoundary()) {
      const QChar::Category after = piece[start].category();
      if (start > 0 && piece[start - 1].category() != QChar::Punctuation_Open &&
          after != QChar::Punctuation_Close && after != QChar::Punctuation_Other)
        drawn_ += breakHere;
      drawn_ += piece.mid(start, end - start);
      start = end;
    }
  }
}

void WrappingLabel::limitLines(const QFontMetrics& metrics, int width, int maxLines) const {
  // Laid out as QPainter lays out word-wrapped text.
  QString laid = drawn_;
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laid, font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<int> starts;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  if (static_cast<int>(starts.size()) <= maxLines) return;
  const int last = starts[static_cast<size_t>(maxLines - 1)];
  QString rest = laid.mid(last);
  rest.replace(QChar::LineSeparator, QLatin1Char(' '));
  QString kept = drawn_.left(last);
  while (!kept.isEmpty() && (kept.back().isSpace() || kept.back() == QChar(0x200B))) kept.chop(1);
  drawn_ = kept + (kept.isEmpty() ? "" : "\n") +
           metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
  elided_ = true;
}

}  // namespace varovuruz
