/*
 * Keeps a tree of drawable layers whose stored (model) values can be overlaid by timed animations.
 * Setting a value writes the model at once and, for a few properties, adds an implicit animation
 * that starts from what is on screen. Drawing asks for presentation values, which are computed
 * from the running animations and the time passed in, so rendering changes no state.
 * settleAnimations() is the step that ends animations, tells delegates and finishes transactions,
 * and the host has to call it regularly. Open transactions sit on a stack for each thread and
 * supply duration, timing and a shared completion count to animations added meanwhile.
 */
#include "plugin/frame/widgets/layers.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <limits>

namespace varovuruz {

namespace {

constexpr Seconds kDefaultImplicitDuration = 0.25;

double seconds(platform::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// An unset colour takes part in blending as transparent black.
QColor solid(const QColor& c) { return c.isValid() ? c : QColor(0, 0, 0, 0); }

// Numbers blend linearly: 10 to 20 at 0.25 gives 12.5. When the two values are of different kinds
// there is nothing to blend, and the result is the target whatever t is.
LayerValue interpolate(const LayerValue& from, const LayerValue& to, double t) {
  if (std::holds_alternative<double>(from) && std::holds_alternative<double>(to)) {
    const double a = std::get<double>(from), b = std::get<double>(to);
    return a + (b - a) * t;
  }
  if (std::holds_alternative<QColor>(from) && std::holds_alternative<QColor>(to)) {
    const QColor a = solid(std::get<QColor>(from)), b = solid(std::get<QColor>(to));
    // Returns the target itself, so an unset target colour ends as unset and not as transparent
    // black.
    if (t >= 1) return std::get<QColor>(to);
    QColor c;
    c.setRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
              static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
              static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
              static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
    return c;
  }
  return to;
}

// The completion block of a transaction waits for every animation added inside it.
struct CompletionGroup {
  int pending = 0;
  bool committed = false;
  std::function<void()> block;
  void finishOne() {
    if (--pending == 0 && committed) fire();
  }
  void fire() {
    // The block is taken out before it runs, so it runs once even if it leads back here.
    auto run = std::move(block);
    block = nullptr;
    if (run) run();
  }
};

struct TransactionFrame {
  Seconds duration = kDefaultImplicitDuration;
  std::optional<TimingFunction> timing;
  bool disableActions = false;
  // Stays null until an animation is added or a block is set, so a transaction with neither costs
  // nothing at commit.
  std::shared_ptr<CompletionGroup> group;
};

std::vector<TransactionFrame>& frames() {
  // Being thread-local, a transaction opened on one thread has no effect on layers changed from
  // another.
  thread_local std::vector<TransactionFrame> stack;
  return stack;
}

}  // namespace

// These names also serve as the keys of implicit animations and are looked up among a layer's null
// actions, so changing one changes both behaviours.
std::string_view keyPathName(LayerProperty property) {
  switch (property) {
    case LayerProperty::backgroundColor:
      return "backgroundColor";
    case LayerProperty::borderColor:
      return "borderColor";
    case LayerProperty::shadowColor:
      return "shadowColor";
    case LayerProperty::strokeColor:
      return "strokeColor";
    case LayerProperty::fillColor:
      return "fillColor";
    case LayerProperty::foregroundColor:
      return "foregroundColor";
    case LayerProperty::opacity:
      return "opacity";
    case LayerProperty::strokeEnd:
      return "strokeEnd";
    case LayerProperty::lineWidth:
      return "lineWidth";
    case LayerProperty::borderWidth:
      return "borderWidth";
    case LayerProperty::cornerRadius:
      return "cornerRadius";
    case LayerProperty::shadowRadius:
      return "shadowRadius";
    case LayerProperty::shadowOpacity:
      return "shadowOpacity";
    case LayerProperty::transform:
      return "transform";
  }
  return "";
}

bool isColorProperty(LayerProperty property) {
  switch (property) {
    case LayerProperty::backgroundColor:
    case LayerProperty::borderColor:
    case LayerProperty::shadowColor:
    case LayerProperty::strokeColor:
    case LayerProperty::fillColor:
    case LayerProperty::foregroundColor:
      return true;
    default:
      return false;
  }
}

// --- timing ---------------------------------------------------------------------------------

TimingFunction::TimingFunction(double x1, double y1, double x2, double y2)
    : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

// Maps time to progress along a cubic curve from (0, 0) to (1, 1) with two control points. For
// easeInOut at t = 0.5 the first guess s = 0.5 gives x = 0.1575 + 0.2175 + 0.125 = 0.5, so the
// search stops and y(0.5) = 0.5 is returned.
double TimingFunction::operator()(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  auto bezier = [](double p1, double p2, double s) {
    const double u = 1 - s;
    // The start point is 0, so its term drops out, and the end point is 1, which leaves s * s * s.
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  // Find s with x(s) = t by bisection (x is monotonic for control x in 0…1), then read y(s).
  double lo = 0, hi = 1, s = t;
  // Forty halvings narrow the range to about 1e-12, so the loop is bounded even if the tolerance
  // below is not met.
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    const double x = bezier(x1_, x2_, s);
    if (std::abs(x - t) < 1e-9) break;
    (x < t ? lo : hi) = s;
  }
  return bezier(y1_, y2_, s);
}

// Used for implicit animations without a transaction timing function and for view fades. It starts
// fast and slows down: halfway through the time it is already at about 0.8.
const TimingFunction& TimingFunction::defaultCurve() {
  static const TimingFunction f(0.25, 0.1, 0.25, 1);
  return f;
}
const TimingFunction& TimingFunction::linear() {
  // With x and y controls equal, x(s) and y(s) are the same curve, so the result is t itself up to
  // the search tolerance.
  static const TimingFunction f(0, 0, 1, 1);
  return f;
}
const TimingFunction& TimingFunction::easeIn() {
  static const TimingFunction f(0.42, 0, 1, 1);
  return f;
}
const TimingFunction& TimingFunction::easeOut() {
  static const TimingFunction f(0, 0, 0.58, 1);
  return f;
}
const TimingFunction& TimingFunction::easeInOut() {
  static const TimingFunction f(0.42, 0, 0.58, 1);
  return f;
}

// --- animations -----------------------------------------------------------------------------

Seconds Animation::activeDuration() const {
  // Checked before the repeat count, so an endless repeat of an empty animation is over at once.
  // It also means that an animation with time left has a positive duration, which
  // animatedOverride() relies on when it divides.
  if (duration <= 0) return 0;
  if (std::isinf(repeatCount)) return std::numeric_limits<double>::infinity();
  // A repeat count of zero or less means one run; a duration of 0.5 repeated 3 times lasts 1.5
  // seconds.
  return duration * (repeatCount > 0 ? repeatCount : 1);
}

LayerValue BasicAnimation::valueAt(double progress, const LayerValue& model) const {
  const double t = timingFunction ? (*timingFunction)(progress) : progress;
  // A missing end is filled with the model value, so an animation with only a toValue runs from
  // the model to that value.
  return interpolate(fromValue.value_or(model), toValue.value_or(model), t);
}

// Finds the segment that holds the progress and blends its two values. With values 0, 10, 20 and
// no key times, progress 0.75 falls in the second segment (0.5 to 1), is halfway through it and
// gives 15.
LayerValue KeyframeAnimation::valueAt(double progress, const LayerValue& model) const {
  if (values.empty()) return model;
  if (values.size() == 1) return values.front();
  const size_t segments = values.size() - 1;
  auto timeOf = [&](size_t i) {
    // Key times are used only when there is one for each value; otherwise the values are spread
    // evenly.
    return keyTimes.size() == values.size() ? keyTimes[i] : static_cast<double>(i) / segments;
  };
  // The search stops at the last segment, so values[i + 1] stays in range even at progress 1.
  size_t i = 0;
  while (i + 1 < segments && progress >= timeOf(i + 1)) ++i;
  const double start = timeOf(i), end = timeOf(i + 1);
  // A segment of no length jumps to its end value instead of dividing by zero.
  double local = end > start ? (progress - start) / (end - start) : 1;
  // Progress before the first key time holds the first value.
  local = std::clamp(local, 0.0, 1.0);
  // Each segment has its own curve; segments beyond the end of the list run linearly.
  if (i < timingFunctions.size()) local = timingFunctions[i](local);
  return interpolate(values[i], values[i + 1], local);
}

// --- transactions ---------------------------------------------------------------------------

void Transaction::begin() { frames().push_back(TransactionFrame{}); }

void Transaction::commit() {
  if (frames().empty()) return;
  std::shared_ptr<CompletionGroup> group = frames().back().group;
  // The transaction is closed before its block can run, so animations added by the block do not
  // join the group that has just finished.
  frames().pop_back();
  if (!group) return;
  group->committed = true;
  // With nothing pending, the block runs right here, inside commit().
  if (group->pending == 0) group->fire();
}

void Transaction::setAnimationDuration(Seconds duration) {
  // Like the other setters here, this changes the innermost transaction and does nothing when none
  // is open.
  if (!frames().empty()) frames().back().duration = duration;
}
Seconds Transaction::animationDuration() {
  return frames().empty() ? kDefaultImplicitDuration : frames().back().duration;
}
void Transaction::setAnimationTimingFunction(std::optional<TimingFunction> function) {
  if (!frames().empty()) frames().back().timing = std::move(function);
}
std::optional<TimingFunction> Transaction::animationTimingFunction() {
  return frames().empty() ? std::nullopt : frames().back().timing;
}
void Transaction::setDisableActions(bool disabled) {
  if (!frames().empty()) frames().back().disableActions = disabled;
}
bool Transaction::disableActions() {
  // One disabling transaction anywhere on the stack is enough; an inner one cannot turn actions
  // back on.
  for (const TransactionFrame& f : frames()) {
    if (f.disableActions) return true;
  }
  return false;
}
void Transaction::setCompletionBlock(std::function<void()> block) {
  if (frames().empty()) return;
  auto& group = frames().back().group;
  // The group may exist already because animations were added first; they are then waited for too.
  if (!group) group = std::make_shared<CompletionGroup>();
  group->block = std::move(block);
}

// --- layers ---------------------------------------------------------------------------------

struct Layer::Running {
  std::string key;
  std::shared_ptr<const Animation> animation;
  // Empty while the layer has no host to give the time. stamp() or settleAnimations() fills it in
  // later.
  std::optional<TimePoint> begin;
  // Marks an animation whose end has been told but which may still be in the list, because it is
  // not removed on completion.
  bool stopped = false;
  std::shared_ptr<CompletionGroup> group;

  // Tells the delegate and the transaction; once only.
  void stop(bool finished) {
    // Set before the delegate runs: callers check it, so a delegate that removes this animation
    // does not trigger a second stop.
    stopped = true;
    if (animation->delegate) animation->delegate->animationDidStop(finished);
    // Moving the group out leaves the member null, so this animation is counted off once. The
    // delegate hears before the completion block can run.
    if (auto g = std::move(group)) g->finishOne();
  }
};

Layer::~Layer() {
  // Sublayers are shared and may live on, so their raw pointer to this layer must not stay behind.
  for (auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

// Derived from position, anchor and size: position (50, 50), anchor (0.5, 0.5) and size 20 × 10
// give the origin (40, 45). Rotation is not taken into account.
QRectF Layer::frame() const {
  return {position_.x() - anchorPoint_.x() * bounds_.width(),
          position_.y() - anchorPoint_.y() * bounds_.height(), bounds_.width(), bounds_.height()};
}

void Layer::setFrame(const QRectF& frame) {
  // Only the size changes; the origin of the bounds is left alone. The position is then set so
  // that frame() gives this rectangle back.
  bounds_.setSize(frame.size());
  position_ = {frame.x() + anchorPoint_.x() * frame.width(),
               frame.y() + anchorPoint_.y() * frame.height()};
}

// Only the host of the topmost layer counts, so a layer finds one as soon as its tree hangs under
// a hosted root.
LayerHost* Layer::host() const {
  const Layer* l = this;
  while (l->superlayer_) l = l->superlayer_;
  return l->host_;
}

std::optional<TimePoint> Layer::timeOrigin() const {
  if (LayerHost* h = host()) return h->now();
  return std::nullopt;
}

// Returns false and leaves `out` untouched for a property this kind of layer lacks; value()
// depends on that. Subclasses answer for their own properties and pass the rest on to this one.
bool Layer::readProperty(LayerProperty property, LayerValue& out) const {
  switch (property) {
    case LayerProperty::backgroundColor:
      out = backgroundColor_;
      return true;
    case LayerProperty::borderColor:
      out = borderColor_;
      return true;
    case LayerProperty::shadowColor:
      out = shadowColor_;
      return true;
    case LayerProperty::opacity:
      out = opacity_;
      return true;
    case LayerProperty::borderWidth:
      out = borderWidth_;
      return true;
    case LayerProperty::cornerRadius:
      out = cornerRadius_;
      return true;
    case LayerProperty::shadowRadius:
      out = shadowRadius_;
      return true;
    case LayerProperty::shadowOpacity:
      out = shadowOpacity_;
      return true;
    case LayerProperty::transform:
      out = rotation_;
      return true;
    default:
      return false;
  }
}

// The result tells whether the value was stored. A value of the wrong kind, such as a number for a
// colour, leaves the field as it was.
bool Layer::writeProperty(LayerProperty property, const LayerValue& value) {
  const double* n = std::get_if<double>(&value);
  const QColor* c = std::get_if<QColor>(&value);
  switch (property) {
    case LayerProperty::backgroundColor:
      if (c) backgroundColor_ = *c;
      return c;
    case LayerProperty::borderColor:
      if (c) borderColor_ = *c;
      return c;
    case LayerProperty::shadowColor:
      if (c) shadowColor_ = *c;
      return c;
    case LayerProperty::opacity:
      if (n) opacity_ = *n;
      return n;
    case LayerProperty::borderWidth:
      if (n) borderWidth_ = *n;
      return n;
    case LayerProperty::cornerRadius:
      if (n) cornerRadius_ = *n;
      return n;
    case LayerProperty::shadowRadius:
      if (n) shadowRadius_ = *n;
      return n;
    case LayerProperty::shadowOpacity:
      if (n) shadowOpacity_ = *n;
      return n;
    case LayerProperty::transform:
      if (n) rotation_ = *n;
      return n;
    default:
      return false;
  }
}

bool Layer::hasProperty(LayerProperty property) const {
  LayerValue unused;
  return readProperty(property, unused);
}

LayerValue Layer::value(LayerProperty property) const {
  // The fallback has the kind the property calls for, so a layer without it yields an unset colour
  // or 0.
  LayerValue out = isColorProperty(property) ? LayerValue(QColor()) : LayerValue(0.0);
  readProperty(property, out);
  return out;
}

bool Layer::implicitlyAnimates(LayerProperty property) const {
  // Changes to a view's own layer show at once, without an implicit animation.
  if (viewBacking_) return false;
  if (property != LayerProperty::strokeEnd && property != LayerProperty::opacity) return false;
  return !(nullActions_ && nullActions_->count(std::string(keyPathName(property))));
}

void Layer::setValue(LayerProperty property, const LayerValue& value) {
  // A property this kind of layer lacks is dropped silently, and no animation is created for it.
  if (!hasProperty(property)) return;
  if (implicitlyAnimates(property) && !Transaction::disableActions()) {
    const std::optional<TimePoint> now = timeOrigin();
    // Read before the model is written. Starting from the shown value keeps an interrupted change
    // smooth: if opacity is at 0.4 on its way to 1 and is set to 0, it goes from 0.4 to 0.
    const LayerValue from = now ? presentationValue(property, *now) : this->value(property);
    writeProperty(property, value);
    auto implicit = std::make_shared<BasicAnimation>(property);
    implicit->fromValue = from;
    implicit->toValue = value;
    implicit->duration = Transaction::animationDuration();
    implicit->timingFunction =
        Transaction::animationTimingFunction().value_or(TimingFunction::defaultCurve());
    // The property name is the key, so a newer implicit change replaces the one still running.
    addAnimation(std::move(implicit), std::string(keyPathName(property)));
    return;
  }
  writeProperty(property, value);
}

void Layer::stamp(Running& running) const {
  if (!running.begin) running.begin = timeOrigin();
}

// Goes through the list in the order of adding, and the last animation that applies wins. Returns
// null when none does, otherwise a pointer to `storage`, which must outlive its use.
const LayerValue* Layer::animatedOverride(LayerProperty property, TimePoint now,
                                          LayerValue& storage) const {
  const LayerValue* result = nullptr;
  for (const auto& running : animations_) {
    const Animation& a = *running->animation;
    if (a.keyPath != property) continue;
    // An animation without a start time is shown at its beginning.
    const TimePoint begin = running->begin.value_or(now);
    // A start later than `now` counts as no time elapsed.
    const double elapsed = std::max(0.0, seconds(now - begin));
    const double active = a.activeDuration();
    const LayerValue model = value(property);
    if (elapsed >= active) {
      // After its end an animation shows nothing unless it fills forwards; the model value then
      // shows through.
      if (a.fillMode != FillMode::forwards) continue;
      storage = a.valueAt(1, model);
    } else {
      // The remainder gives the place within the current repeat: 1.2 seconds into a 0.5 second
      // animation leaves 0.2, so progress is 0.4.
      const double progress = std::fmod(elapsed, a.duration) / a.duration;
      storage = a.valueAt(progress, model);
    }
    result = &storage;
  }
  return result;
}

LayerValue Layer::presentationValue(LayerProperty property, TimePoint now) const {
  LayerValue storage;
  if (const LayerValue* animated = animatedOverride(property, now, storage)) return *animated;
  return value(property);
}

double Layer::presentationNumber(LayerProperty property, TimePoint now) const {
  const LayerValue v = presentationValue(property, now);
  const double* n = std::get_if<double>(&v);
  return n ? *n : 0;
}

QColor Layer::presentationColor(LayerProperty property, TimePoint now) const {
  const LayerValue v = presentationValue(property, now);
  const QColor* c = std::get_if<QColor>(&v);
  return c ? *c : QColor();
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  if (!layer || layer.get() == this) return;
  // A layer has one parent at a time, and `layer` keeps it alive while the old one lets go. Adding
  // it again to the same parent moves it to the end, where it is drawn on top.
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  // Has to be read before the pointer is moved into the list.
  const bool animated = !layer->animations_.empty();
  sublayers_.push_back(std::move(layer));
  if (animated) {
    if (LayerHost* h = host()) h->animationsChanged();
  }
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  auto& subs = parent->sublayers_;
  // The parent's list may hold the last reference, so this can destroy the layer; no member may be
  // used after it.
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](auto& s) { return s.get() == this; }),
             subs.end());
}

void Layer::addAnimation(std::shared_ptr<const Animation> animation, const std::string& key) {
  if (!animation) return;
  std::shared_ptr<Running> replaced;
  auto it =
      std::find_if(animations_.begin(), animations_.end(), [&](auto& r) { return r->key == key; });
  if (it != animations_.end()) {
    // The old entry leaves the list first but is told only after the new one is in place, so its
    // delegate sees the final state.
    replaced = *it;
    animations_.erase(it);
  }
  auto running = std::make_shared<Running>();
  running->key = key;
  running->animation = std::move(animation);
  stamp(*running);
  if (!frames().empty()) {
    auto& group = frames().back().group;
    // The animation is counted even without a block, because setCompletionBlock() may still follow
    // in the same transaction.
    if (!group) group = std::make_shared<CompletionGroup>();
    ++group->pending;
    running->group = group;
  }
  animations_.push_back(running);
  if (replaced && !replaced->stopped) replaced->stop(false);
  if (LayerHost* h = host()) h->animationsChanged();
}

void Layer::removeAnimation(const std::string& key) {
  auto it =
      std::find_if(animations_.begin(), animations_.end(), [&](auto& r) { return r->key == key; });
  if (it == animations_.end()) return;
  // The copy keeps the entry alive for stop() after it has left the list.
  std::shared_ptr<Running> removed = *it;
  animations_.erase(it);
  if (!removed->stopped) removed->stop(false);
}

void Layer::removeAllAnimations() {
  // The list is emptied before delegates are called, so an animation added by one of them
  // survives.
  auto removed = std::move(animations_);
  animations_.clear();
  for (auto& r : removed) {
    if (!r->stopped) r->stop(false);
  }
}

std::shared_ptr<const Animation> Layer::animation(const std::string& key) const {
  for (const auto& r : animations_) {
    if (r->key == key) return r->animation;
  }
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& r : animations_) keys.push_back(r->key);
  return keys;
}

std::optional<TimePoint> Layer::animationBegin(const std::string& key) const {
  for (const auto& r : animations_) {
    // The result is empty both for an unknown key and for an animation that has not been given a
    // start time.
    if (r->key == key) return r->begin;
  }
  return std::nullopt;
}

void Layer::setHidden(bool hidden) {
  // Hiding sends no notice: the next settleAnimations() stops counting endless animations below
  // this layer, and the host can stop its frames by itself.
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  // An endless animation under this layer draws again: the host may need to start its frames.
  if (!hidden) {
    if (LayerHost* h = host()) h->animationsChanged();
  }
}

// Ends what is due in this layer and below, and returns whether something still runs. Endless
// animations under a hidden layer do not count, since they would keep frames going for nothing;
// finite ones do, so that their delegates hear on time. `nextEnd` collects the earliest end still
// to come in the whole tree.
bool Layer::settleAnimations(TimePoint now, std::optional<TimePoint>* nextEnd, bool underHidden) {
  const bool hidden = underHidden || hidden_;
  bool running = false;
  std::vector<std::shared_ptr<Running>> ended;
  for (auto it = animations_.begin(); it != animations_.end();) {
    Running& r = **it;
    // Its end has been told already; it stays in the list only for its final value.
    if (r.stopped) {
      ++it;
      continue;
    }
    // An animation added before the tree had a host starts counting now.
    if (!r.begin) r.begin = now;
    const double active = r.animation->activeDuration();
    if (std::isinf(active)) {
      running = running || !hidden;
      ++it;
      continue;
    }
    const TimePoint end = *r.begin + std::chrono::duration_cast<platform::Clock::Duration>(
                                         std::chrono::duration<double>(active));
    if (now < end) {
      running = true;
      if (nextEnd && (!*nextEnd || end < **nextEnd)) *nextEnd = end;
      ++it;
      continue;
    }
    // The shared pointer keeps the entry alive after the erase below, until its delegate has been
    // told.
    ended.push_back(*it);
    if (r.animation->isRemovedOnCompletion) {
      it = animations_.erase(it);
    } else {
      ++it;
    }
  }
  // Delegates may change this layer or the tree: call them once the list is consistent.
  for (auto& r : ended) r->stop(true);
  // Copied because a delegate called during the walk may add or remove sublayers.
  const auto subs = sublayers_;
  // The call stands to the left of ||, so each subtree is settled even when `running` is already
  // true.
  for (const auto& sub : subs) running = sub->settleAnimations(now, nextEnd, hidden) || running;
  return running;
}

// --- drawing --------------------------------------------------------------------------------

namespace {

QPainterPath roundedRectPath(const QRectF& rect, double radius) {
  QPainterPath path;
  if (radius > 0) {
    path.addRoundedRect(rect, radius, radius);
  } else {
    path.addRect(rect);
  }
  return path;
}

}  // namespace

// Draws from back to front: shadow, background, own content, sublayers, then the border above them
// all. Bounds coordinates apply throughout, and the painter is handed back as it came.
void Layer::render(QPainter& painter, TimePoint now) const {
  if (hidden_) return;
  const double opacity = presentationNumber(LayerProperty::opacity, now);
  // Skips the sublayers too, since opacity carries down the tree.
  if (opacity <= 0) return;
  painter.save();
  // Puts the anchor at the position, turns around it, then steps back to the bounds origin. With a
  // 100 × 40 layer anchored at its centre, the last step is (-50, -20).
  painter.translate(position_);
  const double rotation = presentationNumber(LayerProperty::transform, now);
  // The property is in radians and QPainter takes degrees: π / 2 becomes 90.
  if (rotation != 0) painter.rotate(qRadiansToDegrees(rotation));
  painter.translate(-anchorPoint_.x() * bounds_.width() - bounds_.x(),
                    -anchorPoint_.y() * bounds_.height() - bounds_.y());
  // Multiplied with what the parent layers set: 0.5 inside 0.5 draws at 0.25.
  painter.setOpacity(painter.opacity() * std::min(1.0, opacity));

  const double radius = presentationNumber(LayerProperty::cornerRadius, now);
  const QPainterPath shape = roundedRectPath(bounds_, radius);
  const QColor background = presentationColor(LayerProperty::backgroundColor, now);

  const double shadowOpacity = presentationNumber(LayerProperty::shadowOpacity, now);
  const QColor shadow = presentationColor(LayerProperty::shadowColor, now);
  // The shadow follows the background's outline, so a layer without a visible background casts
  // none.
  if (shadowOpacity > 0 && shadow.isValid() && background.isValid() && background.alpha() > 0) {
    // A soft shadow: the outline in the shadow colour, widened in a few faint steps.
    const double blur = std::max(0.0, presentationNumber(LayerProperty::shadowRadius, now));
    const int steps = blur > 0 ? 4 : 1;
    painter.save();
    painter.translate(shadowOffset_);
    // Goes from the widest outline inwards; a blur of 8 grows the shape by 8, 6, 4 and 2. Each
    // step has a quarter of the strength, so the overlaps build up towards the middle and the edge
    // stays faint.
    for (int i = steps; i >= 1; --i) {
      QColor c = shadow;
      c.setAlphaF(static_cast<float>(shadow.alphaF() * shadowOpacity / steps));
      const double grow = blur * i / steps;
      painter.fillPath(roundedRectPath(bounds_.adjusted(-grow, -grow, grow, grow), radius + grow),
                       c);
    }
    painter.restore();
  }
  if (background.isValid() && background.alpha() > 0) painter.fillPath(shape, background);

  drawContent(painter, now);

  if (!sublayers_.empty()) {
    painter.save();
    // Clips the sublayers alone, to the rounded outline; intersecting keeps a clip set by an outer
    // layer in force.
    if (masksToBounds_) painter.setClipPath(shape, Qt::IntersectClip);
    for (const auto& sub : sublayers_) sub->render(painter, now);
    painter.restore();
  }

  const double borderWidth = presentationNumber(LayerProperty::borderWidth, now);
  const QColor border = presentationColor(LayerProperty::borderColor, now);
  if (borderWidth > 0 && border.isValid() && border.alpha() > 0) {
    // A stroke is centred on its path, so the path moves in by half the width to keep the border
    // inside the bounds. With width 2 and radius 10 it is inset by 1 and drawn with radius 9, so
    // its outer edge meets the layer's corner.
    const double half = borderWidth / 2;
    QPen pen(border, borderWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.strokePath(
        roundedRectPath(bounds_.adjusted(half, half, -half, -half), std::max(0.0, radius - half)),
        pen);
  }
  painter.restore();
}

void Layer::drawContent(QPainter&, TimePoint) const {}

// Strokes the first part of a path, measured by length over all its subpaths in order. With
// subpaths of 30 and 10 and a fraction of 0.5, 20 is drawn, all of it in the first.
void strokePartialPath(QPainter& painter, const QPainterPath& path, double fraction,
                       const QPen& pen) {
  if (fraction <= 0 || path.isEmpty()) return;
  // The whole path is stroked as it is, which keeps its true curves and closed corners.
  if (fraction >= 1) {
    painter.strokePath(path, pen);
    return;
  }
  // Curves become short straight pieces, whose lengths can be summed and cut.
  const QList<QPolygonF> polygons = path.toSubpathPolygons();
  double total = 0;
  for (const QPolygonF& poly : polygons) {
    for (int i = 1; i < poly.size(); ++i) total += QLineF(poly[i - 1], poly[i]).length();
  }
  double remaining = total * fraction;
  QPainterPath partial;
  for (const QPolygonF& poly : polygons) {
    if (poly.isEmpty() || remaining <= 0) break;
    partial.moveTo(poly[0]);
    for (int i = 1; i < poly.size() && remaining > 0; ++i) {
      const QLineF segment(poly[i - 1], poly[i]);
      const double length = segment.length();
      if (length <= remaining) {
        partial.lineTo(poly[i]);
        remaining -= length;
      } else {
        // Reached only when the segment is longer than the positive remainder, so the division is
        // never by zero.
        partial.lineTo(segment.pointAt(remaining / length));
        remaining = 0;
      }
    }
  }
  painter.strokePath(partial, pen);
}

bool ShapeLayer::readProperty(LayerProperty property, LayerValue& out) const {
  switch (property) {
    case LayerProperty::strokeColor:
      out = strokeColor_;
      return true;
    case LayerProperty::fillColor:
      out = fillColor_;
      return true;
    case LayerProperty::lineWidth:
      out = lineWidth_;
      return true;
    case LayerProperty::strokeEnd:
      out = strokeEnd_;
      return true;
    default:
      // Properties shared by all layers are answered by the base class; without this they would
      // look missing to setValue() and to drawing.
      return Layer::readProperty(property, out);
  }
}

bool ShapeLayer::writeProperty(LayerProperty property, const LayerValue& value) {
  const double* n = std::get_if<double>(&value);
  const QColor* c = std::get_if<QColor>(&value);
  switch (property) {
    case LayerProperty::strokeColor:
      if (c) strokeColor_ = *c;
      return c;
    case LayerProperty::fillColor:
      if (c) fillColor_ = *c;
      return c;
    case LayerProperty::lineWidth:
      if (n) lineWidth_ = *n;
      return n;
    case LayerProperty::strokeEnd:
      if (n) strokeEnd_ = *n;
      return n;
    default:
      return Layer::writeProperty(property, value);
  }
}

void ShapeLayer::drawContent(QPainter& painter, TimePoint now) const {
  if (path_.isEmpty()) return;
  const QColor fill = presentationColor(LayerProperty::fillColor, now);
  // The fill covers the whole path whatever strokeEnd is, and the stroke is drawn over it.
  if (fill.isValid() && fill.alpha() > 0) painter.fillPath(path_, fill);
  const QColor stroke = presentationColor(LayerProperty::strokeColor, now);
  const double width = presentationNumber(LayerProperty::lineWidth, now);
  if (!stroke.isValid() || stroke.alpha() == 0 || width <= 0) return;
  QPen pen(stroke, width);
  pen.setCapStyle(lineCap_ == LineCap::round    ? Qt::RoundCap
                  : lineCap_ == LineCap::square ? Qt::SquareCap
                                                : Qt::FlatCap);
  pen.setJoinStyle(lineJoin_ == LineJoin::round   ? Qt::RoundJoin
                   : lineJoin_ == LineJoin::bevel ? Qt::BevelJoin
                                                  : Qt::MiterJoin);
  pen.setMiterLimit(5);  // a miter length of up to ten line widths
  // An animation may go outside the range, so the value is limited when it is used, not when it is
  // stored.
  const double end = std::clamp(presentationNumber(LayerProperty::strokeEnd, now), 0.0, 1.0);
  strokePartialPath(painter, path_, end, pen);
}

QFont Font::sized() const {
  QFont f = face;
  // Pixel sizes are whole numbers in Qt and must be above zero: 12.5 becomes 13, and 0.3 becomes
  // 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return f;
}

QFont TextLayer::sizedFont() const { return Font{font_, fontSize_}.sized(); }

QSizeF TextLayer::preferredFrameSize() const {
  // Measured with the same rounded font that drawContent() uses, so the size fits the text as
  // drawn.
  const QFontMetricsF metrics(sizedFont());
  return {metrics.horizontalAdvance(string_), metrics.height()};
}

bool TextLayer::readProperty(LayerProperty property, LayerValue& out) const {
  if (property == LayerProperty::foregroundColor) {
    out = foregroundColor_;
    return true;
  }
  return Layer::readProperty(property, out);
}

// Takes the text colour here and leaves everything else to the base class, in step with
// readProperty() above.
bool TextLayer::writeProperty(LayerProperty property, const LayerValue& value) {
  if (property == LayerProperty::foregroundColor) {
    const QColor* c = std::get_if<QColor>(&value);
    if (c) foregroundColor_ = *c;
    return c;
  }
  return Layer::writeProperty(property, value);
}

void TextLayer::drawContent(QPainter& painter, TimePoint now) const {
  const QColor color = presentationColor(LayerProperty::foregroundColor, now);
  if (string_.isEmpty() || !color.isValid() || color.alpha() == 0) return;
  const QRectF b = bounds();
  painter.save();
  // Text reads downwards: turn the y-up space back for it, with the origin at the top-left.
  painter.translate(b.x(), b.y() + b.height());
  // Without this second flip the glyphs would come out upside down. The rectangle for drawText()
  // can then start at (0, 0) and run downwards.
  painter.scale(1, -1);
  painter.setFont(sizedFont());
  painter.setPen(color);
  const Qt::Alignment horizontal = alignment_ == TextAlignment::center  ? Qt::AlignHCenter
                                   : alignment_ == TextAlignment::right ? Qt::AlignRight
                                                                        : Qt::AlignLeft;
  painter.drawText(QRectF(0, 0, b.width(), b.height()), horizontal | Qt::AlignTop, string_);
  painter.restore();
}

}  // namespace varovuruz
