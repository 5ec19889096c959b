#include "plugin/screens/signin_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <chrono>

#include "platform/base/base64.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/directory/password_check.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/system/session_state.h"
#include "platform/system/system_info.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {
namespace signin {

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("plugin");
  return instance;
}

constexpr int kWidth = 440;
constexpr int kHeight = 600;
constexpr int kPaneTop = 350;

platform::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

double since1970(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string value(const DaemonClient::Reply& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

void stylePrimaryButton(QPushButton* button, const QString& title) {
  button->setText(title);
  // A long title (a long name, a longer language) takes a smaller size rather than being cut.
  QFont font = button->font();
  font.setWeight(QFont::DemiBold);
  int size = 13;
  for (; size > 9; --size) {
    font.setPointSize(size);
    if (QFontMetrics(font).horizontalAdvance(title) <= button->width() - 12) break;
  }
  button->setStyleSheet(
      QStringLiteral(
          "QPushButton { background-color: #0a84ff; color: white; border: none; border-radius: 6px;"
          " font-size: %1pt; font-weight: 600; }")
          .arg(size));
}

void styleSecondaryButton(QPushButton* button) {
  button->setStyleSheet(
      "QPushButton { background-color: rgba(255,255,255,41); color: white; border-radius: 6px;"
      " border: 1px solid rgba(255,255,255,140); font-size: 12pt; }");
}

}  // namespace signin

using namespace signin;

namespace {

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, QRect frame) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(frame);
  return label;
}

QLabel* makeImage(QWidget* parent, const char* name, QRect frame) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(frame);
  return label;
}

QLineEdit* makeField(QWidget* parent, const char* name, const QString& placeholder, QRect frame,
                     bool secure) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  field->setGeometry(frame);
  if (secure) field->setEchoMode(QLineEdit::Password);
  return field;
}

std::optional<QRect> mainScreenFrame(const SignInEnvironment& env) {
  if (env.mainScreenFrame) return env.mainScreenFrame();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return std::nullopt;
  return primary->geometry();
}

// Centred, 25 pt above the bottom of a backdrop of `size`.
void placeFooter(QWidget* footer, const QSize& size) {
  footer->move((size.width() - footer->width()) / 2, size.height() - 25 - footer->height());
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& title, const char* action,
                        QRect frame) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(name);
  button->setProperty("action", QString::fromLatin1(action));
  button->setGeometry(frame);
  button->setFlat(true);
  return button;
}

// A backdrop over one screen: the desktop picture filling it, over grey.
class Backdrop final : public QWidget {
 public:
  explicit Backdrop(std::optional<QImage> picture) : picture_(std::move(picture)) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_DeleteOnClose);
    setProperty("canBecomeVisibleWithoutLogin", true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::gray);
    if (!picture_ || picture_->isNull()) return;
    QSize size = picture_->size().scaled(this->size(), Qt::KeepAspectRatioByExpanding);
    QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawImage(target, *picture_);
  }

 private:
  std::optional<QImage> picture_;
};

}  // namespace

struct RorezovSignInEx::Status {
  bool answered = false;  // the daemon gave its status; else it was away
  bool configured = false;
  bool branding = false;
  std::string pushUser, pushLocalUser, pushUserName;
  std::vector<std::pair<std::string, std::string>> pushUsers;
  bool listUsers = true;
  bool locked = false;
  bool passwordLogin = true;
  bool passwordOnStockScreen = false;
};

std::vector<std::pair<std::string, std::string>> parsePushUsers(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> users;
  auto parsed = platform::json::parse(json);
  if (!parsed || !parsed->is_array()) return users;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return {};
    std::optional<std::string> local, name;
    for (const auto& [key, field] : item.items()) {
      if (!field.is_string()) return {};
      if (key == "local") local = field.get<std::string>();
      if (key == "name") name = field.get<std::string>();
    }
    if (!local) continue;
    users.emplace_back(*local, name.value_or(*local));
  }
  return users;
}

RorezovSignInEx::RorezovSignInEx(SignInEnvironment environment)
    : env_(std::move(environment)),
      main_(*env_.main),
      requests_(std::make_unique<RequestQueue>("com.ziruvod.identity.poll", main_, *env_.daemon)),
      poll_(std::make_shared<PollState>()) {
  poll_->requests = requests_->handle();
  poll_->clock = &main_.clock();
  poll_->main = &main_;
  poll_->window = this;
}

RorezovSignInEx::~RorezovSignInEx() {
  close();
  poll_->window = nullptr;
  delete window_.data();
}

std::string RorezovSignInEx::qrId() const {
  std::lock_guard guard(poll_->mutex);
  return poll_->qrId;
}

void RorezovSignInEx::toMain(const std::shared_ptr<PollState>& state,
                             std::function<void(RorezovSignInEx&)> work) {
  std::weak_ptr<PollState> weak = state;
  state->main->post([weak, work = std::move(work)] {
    auto alive = weak.lock();
    if (!alive || alive->window == nullptr || alive->finished) return;
    work(*alive->window);
  });
}

void RorezovSignInEx::stopTimer(platform::ui::MainThread::TimerId& id) {
  if (id != 0) main_.cancel(id);
  id = 0;
}

QWidget* RorezovSignInEx::outlet(const char* name) const {
  if (!window_) return nullptr;
  if (window_->objectName() == name) return window_;
  if (copyRightView != nullptr && copyRightView->objectName() == name) return copyRightView;
  return window_->findChild<QWidget*>(QString::fromLatin1(name));
}

void RorezovSignInEx::buildLayout() {
  auto* w = new QWidget(
      nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint);
  window_ = w;
  w->setObjectName("RorezovSignInEx");
  w->setFixedSize(kWidth, kHeight);
  w->setAutoFillBackground(true);
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, QColor(0x16, 0x1d, 0x2b));
  w->setPalette(palette);

  backgroundImageView =
      makeImage(w, "backgroundImageView", QRect(10, 10, kWidth - 20, kHeight - 20));
  backgroundImageView->setStyleSheet(
      "background-color: rgba(255,255,255,18); border-radius: 14px;");
  offlineImageView = makeImage(w, "offlineImageView", QRect(kWidth / 2 - 60, 60, 120, 120));
  onlineImageView = makeImage(w, "onlineImageView", QRect(kWidth / 2 - 140, 30, 280, 280));
  centerQRCodeImageView =
      makeImage(w, "centerQRCodeImageView", QRect(kWidth / 2 - 30, 140, 60, 60));
  brandingImageView = makeImage(w, "brandingImageView", QRect(kWidth - 70, 20, 48, 48));
  brandingImageView->hide();
  circularProgressbarView =
      new CircularProgress(main_, QRectF(kWidth / 2.0 - 32, kHeight / 2.0 - 32, 64, 64), w);
  circularProgressbarView->setObjectName("circularProgressbarView");
  circularProgressbarView->setIndeterminate(true);
  infoMsg = makeLabel(w, "infoMsg", {}, QRect(20, 310, kWidth - 40, 38));
  infoMsg->hide();

  auto pane = [&](const char* name) {
    auto* p = new QWidget(w);
    p->setObjectName(name);
    p->setGeometry(0, kPaneTop, kWidth, kHeight - kPaneTop - 10);
    p->hide();
    return p;
  };
  const int x = 70, fw = kWidth - 140;

  // The help sits right above the push button; a recipient chooser pushes it further up.
  tabOnline = pane("tabOnline");
  makeLabel(tabOnline, "qrHelp", "Scan QR-code with Ziruvod Identity app for Passwordless login.",
            QRect(30, 34, kWidth - 60, 44));
  pushNotificationBtn = makeButton(tabOnline, "pushNotificationBtn", "Send a Push Notification",
                                   "sendPushNotification_click:", QRect(x, 86, fw, 34));
  DefaultLoginBtn = makeButton(tabOnline, "DefaultLoginBtn", "Login with password",
                               "defaultlogin_click:", QRect(x, 132, fw, 30));

  tabOffline = pane("tabOffline");
  makeLabel(
      tabOffline, "offlineHelp",
      "This Mac is offline. Enter the offline code for this Mac from the Ziruvod Identity app.",
      QRect(30, 0, kWidth - 60, 44));
  Offline_txtUsername =
      makeField(tabOffline, "Offline_txtUsername", "Username", QRect(x, 50, fw, 30), false);
  Offline_txtCode =
      makeField(tabOffline, "Offline_txtCode", "Offline PIN", QRect(x, 86, fw, 30), true);
  makeButton(tabOffline, "offlineSubmitBtn", "Proceed",
             "offline_submitClick:", QRect(x, 124, fw, 32));
  makeButton(tabOffline, "offlineDefaultLoginBtn", "Login with password",
             "defaultlogin_click:", QRect(x, 164, fw, 30));

  tabPushNotification = pane("tabPushNotification");
  lblMainInfoTitle = makeLabel(tabPushNotification, "lblMainInfoTitle",
                               "Please approve the push notification on your phone to log in.",
                               QRect(30, 0, kWidth - 60, 44));
  retrypushNotificationBtn =
      makeButton(tabPushNotification, "retrypushNotificationBtn", "Click here to retry login",
                 "sendPushNotification_click:", QRect(x, 56, fw, 32));
  QrCodeLoginBtn =
      makeButton(tabPushNotification, "QrCodeLoginBtn", "Go back to the Passwordless Login",
                 "passwordless_click:", QRect(x, 100, fw, 30));
  makeButton(tabPushNotification, "pushDefaultLoginBtn", "Login with password",
             "defaultlogin_click:", QRect(x, 138, fw, 30));

  tabUserlogin = pane("tabUserlogin");
  // The help grows upwards from its bottom edge when a longer text needs more room.
  QLabel* enrolHelp = makeLabel(
      tabUserlogin, "userLoginHelp",
      "Permission required to continue with passwordless authentication. Enter your credentials.",
      QRect(30, 6, kWidth - 60, 52));
  QFont helpFont = enrolHelp->font();
  helpFont.setPointSize(12);
  enrolHelp->setFont(helpFont);
  UserLogin_txtUsername =
      makeField(tabUserlogin, "UserLogin_txtUsername", "Username", QRect(x, 64, fw, 30), false);
  UserLogin_txtPassword =
      makeField(tabUserlogin, "UserLogin_txtPassword", "Password", QRect(x, 100, fw, 30), true);
  UserLogin_proceedBtn = makeButton(tabUserlogin, "UserLogin_proceedBtn", "Proceed",
                                    "userlogin_ProceedClick:", QRect(x, 138, fw, 32));
  makeButton(tabUserlogin, "userLoginCancelBtn", "Cancel",
             "userlogin_CanelClick:", QRect(x, 178, fw, 30));

  tabOtherUser = pane("tabOtherUser");
  username = makeField(tabOtherUser, "username", "Username", QRect(x, 20, fw, 30), false);
  password = makeField(tabOtherUser, "password", "Password", QRect(x, 56, fw, 30), true);
  makeButton(tabOtherUser, "signInBtn", "Proceed", "signInClick:", QRect(x, 96, fw, 32));
  makeButton(tabOtherUser, "otherUserQrBtn", "Go back to the Passwordless Login",
             "passwordless_click:", QRect(x, 136, fw, 30));

  copyRightView = makeLabel(w, "copyRightView", "Powered by Ziruvod", QRect(0, 0, 200, 24));
  copyRightView->setParent(nullptr);
}

void RorezovSignInEx::showWindow() {
  if (shown_) return;
  shown_ = true;
  buildLayout();
  logger().info("sign-in screen loaded (%{public}s)", {isPrivilegeMode ? "privilege" : "login"});
  if (env_.loadTexts) env_.loadTexts();
  if (env_.tenantLogo) tenantLogo = env_.tenantLogo();
  poll_->tenantLogo = tenantLogo;
  prepareUI();
  connectActions();
}

void RorezovSignInEx::connectActions() {
  for (auto* button : window_->findChildren<QPushButton*>()) {
    const QString action = button->property("action").toString();
    std::function<void()> target;
    if (action == "defaultlogin_click:")
      target = [this] { defaultlogin_click(); };
    else if (action == "signInClick:")
      target = [this] { signInClick(); };
    else if (action == "passwordless_click:")
      target = [this] { passwordless_click(); };
    else if (action == "sendPushNotification_click:")
      target = [this] { sendPushNotification_click(); };
    else if (action == "offline_submitClick:")
      target = [this] { offline_submitClick(); };
    else if (action == "userlogin_ProceedClick:")
      target = [this] { userlogin_ProceedClick(); };
    else if (action == "userlogin_CanelClick:")
      target = [this] { userlogin_CanelClick(); };
    if (target) QObject::connect(button, &QPushButton::clicked, window_, target);
  }
}

void RorezovSignInEx::defaultlogin_click() {
  if (finished_ || !passwordLoginAllowed) return;
  if (passwordOnStockScreen && !isPrivilegeMode)
    handOverToStockLogin();
  else
    showPasswordForm();
}

void RorezovSignInEx::showPasswordForm() {
  if (finished_) return;
  infoMsg->hide();
  stopTimer(authPoolTimer);
  stopTimer(authAutoUnlockTimer);
  poll_->awaitingUserPassword = true;
  ++paneGeneration_;
  offlineImageView->show();
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           onlineImageView, centerQRCodeImageView, circularProgressbarView, tabOnline, tabOffline,
           tabPushNotification, tabUserlogin})
    hidden->hide();
  tabOtherUser->show();
  username->clear();
  password->clear();
  focusField(username);
}

void RorezovSignInEx::signInClick() {
  std::string user = username->text().toStdString();
  std::string pass = password->text().toStdString();
  user.push_back('\0');
  pass.push_back('\0');
  process_login(user, pass, platform::directory::PasswordOrigin::typed);
}

void RorezovSignInEx::handOverToStockLogin() {
  if (finished_) return;
  std::weak_ptr<PollState> weak = poll_;
  const uint64_t generation = paneGeneration_;
  pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    const bool accepted = value(state->call("stockLogin", {{"mode", "login"}}), "ok") == "true";
    toMain(state, [accepted, generation](RorezovSignInEx& window) {
      // The daemon has put the stock login back once it accepts: that hand-over goes on whatever
      // the person did meanwhile; a refusal opens the form only where nothing else was opened.
      if (!accepted) {
        if (generation == window.paneGeneration_) window.showPasswordForm();
        return;
      }
      // One result per evaluation: the window is finished before the engine hears of it.
      window.finished_ = true;
      window.poll_->finished = true;
      if (window.mechCallbacks && window.mechEngine)
        window.mechCallbacks->SetResult(*window.mechEngine, kAuthorizationResultUserCanceled);
      window.close();
    });
  });
}

void RorezovSignInEx::prepareUI() {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(
      Offline_txtCode->font().pointSizeF() > 0 ? Offline_txtCode->font().pointSizeF() : 15);
  Offline_txtCode->setFont(fixed);

  window_->setProperty("canBecomeVisibleWithoutLogin", true);
  window_->show();
  window_->raise();
  window_->activateWindow();

  circularProgressbarView->show();
  offlineImageView->hide();
  onlineImageView->hide();
  centerQRCodeImageView->hide();
  backgroundImageView->hide();

  stopTimer(authInitModeTimer);
  authInitModeTimer = main_.postAfter(seconds(kStartDelay), [this] {
    authInitModeTimer = 0;
    InitQRCodeEx();
  });

  circularProgressbarView->setColor(Qt::white);
  circularProgressbarView->displayIfNeeded();
  if (!isPrivilegeMode) createBackgroundWindow();

  Texts::shared().localize(window_);
  Texts::shared().localize(copyRightView);
  loopThroughSubviews(window_);
  // The information line stays red over the white of the other labels.
  infoMsg->setStyleSheet("color: #ff453a;");

  if (tenantLogo && !tenantLogo->isNull()) {
    QPixmap logo = QPixmap::fromImage(*tenantLogo);
    offlineImageView->setPixmap(
        logo.scaled(offlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } else if (auto builtIn = BrandedQR::builtInLogo()) {
    offlineImageView->setPixmap(QPixmap::fromImage(*builtIn).scaled(
        offlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  stylePrimaryButton(pushNotificationBtn,
                     QString::fromStdString(
                         L("IdentityClient.Mac.Push.Button.SendPush", "Send a Push Notification")));
  window_->raise();
  window_->activateWindow();
  pushNotificationBtn->hide();
}

void RorezovSignInEx::createBackgroundWindow() {
  if (!mainScreenFrame(env_)) {
    logger().error("no main screen; skipping the wallpaper backdrop");
    return;
  }
  std::optional<QImage> picture = env_.desktopPicture ? env_.desktopPicture() : std::nullopt;
  for (QScreen* screen : QGuiApplication::screens()) {
    auto* backdrop = new Backdrop(picture);
    backdrop->setScreen(screen);
    backdrop->setGeometry(screen->geometry());
    backdrop->show();
    backdrops_.emplace_back(backdrop);
    backgroundWindow = backdrop;
  }
  if (backgroundWindow) {
    copyRightView->setParent(backgroundWindow);
    placeFooter(copyRightView, backgroundWindow->size());
    copyRightView->show();
  }
  if (!screenChangeObserver) observeScreenChanges();
  window_->raise();
}

// Screens come and go and change their size while the window shows: each change puts the
// backdrop over the main screen again.
void RorezovSignInEx::observeScreenChanges() {
  screenChangeObserver = std::make_unique<QObject>();
  QObject* observer = screenChangeObserver.get();
  auto follow = [this, observer](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, observer,
                     [this] { adjustBackgroundToScreen(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  auto* app = qGuiApp;
  QObject::connect(app, &QGuiApplication::screenAdded, observer, [this, follow](QScreen* screen) {
    follow(screen);
    adjustBackgroundToScreen();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, observer,
                   [this] { adjustBackgroundToScreen(); });
  QObject::connect(app, &QGuiApplication::primaryScreenChanged, observer,
                   [this] { adjustBackgroundToScreen(); });
}

void RorezovSignInEx::adjustBackgroundToScreen() {
  std::optional<QRect> frame = mainScreenFrame(env_);
  if (!frame || !backgroundWindow) return;
  backgroundWindow->setGeometry(*frame);
  if (copyRightView != nullptr && copyRightView->parentWidget() == backgroundWindow)
    placeFooter(copyRightView, frame->size());
}

void RorezovSignInEx::loopThroughSubviews(QWidget* view) {
  for (QObject* child : view->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      label->setStyleSheet(label->styleSheet() + "color: white;");
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      const QString action = button->property("action").toString();
      if (action == "sendPushNotification_click:" || action == "userlogin_ProceedClick:" ||
          action == "offline_submitClick:" || action == "signInClick:") {
        stylePrimaryButton(button, button->text());
      } else if (action == "defaultlogin_click:" || action == "passwordless_click:" ||
                 action == "userlogin_CanelClick:") {
        styleSecondaryButton(button);
      } else if (button->isFlat()) {
        button->setStyleSheet("color: white;");
      }
    }
    loopThroughSubviews(widget);
  }
}

void RorezovSignInEx::applyPasswordLoginSetting() {
  for (auto* button : window_->findChildren<QPushButton*>())
    if (button->property("action").toString() == "defaultlogin_click:")
      button->setHidden(!passwordLoginAllowed);
}

void RorezovSignInEx::focusField(QWidget* field) {
  QPointer<QWidget> target = field;
  std::weak_ptr<PollState> weak = poll_;
  main_.post([weak, target] {
    auto state = weak.lock();
    if (!state || state->window == nullptr || !target) return;
    state->window->window_->raise();
    state->window->window_->activateWindow();
    target->setFocus();
  });
}

QLabel* RorezovSignInEx::qrHelpLabel() const {
  if (pushNotificationBtn == nullptr || pushNotificationBtn->parentWidget() == nullptr)
    return nullptr;
  const QString help =
      QString::fromStdString(L("IdentityClient.Mac.Qr.Help.Online",
                               "Scan QR-code with Ziruvod Identity app for Passwordless login."));
  for (QObject* child : pushNotificationBtn->parentWidget()->children()) {
    auto* label = qobject_cast<QLabel*>(child);
    if (label != nullptr && label->text() == help) return label;
  }
  return nullptr;
}

void RorezovSignInEx::showInfo(const std::string& text) {
  if (finished_) return;
  const QString shown = QString::fromStdString(text);
  infoMsg->setText(shown);
  infoMsg->show();
  if (auto* help = qrHelpLabel()) help->hide();
  stopTimer(infoHideTimer);
  infoHideTimer = main_.postAfter(seconds(kInfoShown), [this, shown] {
    infoHideTimer = 0;
    if (infoMsg->text() != shown) return;
    infoMsg->hide();
    if (auto* help = qrHelpLabel()) help->show();
  });
}

void RorezovSignInEx::restartPollTimer() {
  stopTimer(authPoolTimer);
  authPoolTimer = main_.repeat(seconds(kPollInterval), [this] { processPoolServiceThread(); });
}

bool RorezovSignInEx::initMainCP(PollState& state) {
  DaemonClient::Reply reply = state.call("qrStart", {{"mode", "login"}});
  std::optional<std::string> image;
  if (value(reply, "ok") == "true" && reply.count("id") != 0 && reply.count("payload") != 0) {
    const std::string& payload = reply.at("payload");
    image = BrandedQR::pngBase64(payload, state.tenantLogo);
    if (!image) image = CommonFunctions::qrCodeBase64String(payload);
  }
  std::lock_guard guard(state.mutex);
  if (image) {
    state.qrId = reply.at("id");
    state.qrBase64 = *image;
    state.startTime = state.now();
    state.offline = false;
    return true;
  }
  state.qrId.clear();
  state.offline = true;
  return false;
}

void RorezovSignInEx::InitQRCodeEx() {
  if (finished_) return;
  stopTimer(authInitModeTimer);
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
    const Status status = readStatus(reply);
    const bool online = status.configured && value(reply, "online") == "true" && initMainCP(*state);
    {
      std::lock_guard guard(state->mutex);
      if (!online) state->offline = true;
      state->statusLost = !status.answered;
    }
    toMain(state,
           [status, online](RorezovSignInEx& window) { window.applyStatus(status, online); });
  });
}

RorezovSignInEx::Status RorezovSignInEx::readStatus(const DaemonClient::Reply& reply) {
  Status status;
  // Every status the daemon gives says whether the machine is configured.
  status.answered = reply.count("configured") != 0;
  status.configured = value(reply, "configured") == "true";
  status.pushUser = value(reply, "pushUser");
  status.pushLocalUser = value(reply, "pushLocalUser");
  status.pushUserName = value(reply, "pushUserName");
  status.listUsers = value(reply, "listUsers") != "false";
  status.pushUsers = parsePushUsers(reply.count("pushUsers") ? reply.at("pushUsers") : "[]");
  status.locked = value(reply, "locked") == "true";
  status.passwordLogin = value(reply, "passwordLogin") != "false";
  status.passwordOnStockScreen = value(reply, "passwordScreen") == "macos";
  status.branding = value(reply, "branding") == "true";
  return status;
}

void RorezovSignInEx::applyStatus(const Status& status, bool online) {
  applyStatusSettings(status);
  if (online)
    SetOnLineMode();
  else
    SetOfflineMode();
  restartPollTimer();
  if (!isPrivilegeMode) restartUnlockTimer();
}

void RorezovSignInEx::applyStatusSettings(const Status& status) {
  pushUser = status.pushUser;
  pushLocalUser = status.pushLocalUser;
  pushUserName = status.pushUserName;
  pushUsers = status.pushUsers;
  listUsers = status.listUsers;
  poll_->lockedPending = status.locked;
  passwordLoginAllowed = status.passwordLogin;
  passwordOnStockScreen = status.passwordOnStockScreen;
  if (!isPrivilegeMode) applyPasswordLoginSetting();
  if (status.branding) {
    brandingImageView->show();
    if (tenantLogo && !tenantLogo->isNull())
      brandingImageView->setPixmap(
          QPixmap::fromImage(*tenantLogo)
              .scaled(brandingImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  const QString notConfigured = QString::fromStdString(
      L("IdentityClient.Mac.Error.NotConfigured",
        "This Mac is not configured for Ziruvod Identity yet. Use the default sign-in."));
  if (!status.configured) {
    infoMsg->setText(notConfigured);
    infoMsg->show();
  } else if (infoMsg->text() == notConfigured) {
    infoMsg->clear();
    infoMsg->hide();
  }
}

// The daemon was away at the start and has answered now: its settings take the place of the
// defaults the window started with.
void RorezovSignInEx::applyLateStatus(const Status& status) {
  applyStatusSettings(status);
  if (servicePaneShows()) showServicePane();
}

bool RorezovSignInEx::servicePaneShows() const {
  return !tabOnline->isHidden() || !tabOffline->isHidden();
}

void RorezovSignInEx::showServicePane() {
  bool offline;
  {
    std::lock_guard guard(poll_->mutex);
    offline = poll_->offline;
  }
  if (offline)
    SetOfflineMode();
  else
    SetOnLineMode();
}

void RorezovSignInEx::SetOnLineMode() {
  if (finished_) return;
  pushNotificationBtn->setHidden(pushUser.empty() && listUsers);
  if (!pushNotificationBtn->isHidden()) configurePushRecipient();
  if (pushChooser != nullptr) pushChooser->setHidden(pushNotificationBtn->isHidden());
  if (pushAccountField != nullptr) pushAccountField->setHidden(pushNotificationBtn->isHidden());
  backgroundImageView->show();
  onlineImageView->show();
  offlineImageView->hide();
  centerQRCodeImageView->hide();
  showQrImage();
  circularProgressbarView->hide();
  tabOnline->show();
  for (QWidget* other : {tabPushNotification, tabOffline, tabOtherUser, tabUserlogin})
    other->hide();
}

void RorezovSignInEx::SetOfflineMode() {
  if (finished_) return;
  backgroundImageView->show();
  offlineImageView->show();
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           onlineImageView, centerQRCodeImageView, circularProgressbarView, tabPushNotification})
    hidden->hide();
  tabOffline->show();
  for (QWidget* other : {tabOnline, tabOtherUser, tabUserlogin}) other->hide();
  if (listUsers && !pushLocalUser.empty() && Offline_txtUsername->text().isEmpty()) {
    Offline_txtUsername->setText(QString::fromStdString(pushLocalUser));
    focusField(Offline_txtCode);
  }
}

void RorezovSignInEx::goOffline() {
  if (finished_) return;
  {
    std::lock_guard guard(poll_->mutex);
    poll_->qrId.clear();
    poll_->offline = true;
    poll_->lastOnlineAttempt = poll_->now();
  }
  SetOfflineMode();
  restartPollTimer();
}

void RorezovSignInEx::processPoolServiceThread() {
  if (finished_ || servicePolling_) return;
  servicePolling_ = true;
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak] {
    auto state = weak.lock();
    if (!state) return;
    doServicePoll(state);
    state->main->post([weak] {
      auto alive = weak.lock();
      if (alive && alive->window != nullptr) alive->window->servicePolling_ = false;
    });
  });
}

void RorezovSignInEx::doServicePoll(const std::shared_ptr<PollState>& state) {
  if (state->awaitingUserPassword || state->finished) return;
  // What a tick finds changes the panes of the QR and the offline code only: a pane the person
  // opened while the request was on its way stays. The state it leaves decides the pane shown
  // when the person comes back.
  auto post = [&state](std::function<void(RorezovSignInEx&)> work) {
    toMain(state, [work = std::move(work)](RorezovSignInEx& w) {
      if (w.servicePaneShows()) work(w);
    });
  };
  const double now = state->now();
  bool offline, statusLost;
  std::string id;
  double startTime;
  {
    std::lock_guard guard(state->mutex);
    offline = state->offline;
    statusLost = state->statusLost;
    id = state->qrId;
    startTime = state->startTime;
    if (offline) {
      if (now - state->lastOnlineAttempt < kOfflineRetry) return;
      state->lastOnlineAttempt = now;
    }
  }
  if (offline) {
    if (statusLost) {
      // The daemon was away when the window started: its status is read again until it answers.
      DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
      const Status status = readStatus(reply);
      if (!status.answered) return;
      {
        std::lock_guard guard(state->mutex);
        state->statusLost = false;
      }
      state->lockedPending = status.locked;
      toMain(state, [status](RorezovSignInEx& w) { w.applyLateStatus(status); });
      if (!status.configured || value(reply, "online") != "true") return;
    }
    if (initMainCP(*state)) post([](RorezovSignInEx& w) { w.SetOnLineMode(); });
    return;
  }

  bool checkReachability = false;
  {
    std::lock_guard guard(state->mutex);
    if (now - state->lastReachabilityCheck >= kReachabilityInterval) {
      state->lastReachabilityCheck = now;
      checkReachability = true;
    }
  }
  if (checkReachability) {
    DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
    if (value(reply, "online") == "false") {
      {
        std::lock_guard guard(state->mutex);
        state->qrId.clear();
        state->offline = true;
        state->lastOnlineAttempt = now;
      }
      post([](RorezovSignInEx& w) { w.SetOfflineMode(); });
      return;
    }
  }

  if (!id.empty() && now - startTime < kQrLifetime) {
    DaemonClient::Reply reply = state->call("qrPoll", {{"id", id}});
    const std::string pollState = value(reply, "state");
    if (pollState == "pending") return;
    {
      std::lock_guard guard(state->mutex);
      // A reply for a code that is no longer current is dropped.
      if (state->qrId != id) return;
      if (pollState == "unavailable")
        state->offline = true;
      else
        state->qrId.clear();
    }
    post([pollState, reply, id](RorezovSignInEx& w) { w.handlePoll(pollState, reply); });
    return;
  }

  const bool ok = initMainCP(*state);
  post([ok](RorezovSignInEx& w) {
    if (ok)
      w.SetOnLineMode();
    else
      w.SetOfflineMode();
  });
}

void RorezovSignInEx::handlePoll(const std::string& state, const DaemonClient::Reply& reply) {
  if (state == "approved") {
    signInWith(reply);
  } else if (state == "error") {
    auto text = Texts::shared().message(reply.count("message") ? std::optional(reply.at("message"))
                                                               : std::nullopt);
    showInfo(
        text.value_or(L("IdentityClient.Mac.Qr.Error.SigninFailed", "Sign-in failed. Try again.")));
  } else if (state == "unavailable") {
    SetOfflineMode();
  } else if (state == "enroll") {
    showUserLoginScreen(value(reply, "user"), value(reply, "grant"),
                        value(reply, "fixed") == "true",
                        reply.count("kind") != 0 ? reply.at("kind") : "link");
  }
}

void RorezovSignInEx::showSuccess() {
  brandingImageView->hide();
  circularProgressbarView->show();
  circularProgressbarView->displayIfNeeded();
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           backgroundImageView, offlineImageView, onlineImageView, centerQRCodeImageView, tabOnline,
           tabOffline, tabOtherUser, tabUserlogin, tabPushNotification})
    hidden->hide();
}

void RorezovSignInEx::process_login(const std::string& userName, const std::string& passWord,
                                    platform::directory::PasswordOrigin origin) {
  if (finished_) return;
  infoMsg->setText({});
  auto strip = [](std::string text) {
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  };
  const std::string user = strip(userName);
  if (!env_.checkPassword || !env_.checkPassword(user, strip(passWord), origin)) {
    logger().info("password check failed for %{private}s", {user});
    infoMsg->setText(
        QString::fromStdString(L("IdentityClient.Mac.UserLogin.Error.InvalidCredentials",
                                 "Invalid credentials, please try again.")));
    infoMsg->show();
    return;
  }
  showSuccess();
  if (!mechCallbacks || !mechEngine) return;
  AuthorizationValue name{userName.size(), const_cast<char*>(userName.data())};
  AuthorizationValue secret{passWord.size(), const_cast<char*>(passWord.data())};
  // One result per evaluation: nothing after this point may write or answer again.
  finished_ = true;
  poll_->finished = true;
  stopTimer(authPoolTimer);
  stopTimer(authInitModeTimer);
  stopTimer(authAutoUnlockTimer);
  stopTimer(authPushNotificationPoolTimer);
  mechCallbacks->SetContextValue(*mechEngine, "username", kAuthorizationContextFlagExtractable,
                                 &name);
  mechCallbacks->SetContextValue(*mechEngine, "password", kAuthorizationContextFlagExtractable,
                                 &secret);
  password->clear();
  if (UserLogin_txtPassword != nullptr) UserLogin_txtPassword->clear();
  const OSStatus status = mechCallbacks->SetResult(*mechEngine, kAuthorizationResultAllow);
  if (status != errAuthorizationSuccess) {
    logger().error("setting the result failed: %d", {static_cast<int>(status)});
    return;
  }
  stopTimer(authEndTimer);
  authEndTimer = main_.repeat(seconds(1.0), [this] { closeWindow(); });
}

void RorezovSignInEx::closeWindow() {
  if (!env_.desktopLoaded || !env_.desktopLoaded()) return;
  close();
  if (env_.terminate) env_.terminate();
}

void RorezovSignInEx::close() {
  closed_ = true;
  finished_ = true;
  poll_->finished = true;
  stopTimer(authInitModeTimer);
  stopTimer(authEndTimer);
  stopTimer(authPoolTimer);
  stopTimer(authAutoUnlockTimer);
  stopTimer(authPushNotificationPoolTimer);
  stopTimer(infoHideTimer);
  screenChangeObserver.reset();
  for (auto& backdrop : backdrops_)
    if (backdrop) backdrop->close();
  backdrops_.clear();
  if (copyRightView != nullptr && copyRightView->parent() == nullptr) delete copyRightView;
  copyRightView = nullptr;
  if (window_) window_->close();
  // The window is gone for good: what it asked lets go of it, and nothing of it is left running.
  requests_->close();
}

SignInEnvironment defaultSignInEnvironment(platform::ui::MainThread& main, DaemonChannel& daemon) {
  SignInEnvironment env;
  env.main = &main;
  env.daemon = &daemon;
  // Always through root's password check: at the login window this process runs as the agent
  // account, which cannot read the password file, and one road is what gets tested.
  env.checkPassword = [](const std::string& user, const std::string& password,
                         platform::directory::PasswordOrigin origin) {
    auto answer = platform::directory::checkPasswordWithService(user, password, origin);
    if (!answer) logger().error("the password check is unavailable");
    return answer.value_or(false);
  };
  // The desktop is up once the session of the person now at the console reports it.
  env.desktopLoaded = [] {
    auto console = platform::system::LocalSystemInfo().consoleUser();
    return console.has_value() && platform::system::desktopLoaded(console->uid);
  };
  // The host application ends once the sign-in window has closed after a sign-in.
  env.terminate = [] { QCoreApplication::quit(); };
  env.loadTexts = [&daemon] { Texts::shared().load(daemon); };
  env.tenantLogo = [&daemon] { return BrandedQR::tenantLogo(daemon); };
  env.desktopPicture = loadDesktopPicture;
  return env;
}

std::optional<QImage> loadDesktopPicture() {
  auto address = platform::readFile(platform::systemPath("/etc/ziruvod/desktop-picture"), 4096);
  if (!address) return std::nullopt;
  std::string path = address->substr(0, address->find('\n'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  QImage picture;
  if (!picture.load(QString::fromStdString(platform::systemPath(path))) || picture.isNull()) {
    return std::nullopt;
  }
  return picture;
}

// The current QR code, as the daemon last sent it, in the online pane.
void RorezovSignInEx::showQrImage() {
  std::string base64;
  {
    std::lock_guard guard(poll_->mutex);
    base64 = poll_->qrBase64;
  }
  if (auto bytes = platform::base64::decode(base64)) {
    QImage image;
    if (image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                           static_cast<int>(bytes->size()), "PNG")) {
      onlineImageView->setPixmap(QPixmap::fromImage(image).scaled(
          onlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
  }
}

// An approved answer names the person and carries the password: every poll stops and the
// sign-in goes on with them.
void RorezovSignInEx::signInWith(const DaemonClient::Reply& reply) {
  stopTimer(authPoolTimer);
  stopTimer(authAutoUnlockTimer);
  stopTimer(authPushNotificationPoolTimer);
  std::string user = value(reply, "user");
  std::string pass = value(reply, "password");
  user.push_back('\0');
  pass.push_back('\0');
  process_login(user, pass, platform::directory::PasswordOrigin::handedBack);
}

}  // namespace varovuruz
