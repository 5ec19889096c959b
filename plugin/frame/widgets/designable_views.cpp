/*
 * Stores look settings for a few Qt widgets and turns them into paint, fonts and frames, and maps
 * font faces to names and QFont objects. Setters store a value and call setUpView(), which
 * re-applies the look or font. In the view and the button it also sets layer_, and their next
 * paint event then draws the stored values through paintLayerLook(). The font functions share one
 * constant table, kFaces, which faceOf() indexes by enum value.
 */
#include "plugin/frame/widgets/designable_views.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <array>

#include "plugin/frame/widgets/layers.h"

namespace varovuruz {

namespace {

void paintLayerLook(QWidget& widget, const QColor& background, double radius, const QColor& border,
                    double borderWidth) {
  QPainter painter(&widget);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF rect = QRectF(widget.rect());
  // Limits the radius to half the shorter side: 50 on a 100 x 60 widget becomes 30, and a negative
  // radius becomes 0.
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
  QPainterPath shape;
  shape.addRoundedRect(rect, r, r);
  if (background.isValid() && background.alpha() > 0) painter.fillPath(shape, background);
  if (borderWidth > 0 && border.isValid() && border.alpha() > 0) {
    // A stroke is centred on its path, so the path moves in by half the width to keep the border
    // inside the widget. The radius shrinks by the same half: width 4 and radius 10 give a path
    // inset by 2 with radius 8, whose outer edge still has radius 10.
    const double half = borderWidth / 2;
    QPainterPath edge;
    edge.addRoundedRect(rect.adjusted(half, half, -half, -half), std::max(0.0, r - half),
                        std::max(0.0, r - half));
    painter.strokePath(edge, QPen(border, borderWidth));
  }
}

}  // namespace

// --- CustomView -----------------------------------------------------------------------------

void CustomView::setBGColor(const QColor& c) {
  bgColor_ = c;
  setUpView();
}
void CustomView::setCornerRadiusValue(double r) {
  // Kept as written; the limit is applied at paint time, so it follows later resizes.
  cornerRadius_ = r;
  setUpView();
}
void CustomView::setBorderColor(const QColor& c) {
  borderColor_ = c;
  setUpView();
}
void CustomView::setBorderWidth(double w) {
  borderWidth_ = w;
  setUpView();
}

void CustomView::setUpView() {
  layer_ = true;
  update();
}

void CustomView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (layer_) paintLayerLook(*this, bgColor_, cornerRadius_, borderColor_, borderWidth_);
}

// QWidget's own handlers ignore mouse events, which would pass them on to the parent; accepting
// ends them here.
void CustomView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void CustomView::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void CustomView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// --- CustomViewEx ---------------------------------------------------------------------------

CustomViewEx::CustomViewEx(QWidget* parent) : QWidget(parent) { hideAllControls(); }

// Hides direct children only; deeper ones disappear with them. An explicit hide() also keeps a
// child hidden when the group itself is shown later.
void CustomViewEx::hideAllControls() {
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isWindow()) child->hide();
  }
}

// --- NoLoWindow -----------------------------------------------------------------------------

NoLoWindow::NoLoWindow(const QRectF& contentRect, unsigned styleMask, Backing, bool)
    : QWidget(nullptr, styleMask == borderless ? Qt::Window | Qt::FramelessWindowHint : Qt::Window),
      styleMask_(styleMask) {
  setFocusPolicy(Qt::StrongFocus);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double screenHeight = screen ? screen->geometry().height() : contentRect.height();
  // Flips y-up to Qt's y-down: on a screen 1000 high, y 10 with height 100 gives top 1000 - 10 -
  // 100 = 890.
  setGeometry(QRectF(contentRect.x(), screenHeight - contentRect.y() - contentRect.height(),
                     contentRect.width(), contentRect.height())
                  .toRect());
}

// --- CustomNSButton -------------------------------------------------------------------------

void CustomNSButton::setCornerRadiusValue(double r) {
  cornerRadius_ = r;
  setUpView();
}
void CustomNSButton::setTextFontSize(double size) {
  textFontSize_ = size;
  setUpView();
}
void CustomNSButton::setTextIsSemiBold(bool on) {
  semiBold_ = on;
  setUpView();
}
void CustomNSButton::setBGColor(const QColor& c) {
  bgColor_ = c;
  setUpView();
}

void CustomNSButton::setUpView() {
  layer_ = true;
  // Most styles draw no panel for an unpressed flat button, so the painted background stays
  // visible.
  setFlat(true);
  setFont(Font::system(textFontSize_).sized());
  setText(text());
  update();
}

void CustomNSButton::paintEvent(QPaintEvent* event) {
  // Painted before the base class so that the title lands on top. The helper's painter has ended
  // by then, as a widget allows one active painter at a time.
  if (layer_) paintLayerLook(*this, bgColor_, cornerRadius_, QColor(), 0);
  QPushButton::paintEvent(event);
}

// --- CustomTextField ------------------------------------------------------------------------

void CustomTextField::setTextFontSize(double size) {
  textFontSize_ = size;
  setUpView();
}
void CustomTextField::setTextIsSemiBold(bool on) {
  semiBold_ = on;
  setUpView();
}
void CustomTextField::setTextIsMedium(bool on) {
  medium_ = on;
  setUpView();
}

void CustomTextField::setUpView() {
  // Turns the frame back on even if the caller had switched it off.
  setFrame(true);
  setFont(Font::system(textFontSize_).sized());
}

// --- AppFont --------------------------------------------------------------------------------

namespace {

struct Face {
  AppFont font;
  std::string_view name;
  const char* family;
  QFont::Weight weight;
};

// Rows must keep the order of AppFont, because faceOf() uses the enum value as an unchecked index:
// RedHatDisplay_Regular is value 4 and must be row 4.
constexpr std::array<Face, 10> kFaces{{
    {AppFont::Inter_Regular, "Inter-Regular", "Inter", QFont::Normal},
    {AppFont::Inter_Bold, "Inter-Bold", "Inter", QFont::Bold},
    {AppFont::Inter_SemiBold, "Inter-SemiBold", "Inter", QFont::DemiBold},
    {AppFont::Inter_Medium, "Inter-Medium", "Inter", QFont::Medium},
    {AppFont::RedHatDisplay_Regular, "RedHatDisplay-Regular", "Red Hat Display", QFont::Normal},
    {AppFont::RedHatDisplay_Medium, "RedHatDisplay-Medium", "Red Hat Display", QFont::Medium},
    {AppFont::RedHatDisplay_Bold, "RedHatDisplay-Bold", "Red Hat Display", QFont::Bold},
    {AppFont::RedHatText_Regular, "RedHatText-Regular", "Red Hat Text", QFont::Normal},
    {AppFont::RedHatText_Medium, "RedHatText-Medium", "Red Hat Text", QFont::Medium},
    {AppFont::RedHatText_Bold, "RedHatText-Bold", "Red Hat Text", QFont::Bold},
}};

const Face& faceOf(AppFont font) { return kFaces[static_cast<size_t>(font)]; }

}  // namespace

std::string_view rawValue(AppFont font) { return faceOf(font).name; }

std::optional<AppFont> appFontFromRawValue(std::string_view name) {
  for (const Face& f : kFaces) {
    if (f.name == name) return f.font;
  }
  return std::nullopt;
}

QFont fontOf(AppFont font, double size) {
  const Face& face = faceOf(font);
  const QString family = QString::fromLatin1(face.family);
  // Looked up on each call, so a family added later is used from the next call on. The weight is
  // set in either case, also on the default face.
  QFont f = QFontDatabase::hasFamily(family) ? QFont(family) : QFont();
  f.setWeight(face.weight);
  return Font{f, size}.sized();
}

}  // namespace varovuruz
