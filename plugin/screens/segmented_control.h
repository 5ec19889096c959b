#pragma once

// A row of segments of which one is selected, each with its own label (shown as written: an "&"
// marks no mnemonic), tool tip and enabled state. Choosing an enabled segment with the mouse
// selects it and runs `onAction`; select() from code runs nothing.

#include <QWidget>
#include <functional>
#include <vector>

class QPushButton;
class QHBoxLayout;

namespace varovuruz {

class SegmentedControl final : public QWidget {
 public:
  explicit SegmentedControl(QWidget* parent = nullptr);

  int count() const { return static_cast<int>(segments_.size()); }
  void addSegment(const QString& label);
  void setLabel(int index, const QString& label);
  QString label(int index) const;
  void setSegmentEnabled(int index, bool enabled);
  bool isSegmentEnabled(int index) const;
  void setSegmentToolTip(int index, const QString& tip);
  QString segmentToolTip(int index) const;
  void select(int index);
  int selected() const { return selected_; }
  // The segment's button, for clicks in tests and for the look.
  QPushButton* segment(int index) const;

  std::function<void()> onAction;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();
  QHBoxLayout* layout_;
  std::vector<QPushButton*> segments_;
  int selected_ = -1;
};

}  // namespace varovuruz
