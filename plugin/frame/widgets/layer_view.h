#pragma once

// The widget that shows a layer tree: its own layer covers its bounds (y-up), "needs display"
// runs the view's layer-update step at the start of the next paint, and a frame driver on the
// main thread repaints about 60 times a second while a shown view has running animations.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/main_thread.h"
#include "plugin/frame/widgets/layers.h"

namespace varovuruz {

class LayerView;

enum TrackingOption : unsigned {
  mouseEnteredAndExited = 1u << 0,
  activeInActiveApp = 1u << 1,
};
using TrackingOptions = unsigned;

// A fixed rectangle of a view (y-up, in the view's space) whose owner hears when the pointer
// enters and leaves it.
class TrackingRegion {
 public:
  TrackingRegion(const QRectF& rect, TrackingOptions options, LayerView* owner)
      : rect_(rect), options_(options), owner_(owner) {}
  QRectF rect() const { return rect_; }
  TrackingOptions options() const { return options_; }
  LayerView* owner() const { return owner_; }

 private:
  friend class LayerView;
  QRectF rect_;
  TrackingOptions options_;
  QPointer<LayerView> owner_;
  bool inside_ = false;
};

class LayerView : public QWidget, public LayerHost {
  Q_OBJECT
 public:
  explicit LayerView(platform::ui::MainThread& main, QWidget* parent = nullptr);
  ~LayerView() override;

  Layer& layer() { return *layer_; }
  const std::shared_ptr<Layer>& layerPtr() { return layer_; }
  const Layer& layer() const { return *layer_; }
  platform::ui::MainThread& mainThread() const { return main_; }
  TimePoint now() const override { return main_.now(); }
  void animationsChanged() override;

  // Asks for the layer-update step before the next paint.
  void setNeedsDisplay();
  bool needsDisplay() const { return needsDisplay_; }
  // Runs the layer-update step now when it is due.
  void displayIfNeeded();
  // Asks for the layout step before the next paint.
  void setNeedsLayout();
  void layoutIfNeeded();

  // (0, 0, width, height): the view's own y-up space.
  QRectF bounds() const { return QRectF(0, 0, width(), height()); }
  // This view's frame in its parent's y-up space.
  void setFrame(const QRectF& frame);
  QRectF frame() const;
  // Converts between this view's y-up space and Qt's widget coordinates.
  QPointF toLayerSpace(const QPointF& widgetPoint) const;
  QRectF toWidgetRect(const QRectF& layerRect) const;

  // The view's alpha; what is drawn is alpha × the opacity of a running fade.
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);
  double shownOpacity() const;
  // Hides the view at once, then after `delay` shows it fading in over `duration`.
  void fadeIn(Seconds duration = 1, Seconds delay = 0, std::function<void()> completion = {});

  // Whether the frame driver runs (the view is shown and something animates).
  bool isDrawingFrames() const { return frameTimer_ != 0; }

  // Tracking areas: the view reports the pointer crossing each area's rectangle to its owner.
  void addTrackingArea(std::shared_ptr<TrackingRegion> area);
  void removeTrackingArea(const std::shared_ptr<TrackingRegion>& area);
  const std::vector<std::shared_ptr<TrackingRegion>>& trackingAreas() const { return areas_; }
  // Called when the view is shown or resized; views re-install their areas here.
  virtual void updateTrackingAreas() {}
  // The pointer entered or left an area this view owns (point in the view's y-up space).
  virtual void mouseEntered(const QPointF& point);
  virtual void mouseExited(const QPointF& point);

  // Draws the view's layer tree as it is at the main thread's current time.
  void renderLayers(QPainter& painter);

 protected:
  // The layer-update step; runs when the view needs display, before painting.
  virtual void updateLayer() {}
  // The layout step; runs when the view needs layout, before painting.
  virtual void layout() {}

  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  void scheduleFrames();
  void stopFrames();
  void drawFrame();
  void pointerMoved(const QPointF& layerPoint);
  void pointerLeft();
  void applyOpacity();

  platform::ui::MainThread& main_;
  std::shared_ptr<Layer> layer_;
  bool needsDisplay_ = false;
  bool needsLayout_ = false;
  platform::ui::MainThread::TimerId frameTimer_ = 0;
  platform::ui::MainThread::TimerId settleTimer_ = 0;
  std::optional<TimePoint> settleAt_;
  double alpha_ = 1;
  struct Fade {
    TimePoint start;
    Seconds duration;
    std::function<void()> completion;
  };
  std::optional<Fade> fade_;
  double fadeOpacity_ = 1;
  platform::ui::MainThread::TimerId fadeTimer_ = 0;
  std::vector<std::shared_ptr<TrackingRegion>> areas_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varovuruz
