/*
 * Builds the paths and layers of a progress ring, with small helpers for timing, colour, fonts and
 * control actions. Arcs become cubic segments in a BezierPath, cgPath() turns that into a painter
 * path, and the layer factories hand the result to a shape layer. Animation helpers work by
 * opening a Transaction, setting its options, running the caller's changes and committing, so the
 * options must come before the changes. Delayed work goes through the main thread object that the
 * caller passes in.
 */
#include "plugin/frame/widgets/ring_layers.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtMath>
#include <chrono>
#include <cmath>
#include <numbers>

namespace varovuruz {

namespace {

QPointF onCircle(const QPointF& center, double radius, double radians) {
  return {center.x() + radius * std::cos(radians), center.y() + radius * std::sin(radians)};
}

// Falls back to 2 when there is no GUI application or no screen, so callers get a scale in either
// case.
double screenScale() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  QScreen* screen = app ? QGuiApplication::primaryScreen() : nullptr;
  return screen ? screen->devicePixelRatio() : 2;
}

}  // namespace

// --- paths ----------------------------------------------------------------------------------

void BezierPath::moveTo(const QPointF& p) { elements_.push_back({ElementType::moveTo, {p}}); }
void BezierPath::lineTo(const QPointF& p) { elements_.push_back({ElementType::lineTo, {p}}); }
// The end point comes first in the arguments but last in the element, which is the order cubicTo()
// takes in cgPath().
void BezierPath::curveTo(const QPointF& end, const QPointF& control1, const QPointF& control2) {
  elements_.push_back({ElementType::curveTo, {control1, control2, end}});
}
void BezierPath::closePath() { elements_.push_back({ElementType::closePath, {}}); }

void BezierPath::appendArc(const QPointF& center, double radius, double startAngle, double endAngle,
                           bool clockwise) {
  // The sweep is given the sign of its direction, then cut to one turn. Counter-clockwise from 350
  // to 10 is -340 and becomes 20; clockwise from 90 to -270 is -360 already and stays a full
  // circle. Equal angles give 0, not a full turn.
  double sweep = endAngle - startAngle;
  if (clockwise) {
    while (sweep > 0) sweep -= 360;
    sweep = std::max(sweep, -360.0);
  } else {
    while (sweep < 0) sweep += 360;
    sweep = std::min(sweep, 360.0);
  }
  const double start = qDegreesToRadians(startAngle);
  const QPointF first = onCircle(center, radius, start);
  if (isEmpty()) {
    moveTo(first);
  } else {
    lineTo(first);
  }
  // Cubic segments of at most a quarter turn each.
  const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / 90 - 1e-9)));
  // The 1e-9 in the count keeps a sweep that is a rounding error over 90 from costing another
  // segment. A sweep of 360 gives 4 steps of 90, and 100 gives 2 of 50.
  const double step = qDegreesToRadians(sweep) / segments;
  // Length of the tangent handles that fit a cubic to an arc of this step, about 0.5523 times the
  // radius for a quarter turn. A clockwise step is negative and makes k negative too, which points
  // the handles the other way without a separate case.
  const double k = 4.0 / 3.0 * std::tan(step / 4) * radius;
  for (int i = 0; i < segments; ++i) {
    const double a0 = start + step * i, a1 = a0 + step;
    const QPointF p0 = onCircle(center, radius, a0), p1 = onCircle(center, radius, a1);
    const QPointF c1 = p0 + QPointF(-std::sin(a0), std::cos(a0)) * k;
    const QPointF c2 = p1 - QPointF(-std::sin(a1), std::cos(a1)) * k;
    curveTo(p1, c1, c2);
  }
}

BezierPath BezierPath::circle(double radius, const QPointF& center, double startAngle,
                              double endAngle) {
  BezierPath path;
  path.appendArc(center, radius, startAngle, endAngle, false);
  return path;
}

BezierPath BezierPath::progressCircle(double radius, const QPointF& center) {
  BezierPath path;
  path.appendArc(center, radius, 90, -270, true);
  return path;
}

BezierPath BezierPath::roundedRect(const QRectF& rect, double cornerRadius) {
  BezierPath path;
  // At most half the shorter side, so opposite corners cannot overlap: a 100 by 20 rectangle asked
  // for 30 gets 10.
  const double r =
      std::clamp(cornerRadius, 0.0, std::min(std::abs(rect.width()), std::abs(rect.height())) / 2);
  const double x0 = rect.x(), y0 = rect.y(), x1 = x0 + rect.width(), y1 = y0 + rect.height();
  path.moveTo({x0 + r, y0});
  path.lineTo({x1 - r, y0});
  // Each arc begins where the line before it ended, so the joining line that appendArc() adds has
  // no length. With a zero radius the line ends are the corners themselves.
  if (r > 0) path.appendArc({x1 - r, y0 + r}, r, 270, 360);
  path.lineTo({x1, y1 - r});
  if (r > 0) path.appendArc({x1 - r, y1 - r}, r, 0, 90);
  path.lineTo({x0 + r, y1});
  if (r > 0) path.appendArc({x0 + r, y1 - r}, r, 90, 180);
  path.lineTo({x0, y0 + r});
  if (r > 0) path.appendArc({x0 + r, y0 + r}, r, 180, 270);
  path.closePath();
  return path;
}

QPainterPath BezierPath::cgPath() const {
  QPainterPath path;
  for (const Element& e : elements_) {
    switch (e.type) {
      case ElementType::moveTo:
        path.moveTo(e.points[0]);
        break;
      case ElementType::lineTo:
        path.lineTo(e.points[0]);
        break;
      case ElementType::curveTo:
        path.cubicTo(e.points[0], e.points[1], e.points[2]);
        break;
      case ElementType::closePath:
        path.closeSubpath();
        break;
    }
  }
  return path;
}

// --- ring layers ----------------------------------------------------------------------------

std::shared_ptr<ProgressCircleShapeLayer> ProgressCircleShapeLayer::make(double radius,
                                                                         const QPointF& center) {
  auto layer = std::make_shared<ProgressCircleShapeLayer>();
  layer->setFillColor(QColor());
  layer->setLineCap(LineCap::round);
  layer->setPath(BezierPath::progressCircle(radius, center).cgPath());
  // Written without animation so that a new layer starts out at 0 with no move towards it.
  withoutImplicitAnimations([&] { layer->setStrokeEnd(0); });
  return layer;
}

void ProgressCircleShapeLayer::resetProgress() {
  Transaction::begin();
  Transaction::setDisableActions(true);
  setStrokeEnd(0);
  Transaction::commit();
  // A move still on its way would otherwise keep the arc on screen until it ends.
  removeAnimation(std::string(keyPathName(LayerProperty::strokeEnd)));
}

std::shared_ptr<IndeterminateProgressCircleShapeLayer> IndeterminateProgressCircleShapeLayer::make(
    double radius, const QPointF& center) {
  auto layer = std::make_shared<IndeterminateProgressCircleShapeLayer>();
  layer->setFillColor(QColor());
  // The arc is drawn around the centre of the bounds and the anchor is set to that same centre, so
  // the position places the arc's centre and a rotation turns about it. The angles run from the
  // bottom to the right side.
  const QRectF b = layer->bounds();
  layer->setPath(
      BezierPath::circle(radius, {b.x() + b.width() / 2, b.y() + b.height() / 2}, 270, 360)
          .cgPath());
  layer->setAnchorPoint({0.5, 0.5});
  layer->setPosition(center);
  return layer;
}

std::shared_ptr<ShapeLayer> circleLayer(double radius, const QPointF& center) {
  auto layer = ShapeLayer::make();
  layer->setPath(BezierPath::circle(radius, center).cgPath());
  return layer;
}

std::shared_ptr<ShapeLayer> shapeLayer(const BezierPath& path) {
  auto layer = ShapeLayer::make();
  layer->setPath(path.cgPath());
  return layer;
}

std::shared_ptr<TextLayer> textLayer(const QString& text, std::optional<double> fontSize,
                                     const QColor& color) {
  auto layer = TextLayer::make();
  layer->setString(text);
  if (fontSize) layer->setFontSize(*fontSize);
  layer->setForegroundColor(color);
  // Having this set at all also makes implicitAnimations() report false for the layer.
  layer->setNullActions(std::set<std::string>{"contents"});
  layer->setContentsScale(screenScale());
  return layer;
}

// --- animation helpers ----------------------------------------------------------------------

void asyncAfter(platform::ui::MainThread& main, Seconds duration, std::function<void()> task) {
  // A negative duration counts as 0, and the cast drops what is finer than the clock's tick.
  main.postAfter(std::chrono::duration_cast<platform::Clock::Duration>(
                     std::chrono::duration<double>(std::max(0.0, duration))),
                 std::move(task));
}

void animateLayers(platform::ui::MainThread& main, Seconds duration, Seconds delay,
                   const TimingFunction& timing, std::function<void()> animations,
                   std::function<void()> completion) {
  // The callables are moved into the task and run later, so whatever they refer to must still
  // exist once the delay is over.
  asyncAfter(
      main, delay,
      [duration, timing, animations = std::move(animations), completion = std::move(completion)] {
        Transaction::begin();
        // Duration, timing and completion are set before animations() runs so that the changes
        // made there fall under them.
        Transaction::setAnimationDuration(duration);
        Transaction::setAnimationTimingFunction(timing);
        if (completion) Transaction::setCompletionBlock(completion);
        if (animations) animations();
        Transaction::commit();
      });
}

void fadeIn(LayerView& view, Seconds duration, Seconds delay, std::function<void()> completion) {
  view.fadeIn(duration, delay, std::move(completion));
}

std::shared_ptr<BasicAnimation> rotateAnimation() {
  auto rotate = std::make_shared<BasicAnimation>(LayerProperty::transform);
  rotate->fromValue = 0.0;
  // Negative is clockwise because y points up. A whole turn at an even pace ends where it began,
  // so the repeats join without a jump.
  rotate->toValue = -2 * std::numbers::pi;
  rotate->duration = 1;
  rotate->repeatCount = std::numeric_limits<double>::infinity();
  rotate->timingFunction = TimingFunction::linear();
  return rotate;
}

void withoutImplicitAnimations(const std::function<void()>& changes) {
  Transaction::begin();
  Transaction::setDisableActions(true);
  if (changes) changes();
  Transaction::commit();
}

// Only the presence of a set counts, not the names in it: even an empty set reads as off.
bool implicitAnimations(const Layer& layer) { return !layer.nullActions().has_value(); }

// Neither direction keeps the layer's former set: switching off replaces it with contents alone,
// and switching on removes it.
void setImplicitAnimations(Layer& layer, bool on) {
  if (on) {
    layer.setNullActions(std::nullopt);
  } else {
    layer.setNullActions(std::set<std::string>{"contents"});
  }
}

void setAutomaticContentsScale(Layer& layer) { layer.setContentsScale(screenScale()); }

// --- colours, fonts, windows ----------------------------------------------------------------

Hsba hsba(const QColor& color) {
  const QColor hsv = color.toHsv();
  float h = 0, s = 0, v = 0, a = 0;
  hsv.getHsvF(&h, &s, &v, &a);
  // Greys have no hue and report -1, which becomes 0 so that adjusting() can multiply it.
  return {h < 0 ? 0.0 : h, s, v, a};
}

QColor adjusting(const QColor& color, double hue, double saturation, double brightness,
                 double alpha) {
  const Hsba c = hsba(color);
  // fromHsvF() accepts 0 to 1, so each product is clamped: a saturation of 0.8 with an argument of
  // 1 gives 1.6 and ends at 1. Hue is clamped as well, not wrapped around.
  auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  return QColor::fromHsvF(unit(c.hue * (1 + hue)), unit(c.saturation * (1 + saturation)),
                          unit(c.brightness * (1 + brightness)), unit(c.alpha * (1 + alpha)));
}

const QFont& helveticaNeueLight() {
  // Built on the first call and kept, so that call has to come after the GUI application exists,
  // which QFont needs.
  static const QFont font = [] {
    QFont f(QStringLiteral("Helvetica Neue"));
    f.setWeight(QFont::Light);
    return f;
  }();
  return font;
}

bool isShowingModalOrSheet(const QWidget* window) {
  // A modal widget anywhere in the application is enough, even when no window is given.
  if (QApplication::activeModalWidget()) return true;
  if (!window) return false;
  // Starts from the top-level window, so any widget inside it may be passed. Only direct children
  // count, and a hidden sheet does not.
  for (const QObject* child : window->window()->children()) {
    const auto* w = qobject_cast<const QWidget*>(child);
    if (w && w->isWindow() && w->isVisible() && w->windowModality() == Qt::WindowModal) {
      return true;
    }
  }
  return false;
}

// --- controls -------------------------------------------------------------------------------

bool Control::sendAction() {
  // The QPointer reads null once the target is destroyed, so a control that outlives its target
  // returns false here instead of calling into it.
  QObject* target = target_;
  if (!target || !action_) return false;
  action_(target, *this);
  return true;
}

void Control::setOnAction(std::function<void(Control&)> closure) {
  onAction_ = std::move(closure);
  // Captures nothing and finds the control through the target it is given. The cast crosses from
  // QObject to Control, so it succeeds only for a class that derives from both; with another kind
  // of target the action does nothing.
  setAction([](QObject* target, Control& sender) {
    if (auto* control = dynamic_cast<Control*>(target)) control->callClosure(sender);
  });
  setTarget(controlObject());
}

void Control::callClosure(Control& sender) {
  if (onAction_) onAction_(sender);
}

}  // namespace varovuruz
