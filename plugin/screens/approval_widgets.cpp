#include "plugin/screens/approval_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <climits>
#include <vector>

#include "plugin/frame/texts.h"

namespace varovuruz::approval {
namespace {

// Wraps at its width. A run without spaces wider than the width (a right's, a program's or an
// account's name) breaks after its dots and slashes, else at any character, rather than being cut
// at the edge; past `maxLines` the last line ends in "…" and the whole text is the tool tip. The
// breaks live only in what is drawn: text() and what accessibility reads stay the text as given.
class WrappingLabel final : public QLabel {
 public:
  WrappingLabel(int width, int maxLines) : width_(width), maxLines_(maxLines) {
    setWordWrap(true);
    setFixedWidth(width);
  }
  QSize sizeHint() const override { return {width_, heightForWidth(width_)}; }
  QSize minimumSizeHint() const override { return sizeHint(); }
  int heightForWidth(int width) const override {
    const QMargins margins = contentsMargins();
    const int inside = width - margins.left() - margins.right();
    const QString& drawn = layoutText(inside);
    if (drawn == text()) return QLabel::heightForWidth(width);
    return fontMetrics().boundingRect(QRect(0, 0, inside, INT_MAX), flags(), drawn).height() +
           margins.top() + margins.bottom();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QString drawn = layoutText(contentsRect().width());
    const bool broken = drawn != text();
    // What was drawn, for whoever measures the label against its place.
    setProperty("drawnText", broken ? QVariant(drawn) : QVariant());
    const QString tip =
        elided_ ? Qt::convertFromPlainText(text(), Qt::WhiteSpaceNormal) : QString();
    if (tip != toolTip()) setToolTip(tip);
    if (!broken) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), flags(), option.palette, isEnabled(), drawn,
                          foregroundRole());
  }

 private:
  int flags() const {
    return QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextWordWrap |
           (text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
  }

  // The text as drawn `width` wide: runs too long for it with break opportunities, and at most
  // `maxLines` lines.
  const QString& layoutText(int width) const {
    if (text() == given_ && font() == font_ && width == drawnWidth_) return drawn_;
    given_ = text();
    font_ = font();
    drawnWidth_ = width;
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
    if (maxLines_ > 0) limitLines(metrics, width);
    return drawn_;
  }

  // A run breaks best after its separators (a right's or a path's dots and slashes); a piece still
  // too long breaks between any two characters, though not right after an opening bracket nor
  // before a closing one or a stop, so that no line ends in "(" or starts with ")" or ".".
  void appendBroken(const QString& run, const QFontMetrics& metrics, int width) const {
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
      for (qsizetype end = characters.toNextBoundary(); end > 0;
           end = characters.toNextBoundary()) {
        const QChar::Category after = piece[start].category();
        if (start > 0 && piece[start - 1].category() != QChar::Punctuation_Open &&
            after != QChar::Punctuation_Close && after != QChar::Punctuation_Other)
          drawn_ += breakHere;
        drawn_ += piece.mid(start, end - start);
        start = end;
      }
    }
  }

  void limitLines(const QFontMetrics& metrics, int width) const {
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
    if (static_cast<int>(starts.size()) <= maxLines_) return;
    const int last = starts[static_cast<size_t>(maxLines_ - 1)];
    QString rest = laid.mid(last);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    QString kept = drawn_.left(last);
    while (!kept.isEmpty() && (kept.back().isSpace() || kept.back() == QChar(0x200B))) kept.chop(1);
    drawn_ = kept + (kept.isEmpty() ? "" : "\n") +
             metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
    elided_ = true;
  }

  int width_;
  int maxLines_;
  mutable QString given_;
  mutable QFont font_;
  mutable int drawnWidth_ = -1;
  mutable QString drawn_;
  mutable bool elided_ = false;
};

}  // namespace

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("prompt");
  return instance;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QString css(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

std::string value(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

std::optional<std::string> optionalValue(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  return it->second;
}

std::string translated(const Reply& reply, std::string_view key, std::string_view english) {
  auto text = Texts::shared().message(optionalValue(reply, "message"));
  return text ? *text : L(key, english);
}

RequestQueue::Undo cancelling(const char* cmd) {
  return [cmd](const Reply& reply) -> std::optional<RequestQueue::Message> {
    auto id = reply.find("id");
    if (value(reply, "ok") != "true" || id == reply.end()) return std::nullopt;
    return RequestQueue::Message{cmd, {{"id", id->second}}};
  };
}

QLabel* label(const char* name, const std::string& text, int pixelSize, QFont::Weight weight,
              const QColor& color, int wrapWidth, int maxLines) {
  QLabel* l = wrapWidth > 0 ? new WrappingLabel(wrapWidth, maxLines) : new QLabel;
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  QFont font = l->font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  l->setFont(font);
  l->setStyleSheet("color: " + css(color) + "; background: transparent;");
  l->setText(q(text));
  return l;
}

QPushButton* button(const char* name, const std::string& title) {
  auto* b = new QPushButton(q(title));
  b->setObjectName(name);
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

QLineEdit* field(const char* name, const std::string& placeholder, int width, bool secure) {
  auto* f = new QLineEdit;
  f->setObjectName(name);
  f->setPlaceholderText(q(placeholder));
  f->setFixedWidth(width);
  // The field ends a placeholder too long for it in "…" (an account's name in it): the whole of it
  // is the tool tip. The field keeps two pixels on each side of its text.
  const int frame = f->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, f);
  if (f->fontMetrics().horizontalAdvance(f->placeholderText()) > width - 2 * frame - 4)
    f->setToolTip(Qt::convertFromPlainText(f->placeholderText(), Qt::WhiteSpaceNormal));
  if (secure) f->setEchoMode(QLineEdit::Password);
  return f;
}

QHBoxLayout* submitRow(QLineEdit* field, QPushButton* button, const std::function<void()>& submit) {
  QObject::connect(field, &QLineEdit::returnPressed, submit);
  QObject::connect(button, &QPushButton::clicked, submit);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  line->addWidget(field);
  line->addWidget(button);
  line->addStretch(1);
  return line;
}

}  // namespace varovuruz::approval
