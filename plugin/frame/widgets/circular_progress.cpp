/*
 * Draws progress as layers plus two child widgets, a check mark and a cancel button. Setters store
 * a value and then decide which parts show; colours travel separately, through setNeedsDisplay to
 * updateLayer. setProgress reaching 1 leads to setFinished, which ends the indeterminate state and
 * may swap the label for the check mark. With a Progress object attached, the state getters read
 * that object, while its observers post to the main thread and feed the same setters. Label
 * visibility depends on the label flag, the cancel button and the progress together, so a change
 * to one rule touches several methods.
 */
#include "plugin/frame/widgets/circular_progress.h"

#include <cmath>

#include "plugin/frame/widgets/color_animation.h"
#include "plugin/frame/widgets/geometry.h"

namespace varovuruz {

namespace {

constexpr Seconds kRecolour = 0.2;
const std::string kRotateKey = "rotate";

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// Cuts instead of rounding, so 0.9999 gives "99%" and "100%" is kept for a full ring.
QString percentText(double progress) {
  return QString::number(static_cast<long long>(std::trunc(progress * 100))) + "%";
}

}  // namespace

CircularProgress::CircularProgress(platform::ui::MainThread& main, const QRectF& frame,
                                   QWidget* parent)
    : LayerView(main, parent) {
  setFrame(frame);
  // The size must be set before commonSetUp, which derives the radius, centre and font size from
  // the bounds. Fractions are cut off here, as widgets have whole sizes.
  resize(static_cast<int>(frame.width()), static_cast<int>(frame.height()));
  commonSetUp();
}

CircularProgress::CircularProgress(platform::ui::MainThread& main, double size, QWidget* parent)
    : CircularProgress(main, QRectF(0, 0, size, size), parent) {}

// Runs from the constructor and again from prepareForInterfaceBuilder. The guards make each part
// once, so a second run keeps the existing objects and only arranges them and refreshes what is
// hidden.
void CircularProgress::commonSetUp() {
  const QRectF b = bounds();
  const QPointF c = center(b);
  if (!backgroundCircle_) {
    // Fixed when the parts are made: 80 % of half the smaller side.
    radius_ =
        b.height() > b.width() ? 0.8 * (b.x() + b.width() / 2) : 0.8 * (b.y() + b.height() / 2);
    backgroundCircle_ = with(circleLayer(radius_, c), [&](auto& l) {
      l->setFrame(b);
      l->setFillColor(QColor());
      l->setLineWidth(lineWidth_ * 0.5);
    });
    progressCircle_ = with(ProgressCircleShapeLayer::make(radius_, c),
                           [&](auto& l) { l->setLineWidth(lineWidth_); });
    indeterminateCircle_ = with(IndeterminateProgressCircleShapeLayer::make(radius_, c),
                                [&](auto& l) { l->setLineWidth(lineWidth_); });
    progressLabel_ = with(textLayer("0%", std::nullopt, QColor()), [&](auto& l) {
      l->setForegroundColor(color_);
      l->setFontSize(0.2 * std::min(b.width(), b.height()));
      l->setAnchorPoint({0.5, 0.5});
      l->setAlignment(TextAlignment::center);
      l->setFont(helveticaNeueLight());
      l->setFrame(QRectF(0, 0, b.width(), l->preferredFrameSize().height()));
      // The anchor is the label's middle, so this centres it on c; the frame set just before only
      // supplies the size. The height is asked for after the font and its size are set, because it
      // depends on them.
      l->setPosition(c);
      l->setHidden(true);
    });
  }
  for (const std::shared_ptr<Layer>& part :
       {std::shared_ptr<Layer>(backgroundCircle_), std::shared_ptr<Layer>(indeterminateCircle_),
        std::shared_ptr<Layer>(progressCircle_), std::shared_ptr<Layer>(progressLabel_)}) {
    layer().addSublayer(part);
  }
  if (!successView_) {
    // The ring is the parent of both child widgets, so the members are plain pointers and are not
    // deleted here.
    successView_ = with(new CheckmarkView(mainThread(), b, this), [&](CheckmarkView* v) {
      v->setColor(color_);
      v->setLineWidth(lineWidth_);
      v->hide();
    });
  }
  if (!cancelButton_) {
    cancelButton_ =
        with(CustomButton::circularButton(mainThread(), QStringLiteral("\u2573"), radius_, c, this),
             [&](CustomButton* button) {
               button->setTextColor(color_);
               button->setBackgroundColor(withAlpha(color_, 0.1));
               button->setActiveBackgroundColor(color_);
               button->setBorderWidth(0);
               button->hide();
               // The action holds a guarded pointer, which turns null when the ring is destroyed,
               // so a late call does nothing.
               QPointer<CircularProgress> ring(this);
               button->setOnAction([ring](Control&) {
                 if (ring) ring->cancelProgress();
               });
             });
  }
  successView_->raise();
  // Raised last, so the cancel button lies above the check mark and receives the clicks where they
  // overlap.
  cancelButton_->raise();
  progressCircle_->setHidden(isIndeterminate());
  indeterminateCircle_->setHidden(!isIndeterminate());
  progressLabel_->setHidden(isLabelHidden());
  // The parts take their colours in the first display pass.
  setNeedsDisplay();
}

void CircularProgress::prepareForInterfaceBuilder() {
  commonSetUp();
  progressCircle_->setProgress(progress_);
}

// --- writes ---------------------------------------------------------------------------------

void CircularProgress::setColor(const QColor& color) {
  color_ = color;
  // color_ is what is shown and may be replaced by the cancelled look; originalColor_ is what
  // resetProgress returns to. A new colour replaces both.
  originalColor_ = color;
  setNeedsDisplay();
}

void CircularProgress::setLineWidth(double width) {
  lineWidth_ = width;
  backgroundCircle_->setLineWidth(width * 0.5);
  progressCircle_->setLineWidth(width);
  indeterminateCircle_->setLineWidth(width);
  successView_->setLineWidth(width);
  update();
}

// Hands the current colour to every part. The layers fade to it over kRecolour, while the button
// and the check mark take it at once. The spin is added only if it is not there yet, so
// recolouring does not make the rotation jump back to its start.
void CircularProgress::updateLayer() {
  const QColor c = color();
  animateColor(backgroundCircle_, LayerProperty::strokeColor, withAlpha(c, 0.5), kRecolour);
  animateColor(progressCircle_, LayerProperty::strokeColor, c, kRecolour);
  animateColor(progressLabel_, LayerProperty::foregroundColor, c, kRecolour);
  animateColor(indeterminateCircle_, LayerProperty::strokeColor, c, kRecolour);
  cancelButton_->setTextColor(c);
  cancelButton_->setBackgroundColor(withAlpha(c, 0.1));
  cancelButton_->setActiveBackgroundColor(c);
  successView_->setColor(c);
  if (!indeterminateCircle_->animation(kRotateKey)) {
    indeterminateCircle_->addAnimation(rotateAnimation(), kRotateKey);
  }
}

void CircularProgress::setProgress(double value) {
  // Infinities clamp like any other value; a value that is no number has no percent to show.
  if (std::isnan(value)) value = 0;
  progress_ = clamped(value, 0.0, 1.0);
  QPointer<CircularProgress> ring(this);
  animateLayers(mainThread(), 0.5, 0, TimingFunction::easeOut(), [ring] {
    // Runs later, so it reads progress_ at that time: after two quick writes, both blocks move the
    // arc to the last value.
    if (ring) ring->progressCircle_->setProgress(ring->progress_);
  });
  // A label that is not switched off normally shows whenever the cancel button does not. An
  // indeterminate ring at 0 is the exception: with the button hidden, the label stays hidden too,
  // since there is no percentage worth showing.
  if (isLabelHidden()) {
    setLabelVisible(false);
  } else if (progress_ == 0 && isIndeterminate()) {
    setLabelVisible(!cancelButtonHidden());
  } else {
    setLabelVisible(cancelButtonHidden());
  }
  if (!progressLabel_->isHidden()) {
    progressLabel_->setString(percentText(progress_));
    successView_->hide();
  }
  // Must follow the label text above: setFinished clears "100%" when a check mark takes its place,
  // and without a check mark the text stays.
  if (progress_ == 1) setFinished(true);
  update();
}

bool CircularProgress::isFinished() const {
  return progressInstance_ ? progressInstance_->isFinished() : finished_;
}

// The signals are sent even if the value is unchanged, and a write of false ends after them.
void CircularProgress::setFinished(bool finished) {
  emit propertyWillChange(QStringLiteral("isFinished"));
  finished_ = finished;
  emit propertyDidChange(QStringLiteral("isFinished"));
  if (!finished) return;
  // Comes before the cancelled test, so a ring that finishes after being cancelled still goes back
  // from the spinning arc to the plain one, but gets no check mark.
  setIndeterminate(false);
  if (isCancelled()) return;
  if (showCheckmark_) {
    // The label is emptied, not hidden, so it can still count as visible while the check mark is
    // shown.
    progressLabel_->setString(QString());
    cancelButton_->hide();
    successView_->show();
  }
  update();
}

bool CircularProgress::isIndeterminate() const {
  return progressInstance_ ? progressInstance_->isIndeterminate() : indeterminate_;
}

void CircularProgress::setIndeterminate(bool indeterminate) {
  emit propertyWillChange(QStringLiteral("isIndeterminate"));
  indeterminate_ = indeterminate;
  emit propertyDidChange(QStringLiteral("isIndeterminate"));
  if (indeterminate) {
    progressCircle_->setHidden(true);
    indeterminateCircle_->setHidden(false);
    setLabelVisible(
        !(isLabelHidden() || (progress_ == 0 && isIndeterminate() && cancelButtonHidden())));
  } else {
    indeterminateCircle_->setHidden(true);
    progressCircle_->setHidden(false);
    // The label and the cancel button share the middle of the ring, so the label returns only
    // while the button is hidden.
    setLabelVisible(!(isLabelHidden() || !cancelButtonHidden()));
  }
  update();
}

void CircularProgress::setLabelHidden(bool hidden) {
  emit propertyWillChange(QStringLiteral("isLabelHidden"));
  labelHidden_ = hidden;
  emit propertyDidChange(QStringLiteral("isLabelHidden"));
  progressLabel_->setHidden(hidden);
  update();
}

bool CircularProgress::isCancelled() const {
  return progressInstance_ ? progressInstance_->isCancelled() : cancelled_;
}

void CircularProgress::setCancelled(bool cancelled) {
  emit propertyWillChange(QStringLiteral("isCancelled"));
  cancelled_ = cancelled;
  emit propertyDidChange(QStringLiteral("isCancelled"));
  if (!cancelled) return;
  // The callback runs before the recolouring and does not depend on visualizeCancelledState.
  if (onCancelled) onCancelled();
  visualizeCancelledStateIfNecessary();
  setIndeterminate(false);
}

void CircularProgress::visualizeCancelledStateIfNecessary() {
  if (!visualizeCancelledState) return;
  if (cancelledStateColorHandler) {
    color_ = cancelledStateColorHandler(originalColor_);
  } else {
    // Always starts from originalColor_, so cancelling twice does not darken the colour twice.
    // Full saturation and brightness become 0.6 and 0.8. The alpha of 0.7 belongs to this default
    // look; a handler's colour leaves the alpha alone.
    color_ = adjusting(originalColor_, 0, -0.4, -0.2, 0);
    setAlphaValue(0.7);
  }
  setNeedsDisplay();
}

void CircularProgress::cancelProgress() {
  // An attached object is only asked to cancel. The ring's own flag, callback and colour change
  // later, when the object's notification reaches cancelledObserver_.
  if (progressInstance_) {
    if (progressInstance_->isCancellable()) progressInstance_->cancel();
    return;
  }
  if (!cancellable_) return;
  setCancelled(true);
}

bool CircularProgress::isCancellable() const {
  return progressInstance_ ? progressInstance_->isCancellable() : cancellable_;
}

void CircularProgress::setCancellable(bool cancellable) {
  cancellable_ = cancellable;
  refreshTrackingArea();
}

void CircularProgress::refreshTrackingArea() {
  // The old region goes before a new one is added, so the ring never has two installed. Only a
  // weak reference is kept, hence the lock() to see whether the region still exists.
  if (auto installed = trackingArea_.lock()) removeTrackingArea(installed);
  trackingArea_.reset();
  if (!isCancellable()) return;
  auto area = std::make_shared<TrackingRegion>(cancelButton_->frame(),
                                               mouseEnteredAndExited | activeInActiveApp, this);
  addTrackingArea(area);
  trackingArea_ = area;
}

void CircularProgress::updateTrackingAreas() { refreshTrackingArea(); }

bool CircularProgress::shouldHideSuccessView() const {
  return !showCheckmark_ || !isFinished() || isCancelled();
}

void CircularProgress::mouseEntered(const QPointF& point) {
  if (isShowingModalOrSheet(window())) return;
  if (!isCancellable() || isCancelled() || isFinished()) {
    LayerView::mouseEntered(point);
    return;
  }
  progressLabel_->setHidden(true);
  varovuruz::fadeIn(*cancelButton_, 1, 0);
  // The early return above leaves only unfinished rings here, so this hides the check mark.
  successView_->setHidden(shouldHideSuccessView());
  update();
}

void CircularProgress::mouseExited(const QPointF&) {
  progressLabel_->setHidden(isLabelHidden() || (isIndeterminate() && progress_ == 0));
  cancelButton_->hide();
  // Brings the check mark back if the ring finished while the pointer was over the button.
  successView_->setHidden(shouldHideSuccessView());
  update();
}

// --- progress object ------------------------------------------------------------------------

void CircularProgress::setProgressInstance(std::shared_ptr<Progress> progress) {
  progressInstance_ = progress;
  // Null stops the getters from reading the object, but the observations stay in place, so the
  // earlier object still moves the ring until another one replaces it.
  if (!progress) return;
  QPointer<CircularProgress> ring(this);
  platform::ui::MainThread* main = &mainThread();
  // Each change may come from any thread; the ring is touched only on the main thread.
  auto onMain = [ring, progress, main](void (*apply)(CircularProgress&, Progress&)) {
    return [ring, progress, main, apply] {
      main->post([ring, progress, apply] {
        if (ring) apply(*ring, *progress);
      });
    };
  };
  progressObserver_ = progress->observe(Progress::Key::fractionCompleted,
                                        onMain([](CircularProgress& r, Progress& p) {
                                          // The object is read when the block runs, not when the
                                          // change happened. A finished object is left to the next
                                          // observer, which writes exactly 1.
                                          if (!r.isCancelled() && !p.isFinished())
                                            r.setProgress(p.fractionCompleted());
                                        }));
  finishedObserver_ =
      progress->observe(Progress::Key::isFinished, onMain([](CircularProgress& r, Progress& p) {
                          if (!r.isCancelled() && p.isFinished()) r.setProgress(1);
                        }));
  cancelledObserver_ =
      progress->observe(Progress::Key::isCancelled, onMain([](CircularProgress& r, Progress& p) {
                          emit r.propertyWillChange(QStringLiteral("isCancelled"));
                          // Copies the object's state instead of calling cancelProgress, which
                          // would only ask the object to cancel again.
                          r.cancelled_ = p.isCancelled();
                          emit r.propertyDidChange(QStringLiteral("isCancelled"));
                          if (!r.cancelled_) return;
                          if (r.onCancelled) r.onCancelled();
                          r.visualizeCancelledStateIfNecessary();
                          r.setIndeterminate(false);
                        }));
  indeterminateObserver_ = progress->observe(
      Progress::Key::isIndeterminate,
      onMain([](CircularProgress& r, Progress& p) { r.setIndeterminate(p.isIndeterminate()); }));
  cancellable_ = progress->isCancellable();
  // Needs progressInstance_ to be set already, because isCancellable reads the object to decide
  // whether hovering is tracked.
  refreshTrackingArea();
  setIndeterminate(progress->isIndeterminate());
}

void CircularProgress::resetProgress() {
  setAlphaValue(1);
  color_ = originalColor_;
  progress_ = 0;
  finished_ = false;
  cancelled_ = false;
  // Follows the writes of progress_ and the flags, since it works out label visibility from the
  // current state.
  setIndeterminate(false);
  progressCircle_->resetProgress();
  progressLabel_->setString(QStringLiteral("0%"));
  progressLabel_->setHidden(isLabelHidden());
  // The check mark animates only when it goes from hidden to shown, so hiding it here lets the
  // next finish draw it afresh.
  successView_->hide();
  setNeedsDisplay();
}

}  // namespace varovuruz
