#include "overlay/rorezovoverlay.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "protocol/keys.h"

namespace duzevizuvu {

namespace {

constexpr int kInset = 24;
constexpr qreal kCornerRadius = 12;
constexpr int kLogoSide = 20;
constexpr int kSpacing = 8;
constexpr int kLabelPixels = 14;
constexpr char kLabelColour[] = "#1d1d1f";

// The white rounded rectangle behind the logo and the label; its click target always covers it.
class Container final : public QWidget {
 public:
  explicit Container(QWidget* parent) : QWidget(parent) {}
  void fillWith(QWidget* target) {
    fill_ = target;
    target->setGeometry(rect());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, Qt::white);
  }
  void resizeEvent(QResizeEvent*) override {
    if (fill_) fill_->setGeometry(rect());
  }

 private:
  QPointer<QWidget> fill_;
};

bool isSpaceOrBreak(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The overlay's window lives as long as the program: a close that comes from the window system (a
// window manager's close) is refused, since closing the program's only window would end the
// program and take the button away until the stock login ends. Every other close is the
// program's own and is let through: an application's quit asks each window to close first, and
// a refusal there would cancel the quit that a restart, shut down or log out asks for.
class KeptWindow final : public QWidget {
 public:
  KeptWindow()
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {}

 protected:
  void closeEvent(QCloseEvent* event) override { event->setAccepted(!event->spontaneous()); }
};

}  // namespace

bool shouldShow(const StringMap& state) {
  auto ziruvod = state.find("ziruvod");
  auto active = state.find("active");
  return ziruvod != state.end() && ziruvod->second == protocol::Values::yes &&
         active != state.end() && active->second == protocol::Values::no;
}

QColor colorFromHex(std::string_view hex, double alpha) {
  size_t begin = 0;
  size_t end = hex.size();
  while (begin < end && isSpaceOrBreak(hex[begin])) ++begin;
  while (end > begin && isSpaceOrBreak(hex[end - 1])) --end;
  std::string text;
  for (char c : hex.substr(begin, end - begin)) {
    if (c != '#') text += c;
  }
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      hexDigit(text[2]) >= 0) {
    i = 2;
  }
  uint64_t value = 0;
  for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
    // Too many digits read as the largest value rather than wrapping around.
    value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | uint64_t(hexDigit(text[i]));
  }
  QColor colour;
  colour.setRgbF(float((value >> 16) & 0xff) / 255.0f, float((value >> 8) & 0xff) / 255.0f,
                 float(value & 0xff) / 255.0f, float(alpha));
  return colour;
}

QRect logoCropRect(QSize pixels) {
  const qreal w = pixels.width();
  const qreal h = pixels.height();
  return QRectF(94.0 / 384.0 * w, 100.0 / 384.0 * h, 196.0 / 384.0 * w, 186.0 / 384.0 * h)
      .toAlignedRect();
}

QImage cropLogo(const QImage& image) {
  if (image.isNull()) return QImage();
  QRect crop = logoCropRect(image.size());
  if (crop.isEmpty() || !image.rect().contains(crop)) return image;
  QImage cut = image.copy(crop);
  return cut.isNull() ? image : cut;
}

QPoint windowTopLeft(std::optional<QRect> screen) {
  if (!screen) return QPoint(kInset, kInset);
  // The inset is measured up from the screen's bottom edge; Qt measures down from its top.
  return QPoint(screen->left() + kInset, screen->bottom() + 1 - kInset - kWindowHeight);
}

void GlobalQueueBackground::run(std::function<void()> work) {
  platform::dispatch::globalQueue().async(std::move(work));
}

rorezovoverlay::rorezovoverlay(platform::ui::MainThread& mainThread, Background& background,
                               DaemonChannel& daemon, LoginSwitch& loginSwitch, QString logoName)
    : mainThread_(mainThread),
      background_(background),
      daemon_(daemon),
      loginSwitch_(loginSwitch),
      logoName_(std::move(logoName)),
      window_(std::make_unique<KeptWindow>()) {
  // The window and its button, wired to the action, as a laid-out window would bring them.
  auto* button = new QPushButton(window_.get());
  QObject::connect(button, &QPushButton::clicked, [this] { authChanger(); });
  authChangebtn = button;
}

rorezovoverlay::~rorezovoverlay() {
  if (timer) mainThread_.cancel(*timer);
}

QWidget* rorezovoverlay::window() {
  if (!loaded_) {
    loaded_ = true;
    windowDidLoad();
  }
  return window_.get();
}

void rorezovoverlay::showWindow() {
  QWidget* w = window();
  w->show();
  w->raise();
}

void rorezovoverlay::windowDidLoad() {
  // Above the stock login window, kept up when another program is active, with see-through
  // corners. (Showing before anyone has logged in is the login window's business here.)
  window_->setAttribute(Qt::WA_TranslucentBackground);
  window_->setAttribute(Qt::WA_ShowWithoutActivating);
  buildButton();
  refresh();
  std::weak_ptr<int> alive = alive_;
  timer = mainThread_.repeat(kRefreshInterval, [this, alive] {
    if (!alive.expired()) refresh();
  });
}

void rorezovoverlay::buildButton() {
  if (!window_) return;

  QImage logo = cropLogo(QImage(QStringLiteral(":/") + logoName_ + QStringLiteral(".png")));
  auto* imageView = new QLabel;
  imageView->setFixedSize(kLogoSide, kLogoSide);
  imageView->setAlignment(Qt::AlignCenter);
  if (!logo.isNull()) {
    const qreal scale = window_->devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(logo.scaled(QSize(kLogoSide, kLogoSide) * scale,
                                                    Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(scale);
    imageView->setPixmap(pixmap);
  }

  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromUtf8(kButtonText));
  QFont font = QApplication::font();
  font.setPixelSize(kLabelPixels);
  font.setWeight(QFont::Normal);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colorFromHex(kLabelColour));
  label->setPalette(palette);

  auto* stack = new QWidget;
  auto* row = new QHBoxLayout(stack);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kSpacing);
  row->addWidget(imageView, 0, Qt::AlignVCenter);
  row->addWidget(label, 0, Qt::AlignVCenter);

  auto* container = new Container(window_.get());
  container->setGeometry(0, 0, kWindowWidth, kWindowHeight);
  auto* centre = new QVBoxLayout(container);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(stack, 0, Qt::AlignCenter);

  if (authChangebtn) {
    QPushButton* button = authChangebtn;
    button->setParent(container);
    button->setText(QString());
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    button->setAccessibleName(QString::fromUtf8(kButtonText));
    container->fillWith(button);
    button->raise();
    button->show();
  }

  auto* content = new QVBoxLayout(window_.get());
  content->setContentsMargins(0, 0, 0, 0);
  content->addWidget(container);
  window_->setFixedSize(kWindowWidth, kWindowHeight);
  QScreen* screen = QGuiApplication::primaryScreen();
  window_->move(windowTopLeft(screen ? std::optional<QRect>(screen->geometry()) : std::nullopt));
}

void rorezovoverlay::refresh() {
  std::weak_ptr<int> alive = alive_;
  DaemonChannel& daemon = daemon_;
  platform::ui::MainThread& mainThread = mainThread_;
  background_.run([this, alive, &daemon, &mainThread] {
    const bool show = shouldShow(daemon.call(protocol::Commands::state));
    mainThread.post([this, alive, show] {
      if (alive.expired()) return;
      if (show) {
        window_->show();
        window_->raise();
      } else {
        window_->hide();
      }
    });
  });
}

void rorezovoverlay::authChanger() {
  if (authChangebtn) authChangebtn->setEnabled(false);
  std::weak_ptr<int> alive = alive_;
  DaemonChannel& daemon = daemon_;
  platform::ui::MainThread& mainThread = mainThread_;
  background_.run([this, alive, &daemon, &mainThread] {
    StringMap reply = daemon.call(protocol::Commands::restoreLogin);
    const bool switchNow = reply["switch"] == protocol::Values::yes;
    mainThread.post([this, alive, switchNow] {
      if (alive.expired()) return;
      if (authChangebtn) authChangebtn->setEnabled(true);
      if (switchNow) loginSwitch_.switchToLoginWindow();
      refresh();
    });
  });
}

}  // namespace duzevizuvu
