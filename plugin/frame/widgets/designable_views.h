#pragma once

// Small views whose look is set through properties an interface file can assign by name, and the
// named font faces of the plug-in's design. The look is applied when a property is written, not
// at creation; it shows from the next paint, so several writes before the view is shown (or in
// one turn) apply once.

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string_view>

namespace varovuruz {

// A view with a coloured, rounded, bordered background that swallows clicks.
class CustomView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor BGColor READ bgColor WRITE setBGColor)
  Q_PROPERTY(double cornerRadiusValue READ cornerRadiusValue WRITE setCornerRadiusValue)
  Q_PROPERTY(QColor BorderColor READ borderColor WRITE setBorderColor)
  Q_PROPERTY(double BorderWidth READ borderWidth WRITE setBorderWidth)

 public:
  explicit CustomView(QWidget* parent = nullptr) : QWidget(parent) {}

  QColor bgColor() const { return bgColor_; }
  void setBGColor(const QColor& c);
  double cornerRadiusValue() const { return cornerRadius_; }
  void setCornerRadiusValue(double r);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& c);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w);
  // Whether the look has been applied (a property was written).
  bool hasLayer() const { return layer_; }

 protected:
  void setUpView();
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor bgColor_{Qt::white};
  double cornerRadius_ = 0;
  QColor borderColor_{Qt::transparent};
  double borderWidth_ = 0;
  bool layer_ = false;
};

// A group view whose subviews start hidden.
class CustomViewEx : public QWidget {
  Q_OBJECT
 public:
  explicit CustomViewEx(QWidget* parent = nullptr);
  // Hides every current subview; a view built from a description calls it once its subviews
  // exist.
  void hideAllControls();
};

// A window that can take keyboard focus also without a border; always buffered, never deferred.
class NoLoWindow : public QWidget {
  Q_OBJECT
 public:
  enum StyleMask : unsigned {
    borderless = 0,
    titled = 1,
    closable = 2,
    miniaturizable = 4,
    resizable = 8
  };
  enum class Backing { retained = 0, nonretained = 1, buffered = 2 };
  // `contentRect` in screen coordinates, y-up from the bottom of the primary screen.
  NoLoWindow(const QRectF& contentRect, unsigned styleMask, Backing backing, bool defer);
  bool canBecomeKey() const { return true; }
  bool canBecomeMain() const { return true; }
  Backing backing() const { return Backing::buffered; }
  bool isDeferred() const { return false; }
  unsigned styleMask() const { return styleMask_; }

 private:
  unsigned styleMask_;
};

// A flat, coloured, rounded button with a system-font title.
class CustomNSButton : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(double cornerRadiusValue READ cornerRadiusValue WRITE setCornerRadiusValue)
  Q_PROPERTY(double textFontSize READ textFontSize WRITE setTextFontSize)
  Q_PROPERTY(bool textIsSemiBold READ textIsSemiBold WRITE setTextIsSemiBold)
  Q_PROPERTY(QColor BGColor READ bgColor WRITE setBGColor)

 public:
  explicit CustomNSButton(QWidget* parent = nullptr) : QPushButton(parent) {}
  double cornerRadiusValue() const { return cornerRadius_; }
  void setCornerRadiusValue(double r);
  double textFontSize() const { return textFontSize_; }
  void setTextFontSize(double size);
  // Stored; the title keeps the regular weight.
  bool textIsSemiBold() const { return semiBold_; }
  void setTextIsSemiBold(bool on);
  QColor bgColor() const { return bgColor_; }
  void setBGColor(const QColor& c);
  bool hasLayer() const { return layer_; }

 protected:
  void setUpView();
  void paintEvent(QPaintEvent* event) override;

 private:
  double cornerRadius_ = 20;
  double textFontSize_ = 14;
  bool semiBold_ = false;
  QColor bgColor_{Qt::blue};
  bool layer_ = false;
};

// A text field with a chosen system-font size and a square bezel.
class CustomTextField : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(double textFontSize READ textFontSize WRITE setTextFontSize)
  Q_PROPERTY(bool textIsSemiBold READ textIsSemiBold WRITE setTextIsSemiBold)
  Q_PROPERTY(bool textIsMedium READ textIsMedium WRITE setTextIsMedium)

 public:
  explicit CustomTextField(QWidget* parent = nullptr) : QLineEdit(parent) {}
  double textFontSize() const { return textFontSize_; }
  void setTextFontSize(double size);
  // The weight flags are stored; the font keeps the regular weight.
  bool textIsSemiBold() const { return semiBold_; }
  void setTextIsSemiBold(bool on);
  bool textIsMedium() const { return medium_; }
  void setTextIsMedium(bool on);

 protected:
  void setUpView();

 private:
  double textFontSize_ = 14;
  bool semiBold_ = false;
  bool medium_ = false;
};

// The named faces of the design, by PostScript name.
enum class AppFont {
  Inter_Regular,
  Inter_Bold,
  Inter_SemiBold,
  Inter_Medium,
  RedHatDisplay_Regular,
  RedHatDisplay_Medium,
  RedHatDisplay_Bold,
  RedHatText_Regular,
  RedHatText_Medium,
  RedHatText_Bold,
};

std::string_view rawValue(AppFont font);
// The face whose PostScript name is exactly `name`.
std::optional<AppFont> appFontFromRawValue(std::string_view name);
// The face at `size` pixels; a face that is not installed falls back to the platform's default
// face at the same size.
QFont fontOf(AppFont font, double size);

}  // namespace varovuruz

template <>
struct std::hash<varovuruz::AppFont> {
  size_t operator()(varovuruz::AppFont f) const noexcept {
    return std::hash<std::string_view>()(varovuruz::rawValue(f));
  }
};
