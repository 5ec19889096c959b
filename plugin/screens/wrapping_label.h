#pragma once

// A plain-text label for texts that may come from outside (names, paths, service messages): it
// wraps, breaks a run too long for its width, and ends in "…" past the lines it may take, with
// the whole text as its tool tip.

#include <QLabel>
#include <QString>

namespace varovuruz {

class WrappingLabel final : public QLabel {
 public:
  // `width` wide, as tall as its text needs up to `maxLines` lines (0: no limit).
  WrappingLabel(int width, int maxLines);
  // As large as its geometry, which its owner sets: the lines its height holds.
  explicit WrappingLabel(QWidget* parent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int flags() const;
  // The text as drawn in `width` and, in place, `height`: runs too long for the width with break
  // opportunities, and no more lines than it may take.
  const QString& layoutText(int width, int height) const;
  void appendBroken(const QString& run, const QFontMetrics& metrics, int width) const;
  void limitLines(const QFontMetrics& metrics, int width, int maxLines) const;

  int width_ = 0;     // 0 in place
  int maxLines_ = 0;  // 0: no limit; in place, from the height
  mutable QString given_;
  mutable QFont font_;
  mutable QSize drawnSize_{-1, -1};
  mutable QString drawn_;
  mutable bool elided_ = false;
};

}  // namespace varovuruz
