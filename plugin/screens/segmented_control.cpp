/*
 * Draws a grey rounded bar with checkable buttons side by side and keeps at most one of them
 * checked. A click and select() both store the index in selected_ and let restyle() bring the
 * buttons into line with it; only the click then runs onAction. Segments are appended and never
 * removed, so an index stays valid as long as the control.
 */
#include "plugin/screens/segmented_control.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include "platform/ui/shown_text.h"

namespace varovuruz {

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent) {
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(2, 2, 2, 2);
  // Only the selected segment draws an edge, so the segments sit side by side and the room goes
  // to their labels; each is at least as wide as its label with its padding.
  layout_->setSpacing(0);
  setStyleSheet(
      "QPushButton { border: none; border-radius: 5px; padding: 3px 6px; font-size: 12px;"
      " color: rgb(28,28,30); background: transparent; }"
      "QPushButton:checked { background: white; border: 1px solid rgb(210,210,215); }"
      "QPushButton:disabled { color: rgb(170,170,175); }");
}

void SegmentedControl::addSegment(const QString& text) {
  auto* b = new QPushButton(platform::ui::buttonTitle(text), this);
  b->setCheckable(true);
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::NoFocus);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  b->setObjectName(QString("segment%1").arg(segments_.size()));
  const int index = count();
  connect(b, &QPushButton::clicked, this, [this, index] {
    // Qt has already toggled the button by now, so a click on the selected segment would uncheck
    // it; select() checks it again before the owner's callback runs.
    select(index);
    if (onAction) onAction();
  });
  segments_.push_back(b);
  layout_->addWidget(b, 1);
  // Qt does not show a child by itself when its parent is already visible.
  if (isVisible()) b->show();
  // select() may have named this index before the segment existed; then it is checked now.
  restyle();
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(232, 232, 237));
  p.drawRoundedRect(QRectF(rect()), 7, 7);
}

void SegmentedControl::setLabel(int index, const QString& text) {
  if (auto* b = segment(index)) b->setText(platform::ui::buttonTitle(text));
}

QString SegmentedControl::label(int index) const {
  auto* b = segment(index);
  return b != nullptr ? platform::ui::titleShown(b->text()) : QString();
}

void SegmentedControl::setSegmentEnabled(int index, bool enabled) {
  if (auto* b = segment(index)) b->setEnabled(enabled);
}

bool SegmentedControl::isSegmentEnabled(int index) const {
  auto* b = segment(index);
  return b != nullptr && b->isEnabled();
}

void SegmentedControl::setSegmentToolTip(int index, const QString& tip) {
  if (auto* b = segment(index)) b->setToolTip(tip);
}

QString SegmentedControl::segmentToolTip(int index) const {
  auto* b = segment(index);
  return b != nullptr ? b->toolTip() : QString();
}

void SegmentedControl::select(int index) {
  // The index is not compared with the count: -1 or one past the end leaves every segment
  // unchecked.
  selected_ = index;
  restyle();
}

QPushButton* SegmentedControl::segment(int index) const {
  // Out of range gives null, which the setters ignore and the getters answer with an empty string
  // or false.
  if (index < 0 || index >= count()) return nullptr;
  return segments_[static_cast<size_t>(index)];
}

void SegmentedControl::restyle() {
  for (int i = 0; i < count(); ++i) segments_[static_cast<size_t>(i)]->setChecked(i == selected_);
}

}  // namespace varovuruz
