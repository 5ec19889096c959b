#pragma once

// A small layer model the plug-in's widgets draw with: layers with geometry, colours, border,
// shadow and rotation; shape and text layers; animations under keys whose values are computed
// from a clock at drawing time; transactions; implicit animation of the stroke end and opacity.
// Geometry is y-up (a layer's origin is its lower-left corner); the host flips once when it draws.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/clock.h"

class QPainter;

namespace varovuruz {

using TimePoint = platform::Clock::TimePoint;
using Seconds = double;

// The layer properties that can be animated, named as their key paths. `transform` is the
// layer's rotation about z, in radians.
enum class LayerProperty {
  backgroundColor,
  borderColor,
  shadowColor,
  strokeColor,
  fillColor,
  foregroundColor,
  opacity,
  strokeEnd,
  lineWidth,
  borderWidth,
  cornerRadius,
  shadowRadius,
  shadowOpacity,
  transform,
};

// The key path's name, for example "strokeColor".
std::string_view keyPathName(LayerProperty property);
bool isColorProperty(LayerProperty property);

// A number, or a colour (an invalid QColor stands for no colour).
using LayerValue = std::variant<double, QColor>;

// A cubic timing curve from (0, 0) to (1, 1).
class TimingFunction {
 public:
  TimingFunction(double x1, double y1, double x2, double y2);
  double operator()(double t) const;
  bool operator==(const TimingFunction&) const = default;

  // The named curves, each made once on first use.
  static const TimingFunction& defaultCurve();
  static const TimingFunction& linear();
  static const TimingFunction& easeIn();
  static const TimingFunction& easeOut();
  static const TimingFunction& easeInOut();

 private:
  double x1_, y1_, x2_, y2_;
};

// Turns the end of an animation into a call.
class AnimationDelegate {
 public:
  std::function<void(bool finished)> didStopHandler;
  void animationDidStop(bool finished) {
    if (didStopHandler) didStopHandler(finished);
  }
};

enum class FillMode { removed, forwards };

class Animation {
 public:
  explicit Animation(LayerProperty keyPath) : keyPath(keyPath) {}
  virtual ~Animation() = default;

  LayerProperty keyPath;
  Seconds duration = 0.25;
  FillMode fillMode = FillMode::removed;
  bool isRemovedOnCompletion = true;
  // 0 runs once; infinity runs for ever.
  double repeatCount = 0;
  std::shared_ptr<AnimationDelegate> delegate;

  // The value at `progress` (0…1, linear time) of one run, given the layer's model value.
  virtual LayerValue valueAt(double progress, const LayerValue& model) const = 0;
  // How long the animation runs; infinity when it repeats for ever.
  Seconds activeDuration() const;
};

class BasicAnimation final : public Animation {
 public:
  using Animation::Animation;
  std::optional<LayerValue> fromValue;           // none: the model value
  std::optional<LayerValue> toValue;             // none: the model value
  std::optional<TimingFunction> timingFunction;  // none: linear
  LayerValue valueAt(double progress, const LayerValue& model) const override;
};

class KeyframeAnimation final : public Animation {
 public:
  using Animation::Animation;
  std::vector<LayerValue> values;
  std::vector<double> keyTimes;                 // empty: evenly spaced
  std::vector<TimingFunction> timingFunctions;  // one per segment; empty: linear
  LayerValue valueAt(double progress, const LayerValue& model) const override;
};

// What a layer tree needs from the view that shows it: the time, and a word when animations are
// added so that the view can start drawing frames.
class LayerHost {
 public:
  virtual ~LayerHost() = default;
  virtual TimePoint now() const = 0;
  virtual void animationsChanged() = 0;
};

// A host that only reads a clock: for layer trees that no view shows (drawing into an image).
class ClockLayerHost final : public LayerHost {
 public:
  explicit ClockLayerHost(const platform::Clock& clock) : clock_(clock) {}
  TimePoint now() const override { return clock_.now(); }
  void animationsChanged() override {}

 private:
  const platform::Clock& clock_;
};

// Groups property changes: the duration and timing of their implicit animations, whether they
// animate at all, and a block run when every animation added inside has stopped. Main thread only.
class Transaction {
 public:
  static void begin();
  static void commit();
  static void setAnimationDuration(Seconds duration);
  static Seconds animationDuration();
  static void setAnimationTimingFunction(std::optional<TimingFunction> function);
  static std::optional<TimingFunction> animationTimingFunction();
  static void setDisableActions(bool disabled);
  static bool disableActions();
  static void setCompletionBlock(std::function<void()> block);
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer();
  static std::shared_ptr<Layer> make() { return std::make_shared<Layer>(); }

  // Geometry, in the superlayer's y-up space.
  QRectF bounds() const { return bounds_; }
  void setBounds(const QRectF& bounds) { bounds_ = bounds; }
  QPointF position() const { return position_; }
  void setPosition(const QPointF& position) { position_ = position; }
  QPointF anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(const QPointF& anchor) { anchorPoint_ = anchor; }
  QRectF frame() const;
  void setFrame(const QRectF& frame);

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks) { masksToBounds_ = masks; }
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double scale) { contentsScale_ = scale; }
  QPointF shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(const QPointF& offset) { shadowOffset_ = offset; }

  // Animatable properties. Writes go through setValue, so opacity and the stroke end animate
  // implicitly as the current transaction says.
  double opacity() const { return opacity_; }
  void setOpacity(double v) { setValue(LayerProperty::opacity, v); }
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& c) { setValue(LayerProperty::backgroundColor, c); }
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& c) { setValue(LayerProperty::borderColor, c); }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double v) { setValue(LayerProperty::borderWidth, v); }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double v) { setValue(LayerProperty::cornerRadius, v); }
  QColor shadowColor() const { return shadowColor_; }
  void setShadowColor(const QColor& c) { setValue(LayerProperty::shadowColor, c); }
  double shadowRadius() const { return shadowRadius_; }
  void setShadowRadius(double v) { setValue(LayerProperty::shadowRadius, v); }
  double shadowOpacity() const { return shadowOpacity_; }
  void setShadowOpacity(double v) { setValue(LayerProperty::shadowOpacity, v); }
  double rotation() const { return rotation_; }
  void setRotation(double radians) { setValue(LayerProperty::transform, radians); }

  // Model values by key path; false/invalid for a property this kind of layer lacks.
  bool hasProperty(LayerProperty property) const;
  LayerValue value(LayerProperty property) const;
  void setValue(LayerProperty property, const LayerValue& value);

  // What is on screen at `now`: the model value as the running animations change it.
  LayerValue presentationValue(LayerProperty property, TimePoint now) const;
  double presentationNumber(LayerProperty property, TimePoint now) const;
  QColor presentationColor(LayerProperty property, TimePoint now) const;

  // Implicit actions: none installed (nullopt) means every implicit animation runs; otherwise the
  // listed keys (key-path names, or "contents") have a null action.
  const std::optional<std::set<std::string>>& nullActions() const { return nullActions_; }
  void setNullActions(std::optional<std::set<std::string>> keys) { nullActions_ = std::move(keys); }
  // A view's own layer never animates implicitly.
  void setViewBacking(bool backing) { viewBacking_ = backing; }

  // The tree.
  void addSublayer(std::shared_ptr<Layer> layer);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  Layer* superlayer() const { return superlayer_; }
  // The host of the root of this tree, if any.
  LayerHost* host() const;
  void setHost(LayerHost* host) { host_ = host; }

  // Animations under keys. Adding under a key that is in use replaces the earlier animation,
  // whose delegate hears at once that it stopped unfinished. The layer keeps its own copy of the
  // start time; the animation object itself may be added again later.
  void addAnimation(std::shared_ptr<const Animation> animation, const std::string& key);
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  std::shared_ptr<const Animation> animation(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  // When the animation under `key` began, if it has.
  std::optional<TimePoint> animationBegin(const std::string& key) const;

  // Ends the animations of this layer and its sublayers that are over at `now`: their delegates
  // hear that they finished and those removed on completion go. Returns true while an animation
  // of the tree still changes what is drawn (an endless one under a hidden layer does not);
  // `nextEnd` (when given) gets the earliest end among the finite ones.
  bool settleAnimations(TimePoint now, std::optional<TimePoint>* nextEnd = nullptr,
                        bool underHidden = false);

  // Draws this layer and its sublayers as they are at `now`, in the painter's current y-up space
  // (the superlayer's coordinates).
  void render(QPainter& painter, TimePoint now) const;

 protected:
  virtual bool readProperty(LayerProperty property, LayerValue& out) const;
  virtual bool writeProperty(LayerProperty property, const LayerValue& value);
  // Draws this layer's own content in its local space (bounds origin at its lower-left corner).
  virtual void drawContent(QPainter& painter, TimePoint now) const;
  const LayerValue* animatedOverride(LayerProperty property, TimePoint now,
                                     LayerValue& storage) const;

 private:
  struct Running;
  bool implicitlyAnimates(LayerProperty property) const;
  void stamp(Running& running) const;
  std::optional<TimePoint> timeOrigin() const;

  QRectF bounds_;
  QPointF position_;
  QPointF anchorPoint_{0.5, 0.5};
  bool hidden_ = false;
  bool masksToBounds_ = false;
  double contentsScale_ = 1;
  QPointF shadowOffset_{0, -3};
  double opacity_ = 1;
  QColor backgroundColor_;
  QColor borderColor_{Qt::black};
  double borderWidth_ = 0;
  double cornerRadius_ = 0;
  QColor shadowColor_{Qt::black};
  double shadowRadius_ = 3;
  double shadowOpacity_ = 0;
  double rotation_ = 0;
  std::optional<std::set<std::string>> nullActions_;
  bool viewBacking_ = false;

  std::vector<std::shared_ptr<Layer>> sublayers_;
  Layer* superlayer_ = nullptr;
  LayerHost* host_ = nullptr;
  std::vector<std::shared_ptr<Running>> animations_;
};

class ShapeLayer : public Layer {
 public:
  static std::shared_ptr<ShapeLayer> make() { return std::make_shared<ShapeLayer>(); }

  const QPainterPath& path() const { return path_; }
  void setPath(const QPainterPath& path) { path_ = path; }
  QColor strokeColor() const { return strokeColor_; }
  void setStrokeColor(const QColor& c) { setValue(LayerProperty::strokeColor, c); }
  QColor fillColor() const { return fillColor_; }
  void setFillColor(const QColor& c) { setValue(LayerProperty::fillColor, c); }
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double v) { setValue(LayerProperty::lineWidth, v); }
  double strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(double v) { setValue(LayerProperty::strokeEnd, v); }
  LineCap lineCap() const { return lineCap_; }
  void setLineCap(LineCap cap) { lineCap_ = cap; }
  LineJoin lineJoin() const { return lineJoin_; }
  void setLineJoin(LineJoin join) { lineJoin_ = join; }
  FillMode fillMode() const { return fillMode_; }
  void setFillMode(FillMode mode) { fillMode_ = mode; }

 protected:
  bool readProperty(LayerProperty property, LayerValue& out) const override;
  bool writeProperty(LayerProperty property, const LayerValue& value) override;
  void drawContent(QPainter& painter, TimePoint now) const override;

 private:
  QPainterPath path_;
  QColor strokeColor_;
  QColor fillColor_{Qt::black};
  double lineWidth_ = 1;
  double strokeEnd_ = 1;
  LineCap lineCap_ = LineCap::butt;
  LineJoin lineJoin_ = LineJoin::miter;
  FillMode fillMode_ = FillMode::removed;
};

// A face and a size in pixels (the size a point has on a 1× screen).
struct Font {
  QFont face;
  double size = 12;
  // The face at `size` pixels.
  QFont sized() const;
  // The platform's default face.
  static Font system(double size) { return {QFont(), size}; }
};

enum class TextAlignment { natural, left, right, center };

class TextLayer : public Layer {
 public:
  static std::shared_ptr<TextLayer> make() { return std::make_shared<TextLayer>(); }

  const QString& string() const { return string_; }
  void setString(const QString& text) { string_ = text; }
  // The face; its size is fontSize(), in pixels.
  const QFont& font() const { return font_; }
  void setFont(const QFont& font) { font_ = font; }
  double fontSize() const { return fontSize_; }
  void setFontSize(double size) { fontSize_ = size; }
  QColor foregroundColor() const { return foregroundColor_; }
  void setForegroundColor(const QColor& c) { setValue(LayerProperty::foregroundColor, c); }
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment alignment) { alignment_ = alignment; }
  // The face at fontSize() pixels.
  QFont sizedFont() const;
  // Width of the text and height of one line in the layer's font.
  QSizeF preferredFrameSize() const;

 protected:
  bool readProperty(LayerProperty property, LayerValue& out) const override;
  bool writeProperty(LayerProperty property, const LayerValue& value) override;
  void drawContent(QPainter& painter, TimePoint now) const override;

 private:
  QString string_;
  QFont font_;
  double fontSize_ = 36;
  QColor foregroundColor_{Qt::white};
  TextAlignment alignment_ = TextAlignment::natural;
};

// Strokes the first `fraction` (0…1) of `path`'s length with `pen`.
void strokePartialPath(QPainter& painter, const QPainterPath& path, double fraction,
                       const class QPen& pen);

}  // namespace varovuruz
