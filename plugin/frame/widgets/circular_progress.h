#pragma once

// Progress as a ring: a faint full circle, an arc that grows clockwise from the top and a percent
// label in the middle; a spinning quarter arc while the progress is unknown; a check mark at 100 %;
// a round cancel button on hover when the ring is cancellable. A Progress object can drive it.

#include <QPointer>
#include <functional>
#include <memory>

#include "plugin/frame/widgets/checkmark_view.h"
#include "plugin/frame/widgets/custom_button.h"
#include "plugin/frame/widgets/layer_view.h"
#include "plugin/frame/widgets/progress.h"
#include "plugin/frame/widgets/ring_layers.h"

namespace varovuruz {

class CircularProgress final : public LayerView {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor)
  Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth)
  Q_PROPERTY(bool showCheckmarkAtHundredPercent READ showCheckmarkAtHundredPercent WRITE
                 setShowCheckmarkAtHundredPercent)
  Q_PROPERTY(double progress READ progress WRITE setProgress)
  Q_PROPERTY(bool isFinished READ isFinished WRITE setFinished)
  Q_PROPERTY(bool isCancellable READ isCancellable WRITE setCancellable)
  Q_PROPERTY(bool isCancelled READ isCancelled WRITE setCancelled)
  Q_PROPERTY(bool isIndeterminate READ isIndeterminate WRITE setIndeterminate)
  Q_PROPERTY(bool isLabelHidden READ isLabelHidden WRITE setLabelHidden)

 public:
  // `frame` in the parent's y-up space.
  CircularProgress(platform::ui::MainThread& main, const QRectF& frame, QWidget* parent = nullptr);
  // A square ring of `size` at the parent's origin.
  CircularProgress(platform::ui::MainThread& main, double size, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double width);
  bool showCheckmarkAtHundredPercent() const { return showCheckmark_; }
  void setShowCheckmarkAtHundredPercent(bool show) { showCheckmark_ = show; }
  double progress() const { return progress_; }
  // Clamped to 0…1; not-a-number and infinite values count as 0.
  void setProgress(double progress);
  bool isFinished() const;
  void setFinished(bool finished);
  bool isIndeterminate() const;
  void setIndeterminate(bool indeterminate);
  bool isCancelled() const;
  void setCancelled(bool cancelled);
  bool isCancellable() const;
  void setCancellable(bool cancellable);
  bool isLabelHidden() const { return labelHidden_; }
  void setLabelHidden(bool hidden);

  const std::shared_ptr<Progress>& progressInstance() const { return progressInstance_; }
  void setProgressInstance(std::shared_ptr<Progress> progress);
  std::function<void()> onCancelled;
  bool visualizeCancelledState = true;
  std::function<QColor(const QColor&)> cancelledStateColorHandler;

  // Back to determinate at 0, in the colour last set, at full alpha.
  void resetProgress();
  // Cancels when cancellable; the cancel button's action.
  void cancelProgress();
  // Sets the parts up again and shows the stored progress at once (for a preview).
  void prepareForInterfaceBuilder();

  void updateTrackingAreas() override;
  void mouseEntered(const QPointF& point) override;
  void mouseExited(const QPointF& point) override;

  // The parts, for inspection.
  double radius() const { return radius_; }
  ShapeLayer& backgroundCircle() const { return *backgroundCircle_; }
  ProgressCircleShapeLayer& progressCircle() const { return *progressCircle_; }
  IndeterminateProgressCircleShapeLayer& indeterminateCircle() const {
    return *indeterminateCircle_;
  }
  TextLayer& progressLabel() const { return *progressLabel_; }
  CustomButton& cancelButton() const { return *cancelButton_; }
  CheckmarkView& successView() const { return *successView_; }

 signals:
  // Told before and after every write of isFinished, isCancelled, isIndeterminate and
  // isLabelHidden.
  void propertyWillChange(const QString& key);
  void propertyDidChange(const QString& key);

 protected:
  void updateLayer() override;

 private:
  void commonSetUp();
  void refreshTrackingArea();
  bool shouldHideSuccessView() const;
  void visualizeCancelledStateIfNecessary();
  void setLabelVisible(bool visible) { progressLabel_->setHidden(!visible); }
  bool cancelButtonHidden() const { return cancelButton_->isHidden(); }

  double radius_ = 0;
  double progress_ = 0;
  Progress::Observation progressObserver_, finishedObserver_, cancelledObserver_,
      indeterminateObserver_;
  std::shared_ptr<ShapeLayer> backgroundCircle_;
  std::shared_ptr<ProgressCircleShapeLayer> progressCircle_;
  std::shared_ptr<TextLayer> progressLabel_;
  std::shared_ptr<IndeterminateProgressCircleShapeLayer> indeterminateCircle_;
  CustomButton* cancelButton_ = nullptr;
  CheckmarkView* successView_ = nullptr;
  QColor originalColor_ = kControlAccentColor;
  QColor color_ = kControlAccentColor;
  double lineWidth_ = 2;
  bool showCheckmark_ = true;
  bool finished_ = false;
  std::shared_ptr<Progress> progressInstance_;
  bool cancellable_ = false;
  bool cancelled_ = false;
  std::weak_ptr<TrackingRegion> trackingArea_;
  bool indeterminate_ = false;
  bool labelHidden_ = false;
};

}  // namespace varovuruz
