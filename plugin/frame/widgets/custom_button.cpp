/*
 * Draws a push button with two layers, the view's own for the background and a text layer for the
 * title, and turns mouse input into state changes. Setters of colours and shadow numbers store the
 * value, request a display pass and start a colour pass at once, while corner radius and border
 * width wait for updateLayer. A colour pass picks the active or normal set from the state and
 * animates four layer properties towards it. A flag marks a press that is still open, and a
 * release sends the action only if it is set.
 */
#include "plugin/frame/widgets/custom_button.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QWindow>

#include "plugin/frame/widgets/color_animation.h"
#include "plugin/frame/widgets/geometry.h"

namespace varovuruz {

CustomButton::CustomButton(platform::ui::MainThread& main, const QRectF& frame, QWidget* parent)
    : LayerView(main, parent) {
  setFrame(frame);
  // The background may cast a shadow outside the bounds.
  layer().setMasksToBounds(false);
  titleLayer_->setAlignment(TextAlignment::center);
  // Before the widget has a native window there is no scale to read, so 2 is used until
  // viewDidChangeBackingProperties finds one.
  titleLayer_->setContentsScale(window() && window()->windowHandle() ? devicePixelRatioF() : 2);
  layer().addSublayer(titleLayer_);
  applyTitle();
  setNeedsDisplay();
}

CustomButton* CustomButton::circularButton(platform::ui::MainThread& main, const QString& title,
                                           double radius, const QPointF& center, QWidget* parent) {
  // Radius 12 around (0, 0) gives the frame (-12, -12, 24, 24) and font size 2 * 12 / 3 = 8.
  return with(new CustomButton(main, QRectF(), parent), [&](CustomButton* b) {
    b->setTitle(title);
    b->setFrame(QRectF(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius));
    b->setCornerRadius(radius);
    b->setFont(Font::system(2 * radius / 3));
  });
}

void CustomButton::setColorField(QColor& field, const QColor& value) {
  field = value;
  setNeedsDisplay();
  animateColor();
}

void CustomButton::setNumberField(double& field, double value) {
  field = value;
  setNeedsDisplay();
  animateColor();
}

void CustomButton::setCornerRadius(double r) {
  cornerRadius_ = r;
  setNeedsDisplay();
}

void CustomButton::setBorderWidth(double w) {
  borderWidth_ = w;
  setNeedsDisplay();
}

void CustomButton::setTitle(const QString& title) {
  title_ = title;
  applyTitle();
}

void CustomButton::setFont(std::optional<Font> font) {
  font_ = std::move(font);
  applyTitle();
}

void CustomButton::setEnabled(bool enabled) {
  enabled_ = enabled;
  QWidget::setEnabled(enabled);
  // Takes the button out of hit testing, so an overlapping sibling below gets the click; disabling
  // alone would not hand it on.
  setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
  setAlphaValue(enabled ? 1.0 : 0.6);
}

CustomButton::ColorGenerator CustomButton::colorGenerator(ColorKey key) const {
  auto it = colorGenerators_.find(key);
  return it == colorGenerators_.end() ? ColorGenerator() : it->second;
}

void CustomButton::setColorGenerator(ColorKey key, ColorGenerator generator) {
  // An empty function must not be stored, because resolved calls whatever it finds and an empty
  // std::function throws.
  if (generator) {
    colorGenerators_[key] = std::move(generator);
  } else {
    colorGenerators_.erase(key);
  }
}

void CustomButton::applyTitle() {
  titleLayer_->setString(title_);
  if (font_) {
    titleLayer_->setFont(font_->face);
    titleLayer_->setFontSize(font_->size);
  }
  setNeedsLayout();
}

void CustomButton::positionTitle() {
  const Font font = font_.value_or(Font::system(12));
  const QFontMetricsF metrics(font.sized());
  const QSizeF size(metrics.horizontalAdvance(title_), metrics.height());
  titleLayer_->setAnchorPoint({0.5, 0.5});
  // A title 33 wide in a button 100 wide would start at 33.5; rounding puts the origin on a whole
  // coordinate.
  titleLayer_->setFrame(roundedOrigin(centered(size, bounds())));
}

void CustomButton::layout() { positionTitle(); }

void CustomButton::resizeEvent(QResizeEvent* event) {
  LayerView::resizeEvent(event);
  setNeedsLayout();
}

void CustomButton::viewDidChangeBackingProperties() {
  if (!window() || !window()->windowHandle()) return;
  const double scale = window()->windowHandle()->devicePixelRatio();
  layer().setContentsScale(scale);
  titleLayer_->setContentsScale(scale);
}

bool CustomButton::event(QEvent* event) {
  if (event->type() == QEvent::ScreenChangeInternal) viewDidChangeBackingProperties();
  return LayerView::event(event);
}

void CustomButton::updateLayer() {
  const bool active = state_ == State::on;
  Layer& l = layer();
  l.setCornerRadius(cornerRadius_);
  l.setBorderWidth(borderWidth_);
  // -1 marks an active value as unset, while 0 is a real value: with a normal radius of 3, an
  // active -1 gives 3 and an active 0 gives 0.
  l.setShadowRadius(active && activeShadowRadius_ != -1 ? activeShadowRadius_ : shadowRadius_);
  l.setShadowOpacity(static_cast<float>(active && activeShadowOpacity_ != -1 ? activeShadowOpacity_
                                                                             : shadowOpacity_));
  animateColor();
}

// A generator runs anew on each call and nothing is cached, so its colour may differ from one pass
// to the next.
QColor CustomButton::resolved(ColorKey key, const QColor& stored) const {
  auto it = colorGenerators_.find(key);
  return it == colorGenerators_.end() ? stored : it->second();
}

void CustomButton::animateColor() {
  QColor background, title, border, shadow;
  Seconds duration;
  // The mixed state takes the normal colours, as off does.
  if (state_ == State::on) {
    background = resolved(ColorKey::activeBackgroundColor, activeBackgroundColor_);
    title = resolved(ColorKey::activeTextColor, activeTextColor_);
    border = resolved(ColorKey::activeBorderColor, activeBorderColor_);
    // The active shadow has no generator key of its own; an invalid colour falls back to the
    // normal shadow's generator or stored colour.
    shadow = activeShadowColor_.isValid() ? activeShadowColor_
                                          : resolved(ColorKey::shadowColor, shadowColor_);
    duration = 0.2;
  } else {
    background = resolved(ColorKey::backgroundColor, backgroundColor_);
    title = resolved(ColorKey::textColor, textColor_);
    border = resolved(ColorKey::borderColor, borderColor_);
    shadow = resolved(ColorKey::shadowColor, shadowColor_);
    duration = 0.1;
  }
  // The namespace must be spelled out, since the member function of the same name hides the free
  // one.
  varovuruz::animateColor(layerPtr(), LayerProperty::backgroundColor, background, duration);
  varovuruz::animateColor(layerPtr(), LayerProperty::borderColor, border, duration);
  varovuruz::animateColor(layerPtr(), LayerProperty::shadowColor, shadow, duration);
  varovuruz::animateColor(titleLayer_, LayerProperty::foregroundColor, title, duration);
}

TrackingArea& CustomButton::trackingArea() {
  if (!trackingArea_) {
    trackingArea_ = std::make_unique<TrackingArea>(this, std::nullopt,
                                                   mouseEnteredAndExited | activeInActiveApp);
  }
  return *trackingArea_;
}

void CustomButton::updateTrackingAreas() {
  LayerView::updateTrackingAreas();
  trackingArea().update();
}

void CustomButton::toggle() {
  // From mixed this goes to off, not on.
  state_ = state_ == State::off ? State::on : State::off;
  animateColor();
}

void CustomButton::mousePressEvent(QMouseEvent* event) {
  // Accepted before the button check, so presses of other buttons do not travel on to the parent
  // either.
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  isMouseDown_ = true;
  toggle();
}

void CustomButton::mouseExited(const QPointF&) {
  // Leaving with the button held abandons the press: the colours flip back, and the cleared flag
  // keeps a later release from sending.
  if (!isMouseDown_) return;
  toggle();
  isMouseDown_ = false;
}

void CustomButton::mouseEntered(const QPointF&) {
  if (isMouseDown_) toggle();
}

void CustomButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !isMouseDown_) return;
  isMouseDown_ = false;
  toggle();
  // Sent last, so a handler that reads the state finds the press already closed and the state
  // flipped back.
  sendAction();
}

}  // namespace varovuruz
