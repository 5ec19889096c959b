/*
 * Hosts a layer tree inside a Qt widget and drives its animations, a fade-in and pointer tracking.
 * Layer space is y-up while Qt's is y-down, so frames, points and painting are flipped at this
 * boundary. News of animations arrives through animationsChanged(), which starts the repeating
 * frame timer when the view is visible and a one-shot settle timer when it is not. Both timers
 * lead to drawFrame(), which ends finished animations, advances the fade and decides whether to go
 * on.
 */
#include "plugin/frame/widgets/layer_view.h"

#include <QChildEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <chrono>

namespace varovuruz {

namespace {

// About 60 frames a second.
constexpr platform::Clock::Duration kFrameInterval = std::chrono::microseconds(16'667);

platform::Clock::Duration toDuration(Seconds s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

LayerView::LayerView(platform::ui::MainThread& main, QWidget* parent)
    : QWidget(parent), main_(main), layer_(Layer::make()) {
  layer_->setViewBacking(true);
  layer_->setHost(this);
  layer_->setAnchorPoint({0, 0});
  layer_->setFrame(QRectF(0, 0, width(), height()));
  setMouseTracking(true);
}

LayerView::~LayerView() {
  *alive_ = false;
  stopFrames();
  if (settleTimer_) main_.cancel(settleTimer_);
  if (fadeTimer_) main_.cancel(fadeTimer_);
  // The layer is shared through layerPtr() and can outlive the view, so its pointer back to the
  // host has to be cleared here.
  layer_->setHost(nullptr);
}

void LayerView::setNeedsDisplay() {
  needsDisplay_ = true;
  update();
}

void LayerView::displayIfNeeded() {
  if (!needsDisplay_) return;
  // Cleared before the step runs, so that a setNeedsDisplay() made inside updateLayer() asks for
  // another pass instead of being lost.
  needsDisplay_ = false;
  updateLayer();
}

void LayerView::setNeedsLayout() {
  needsLayout_ = true;
  update();
}

void LayerView::layoutIfNeeded() {
  if (!needsLayout_) return;
  needsLayout_ = false;
  layout();
}

void LayerView::setFrame(const QRectF& frame) {
  // In a parent 100 high, a y-up frame at y 10 with height 20 gets the widget top 100 - 10 - 20 =
  // 70. The result holds for the parent's height at the time of the call, and toRect() rounds it
  // to whole pixels.
  const double parentHeight = parentWidget() ? parentWidget()->height() : 0;
  setGeometry(
      QRectF(frame.x(), parentHeight - frame.y() - frame.height(), frame.width(), frame.height())
          .toRect());
}

QRectF LayerView::frame() const {
  const double parentHeight = parentWidget() ? parentWidget()->height() : 0;
  const QRect g = geometry();
  return {double(g.x()), parentHeight - g.y() - g.height(), double(g.width()), double(g.height())};
}

QPointF LayerView::toLayerSpace(const QPointF& widgetPoint) const {
  return {widgetPoint.x(), height() - widgetPoint.y()};
}

QRectF LayerView::toWidgetRect(const QRectF& layerRect) const {
  return {layerRect.x(), height() - layerRect.y() - layerRect.height(), layerRect.width(),
          layerRect.height()};
}

// --- frames -----------------------------------------------------------------------------------

void LayerView::animationsChanged() {
  // A running driver picks up new animations at its next frame, so nothing has to be started.
  if (frameTimer_) return;
  if (isVisible()) {
    scheduleFrames();
    return;
  }
  // Hidden: no frames, but animations that end still tell their delegates, at their end.
  if (settleTimer_) {
    main_.cancel(settleTimer_);
    settleTimer_ = 0;
  }
  std::weak_ptr<bool> alive = alive_;
  // Posting instead of calling drawFrame() directly keeps delegates from running inside the
  // addAnimation() call that led here.
  settleTimer_ = main_.postAfter(platform::Clock::Duration::zero(), [this, alive] {
    if (alive.expired()) return;
    settleTimer_ = 0;
    drawFrame();
  });
}

void LayerView::scheduleFrames() {
  if (frameTimer_ || !isVisible()) return;
  // From here on the frames settle ended animations, so the one-shot timer would only repeat their
  // work.
  if (settleTimer_) {
    main_.cancel(settleTimer_);
    settleTimer_ = 0;
  }
  std::weak_ptr<bool> alive = alive_;
  frameTimer_ = main_.repeat(kFrameInterval, [this, alive] {
    if (!alive.expired()) drawFrame();
  });
}

void LayerView::stopFrames() {
  if (frameTimer_) main_.cancel(frameTimer_);
  frameTimer_ = 0;
}

void LayerView::drawFrame() {
  const TimePoint t = now();
  std::optional<TimePoint> nextEnd;
  const bool running = layer_->settleAnimations(t, &nextEnd);
  if (fade_) {
    // A duration of zero or less counts as finished at once, which also avoids the division.
    const double progress =
        fade_->duration > 0
            ? std::chrono::duration<double>(t - fade_->start).count() / fade_->duration
            : 1;
    if (progress >= 1) {
      fadeOpacity_ = 1;
      // The completion is moved out and the fade cleared before the call, so the completion finds
      // no fade in progress and may start another.
      auto completion = std::move(fade_->completion);
      fade_.reset();
      applyOpacity();
      if (completion) completion();
    } else {
      fadeOpacity_ = TimingFunction::defaultCurve()(progress);
      applyOpacity();
    }
  }
  if (!isVisible()) {
    stopFrames();
    // A hidden view wakes once, at the earliest end found, and then looks for the next one.
    // Endless animations report no end, so they alone never arm this timer.
    if (nextEnd && !settleTimer_) {
      std::weak_ptr<bool> alive = alive_;
      settleTimer_ = main_.postAfter(*nextEnd - t, [this, alive] {
        if (alive.expired()) return;
        settleTimer_ = 0;
        drawFrame();
      });
    }
    return;
  }
  update();
  // A fade needs frames even when no layer animates.
  if (!running && !fade_) stopFrames();
}

void LayerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTrackingAreas();
  // Frames start even if nothing animates; the first drawFrame() then stops them again.
  scheduleFrames();
}

void LayerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // This has to come first: animationsChanged() returns at once while the frame timer is set.
  stopFrames();
  animationsChanged();
}

void LayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layer_->setFrame(QRectF(0, 0, width(), height()));
  if (isVisible()) updateTrackingAreas();
}

void LayerView::renderLayers(QPainter& painter) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Moves the origin to the bottom-left and turns y upwards, so a layer point at y 0 lands on the
  // widget's bottom edge.
  painter.translate(0, height());
  painter.scale(1, -1);
  if (layer_->bounds() != bounds()) layer_->setFrame(bounds());
  layer_->render(painter, now());
  painter.restore();
}

void LayerView::paintEvent(QPaintEvent*) {
  // Layout runs first, so a setNeedsDisplay() made by layout() is served in this same paint.
  layoutIfNeeded();
  displayIfNeeded();
  QPainter painter(this);
  renderLayers(painter);
}

// --- alpha and fading ---------------------------------------------------------------------------

void LayerView::setAlphaValue(double alpha) {
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  applyOpacity();
}

double LayerView::shownOpacity() const { return alpha_ * fadeOpacity_; }

void LayerView::applyOpacity() {
  const double opacity = shownOpacity();
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  // The effect is kept only while the view is translucent, because Qt draws a widget with an
  // effect through an offscreen pixmap. Alpha 0.5 during a fade at 0.8 gives 0.4.
  if (opacity >= 1) {
    if (effect) setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

void LayerView::fadeIn(Seconds duration, Seconds delay, std::function<void()> completion) {
  hide();
  // A second call during the delay replaces the waiting fade, whose completion then never runs.
  if (fadeTimer_) main_.cancel(fadeTimer_);
  std::weak_ptr<bool> alive = alive_;
  fadeTimer_ = main_.postAfter(toDuration(std::max(0.0, delay)),
                               [this, alive, duration, completion = std::move(completion)] {
                                 if (alive.expired()) return;
                                 fadeTimer_ = 0;
                                 fade_ = Fade{now(), duration, completion};
                                 // The opacity drops to 0 before show(), or the first paint would
                                 // flash the view at full strength.
                                 fadeOpacity_ = 0;
                                 applyOpacity();
                                 show();
                                 scheduleFrames();
                               });
}

// --- tracking areas -----------------------------------------------------------------------------

void LayerView::addTrackingArea(std::shared_ptr<TrackingRegion> area) {
  if (area && std::find(areas_.begin(), areas_.end(), area) == areas_.end()) {
    areas_.push_back(std::move(area));
  }
}

void LayerView::removeTrackingArea(const std::shared_ptr<TrackingRegion>& area) {
  // The owner gets no mouseExited() for an area removed while the pointer is inside it.
  areas_.erase(std::remove(areas_.begin(), areas_.end(), area), areas_.end());
}

void LayerView::mouseEntered(const QPointF&) {}
void LayerView::mouseExited(const QPointF&) {}

namespace {

// An area that asks to be active only in the active application hears nothing while its window
// is not the active one: another application is in front, or none of this one's windows is.
bool areaActive(const TrackingRegion& area, const LayerView* view) {
  return (area.options() & activeInActiveApp) == 0 ||
         (QGuiApplication::applicationState() == Qt::ApplicationActive && view->isActiveWindow());
}

}  // namespace

void LayerView::pointerMoved(const QPointF& point) {
  // Handlers may add or remove areas, so the loop walks a copy whose shared pointers also keep the
  // areas alive.
  const auto areas = areas_;
  for (const auto& area : areas) {
    // An inactive area keeps its last inside state; the first move after it becomes active again
    // reports the difference.
    if (!areaActive(*area, this)) continue;
    const QRectF r = area->rect_;
    // The left and bottom edges count as inside, the right and top ones do not, so two areas
    // sharing an edge never both hold the pointer.
    const bool inside = point.x() >= r.x() && point.x() < r.x() + r.width() && point.y() >= r.y() &&
                        point.y() < r.y() + r.height();
    if (inside == area->inside_) continue;
    // Stored before the handler is called, so a nested pointer event does not report the same
    // crossing twice.
    area->inside_ = inside;
    LayerView* owner = area->owner_;
    if (!owner || !(area->options_ & mouseEnteredAndExited)) continue;
    if (inside) {
      owner->mouseEntered(point);
    } else {
      owner->mouseExited(point);
    }
  }
}

void LayerView::pointerLeft() {
  const auto areas = areas_;
  for (const auto& area : areas) {
    if (!area->inside_ || !areaActive(*area, this)) continue;
    area->inside_ = false;
    LayerView* owner = area->owner_;
    // There is no position to report when the pointer leaves the widget, so the owner gets (0, 0).
    if (owner && (area->options_ & mouseEnteredAndExited)) owner->mouseExited(QPointF());
  }
}

void LayerView::mouseMoveEvent(QMouseEvent* event) {
  pointerMoved(toLayerSpace(event->position()));
  QWidget::mouseMoveEvent(event);
}

void LayerView::leaveEvent(QEvent* event) {
  pointerLeft();
  QWidget::leaveEvent(event);
}

bool LayerView::eventFilter(QObject* watched, QEvent* event) {
  // Moves over a child reach this view's areas too: an area may lie over a child.
  if (event->type() == QEvent::MouseMove) {
    auto* child = qobject_cast<QWidget*>(watched);
    // The filter sits on direct children only, so a single mapToParent() is enough to reach this
    // view's coordinates.
    if (child && child->parentWidget() == this) {
      const auto* move = static_cast<QMouseEvent*>(event);
      pointerMoved(toLayerSpace(child->mapToParent(move->position())));
    }
  }
  return QWidget::eventFilter(watched, event);
}

void LayerView::childEvent(QChildEvent* event) {
  QWidget::childEvent(event);
  // ChildAdded can arrive while the child is still being constructed, so nothing beyond its being
  // a widget is relied on.
  if (!event->child()->isWidgetType()) return;
  if (event->type() == QEvent::ChildAdded) {
    event->child()->installEventFilter(this);
  } else if (event->type() == QEvent::ChildRemoved) {
    event->child()->removeEventFilter(this);
  }
}

}  // namespace varovuruz
