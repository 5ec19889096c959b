#pragma once

// A push button drawn with layers: a rounded, optionally bordered and shadowed background and a
// centred title. It shows its active colours while pressed and sends its action on a release
// inside it; every change between the two colour sets is animated.

#include <QColor>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "plugin/frame/widgets/layer_view.h"
#include "plugin/frame/widgets/ring_layers.h"
#include "plugin/frame/widgets/tracking_area.h"

namespace varovuruz {

// The platform's control shadow colour.
inline const QColor kControlShadowColor{0x00, 0x00, 0x00, 0x40};

class CustomButton final : public LayerView, public Control {
  Q_OBJECT
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor)
  Q_PROPERTY(QColor activeTextColor READ activeTextColor WRITE setActiveTextColor)
  Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius)
  Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
  Q_PROPERTY(QColor activeBorderColor READ activeBorderColor WRITE setActiveBorderColor)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
  Q_PROPERTY(QColor activeBackgroundColor READ activeBackgroundColor WRITE setActiveBackgroundColor)
  Q_PROPERTY(double shadowRadius READ shadowRadius WRITE setShadowRadius)
  Q_PROPERTY(double activeShadowRadius READ activeShadowRadius WRITE setActiveShadowRadius)
  Q_PROPERTY(double shadowOpacity READ shadowOpacity WRITE setShadowOpacity)
  Q_PROPERTY(double activeShadowOpacity READ activeShadowOpacity WRITE setActiveShadowOpacity)
  Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor)
  // An invalid colour stands for none: the normal shadow colour.
  Q_PROPERTY(QColor activeShadowColor READ activeShadowColor WRITE setActiveShadowColor)

 public:
  enum class State { off, on, mixed };
  // The colour properties, as keys of the colour generators.
  enum class ColorKey {
    textColor,
    activeTextColor,
    borderColor,
    activeBorderColor,
    backgroundColor,
    activeBackgroundColor,
    shadowColor,
  };
  using ColorGenerator = std::function<QColor()>;

  // `frame` in the parent's y-up space.
  explicit CustomButton(platform::ui::MainThread& main, const QRectF& frame = {},
                        QWidget* parent = nullptr);
  // A round button of `radius` around `center` (parent's y-up space), titled with a system font
  // of 2/3 of the radius.
  static CustomButton* circularButton(platform::ui::MainThread& main, const QString& title,
                                      double radius, const QPointF& center,
                                      QWidget* parent = nullptr);

  QColor textColor() const { return textColor_; }
  void setTextColor(const QColor& c) { setColorField(textColor_, c); }
  QColor activeTextColor() const { return activeTextColor_; }
  void setActiveTextColor(const QColor& c) { setColorField(activeTextColor_, c); }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& c) { setColorField(borderColor_, c); }
  QColor activeBorderColor() const { return activeBorderColor_; }
  void setActiveBorderColor(const QColor& c) { setColorField(activeBorderColor_, c); }
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& c) { setColorField(backgroundColor_, c); }
  QColor activeBackgroundColor() const { return activeBackgroundColor_; }
  void setActiveBackgroundColor(const QColor& c) { setColorField(activeBackgroundColor_, c); }
  double shadowRadius() const { return shadowRadius_; }
  void setShadowRadius(double v) { setNumberField(shadowRadius_, v); }
  double activeShadowRadius() const { return activeShadowRadius_; }
  void setActiveShadowRadius(double v) { setNumberField(activeShadowRadius_, v); }
  double shadowOpacity() const { return shadowOpacity_; }
  void setShadowOpacity(double v) { setNumberField(shadowOpacity_, v); }
  double activeShadowOpacity() const { return activeShadowOpacity_; }
  void setActiveShadowOpacity(double v) { setNumberField(activeShadowOpacity_, v); }
  QColor shadowColor() const { return shadowColor_; }
  void setShadowColor(const QColor& c) { setColorField(shadowColor_, c); }
  QColor activeShadowColor() const { return activeShadowColor_; }
  void setActiveShadowColor(const QColor& c) { setColorField(activeShadowColor_, c); }

  QString title() const { return title_; }
  void setTitle(const QString& title);
  const std::optional<Font>& font() const { return font_; }
  void setFont(std::optional<Font> font);
  bool isEnabled() const { return enabled_; }
  // Disabled: alpha 0.6, and clicks go through to whatever lies below.
  void setEnabled(bool enabled);
  // The active colours show exactly while the state is on.
  State state() const { return state_; }
  void setState(State state) { state_ = state; }

  ColorGenerator colorGenerator(ColorKey key) const;
  // Stores a generator that takes the place of the stored colour; none removes it.
  void setColorGenerator(ColorKey key, ColorGenerator generator);

  TextLayer& titleLayer() const { return *titleLayer_; }
  // The window's scale factor reaches the layers (the button is in a window).
  void viewDidChangeBackingProperties();
  void updateTrackingAreas() override;
  void mouseEntered(const QPointF& point) override;
  void mouseExited(const QPointF& point) override;

 protected:
  void updateLayer() override;
  void layout() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  QObject* controlObject() override { return this; }

 private:
  void setColorField(QColor& field, const QColor& value);
  void setNumberField(double& field, double value);
  void applyTitle();
  void positionTitle();
  void animateColor();
  void toggle();
  QColor resolved(ColorKey key, const QColor& stored) const;
  TrackingArea& trackingArea();

  std::shared_ptr<TextLayer> titleLayer_ = TextLayer::make();
  bool isMouseDown_ = false;
  QColor textColor_{Qt::white};
  QColor activeTextColor_{Qt::white};
  double cornerRadius_ = 4;
  double borderWidth_ = 0;
  QColor borderColor_ = kControlAccentColor;
  QColor activeBorderColor_ = kControlAccentColor;
  QColor backgroundColor_ = kControlAccentColor;
  QColor activeBackgroundColor_ = kControlAccentColor;
  double shadowRadius_ = 0;
  double activeShadowRadius_ = -1;
  double shadowOpacity_ = 0;
  double activeShadowOpacity_ = -1;
  QColor shadowColor_ = kControlShadowColor;
  QColor activeShadowColor_;
  std::unique_ptr<TrackingArea> trackingArea_;
  std::map<ColorKey, ColorGenerator> colorGenerators_;
  QString title_;
  std::optional<Font> font_;
  bool enabled_ = true;
  State state_ = State::off;
};

}  // namespace varovuruz
