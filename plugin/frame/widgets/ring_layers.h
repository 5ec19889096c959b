#pragma once

// The shape layers of the progress ring and the drawing, animation, colour and control helpers the
// ring and its check mark are built from. Angles of paths are in degrees, rotation in radians;
// coordinates are y-up.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/main_thread.h"
#include "plugin/frame/widgets/layer_view.h"
#include "plugin/frame/widgets/layers.h"

class QWidget;

namespace varovuruz {

// A path of moves, lines, cubic curves and closes, with arcs appended as cubic segments.
class BezierPath {
 public:
  enum class ElementType { moveTo, lineTo, curveTo, closePath };
  // For a curve: the two control points, then the end point.
  struct Element {
    ElementType type;
    std::array<QPointF, 3> points;
  };

  void moveTo(const QPointF& p);
  void lineTo(const QPointF& p);
  void curveTo(const QPointF& end, const QPointF& control1, const QPointF& control2);
  void closePath();
  // An arc around `center` from `startAngle` to `endAngle`, counter-clockwise unless `clockwise`;
  // joined to the path by a line, or starting it with a move when the path is empty.
  void appendArc(const QPointF& center, double radius, double startAngle, double endAngle,
                 bool clockwise = false);

  bool isEmpty() const { return elements_.empty(); }
  size_t elementCount() const { return elements_.size(); }
  const Element& element(size_t i) const { return elements_.at(i); }

  // A full circle (by default) run counter-clockwise from `startAngle` to `endAngle`.
  static BezierPath circle(double radius, const QPointF& center, double startAngle = 0,
                           double endAngle = 360);
  // A full circle that starts at the top and runs clockwise.
  static BezierPath progressCircle(double radius, const QPointF& center);
  static BezierPath roundedRect(const QRectF& rect, double cornerRadius);

  // The same path as a painter path, element by element.
  QPainterPath cgPath() const;

 private:
  std::vector<Element> elements_;
};

// The arc that grows with the progress; the progress is the stroke end.
class ProgressCircleShapeLayer final : public ShapeLayer {
 public:
  static std::shared_ptr<ProgressCircleShapeLayer> make(double radius, const QPointF& center);
  double progress() const { return strokeEnd(); }
  // A plain write: the layer's implicit animation applies.
  void setProgress(double progress) { setStrokeEnd(progress); }
  // The arc vanishes at once.
  void resetProgress();
};

// A quarter arc around the layer's position that spins while the progress is unknown.
class IndeterminateProgressCircleShapeLayer final : public ShapeLayer {
 public:
  static std::shared_ptr<IndeterminateProgressCircleShapeLayer> make(double radius,
                                                                     const QPointF& center);
};

// A shape layer whose path is a full circle.
std::shared_ptr<ShapeLayer> circleLayer(double radius, const QPointF& center);
// A shape layer with the given path.
std::shared_ptr<ShapeLayer> shapeLayer(const BezierPath& path);
// A text layer whose text changes show at once; the font size only when given; no colour when
// `color` is invalid.
std::shared_ptr<TextLayer> textLayer(const QString& text, std::optional<double> fontSize,
                                     const QColor& color);

// Runs `task` on the main thread after `duration` seconds.
void asyncAfter(platform::ui::MainThread& main, Seconds duration, std::function<void()> task);
// After `delay`, runs `animations` inside a transaction of `duration` and `timing`, with
// `completion` as its completion block.
void animateLayers(platform::ui::MainThread& main, Seconds duration, Seconds delay,
                   const TimingFunction& timing, std::function<void()> animations,
                   std::function<void()> completion = {});
// Hides `view` at once, then after `delay` shows it fading in over `duration`.
void fadeIn(LayerView& view, Seconds duration = 1, Seconds delay = 0,
            std::function<void()> completion = {});
// One clockwise turn per second, for ever.
std::shared_ptr<BasicAnimation> rotateAnimation();
void withoutImplicitAnimations(const std::function<void()>& changes);
bool implicitAnimations(const Layer& layer);
void setImplicitAnimations(Layer& layer, bool on);
void setAutomaticContentsScale(Layer& layer);

// The platform's accent colour.
inline const QColor kControlAccentColor{0x00, 0x7a, 0xff};

struct Hsba {
  double hue, saturation, brightness, alpha;
};
Hsba hsba(const QColor& color);
// Each component multiplied by (1 + its argument): −0.4 keeps 60 %.
QColor adjusting(const QColor& color, double hue = 0, double saturation = 0, double brightness = 0,
                 double alpha = 0);

// The ring label's face, made once; the platform's default face stands in when it is missing.
const QFont& helveticaNeueLight();

// True when the application shows a modal window or `window` has a sheet attached.
bool isShowingModalOrSheet(const QWidget* window);

// Target and action of a control, and a closure as its action.
class Control {
 public:
  using Action = std::function<void(QObject* target, Control& sender)>;
  virtual ~Control() = default;

  void setTarget(QObject* target) { target_ = target; }
  QObject* target() const { return target_; }
  void setAction(Action action) { action_ = std::move(action); }
  const Action& action() const { return action_; }
  // Performs the action on the target when there is one; the responder chain is not searched.
  bool sendAction();

  // Stores `closure` (none removes it) and points the action at callClosure with the control as
  // its own target, also when the closure is none.
  void setOnAction(std::function<void(Control&)> closure);
  const std::function<void(Control&)>& onAction() const { return onAction_; }
  void callClosure(Control& sender);

 protected:
  virtual QObject* controlObject() = 0;

 private:
  QPointer<QObject> target_;
  Action action_;
  std::function<void(Control&)> onAction_;
};

}  // namespace varovuruz
