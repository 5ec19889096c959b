#include "config-app/view_controller.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWindow>
#include <mutex>

#include "config-app/widgets.h"

namespace diruzivaz {

// Hands replies from request threads to the GUI thread until the window closes it; what is
// handed over after that, or was still queued, is dropped.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(platform::ui::MainThread& mainThread) : mainThread_(mainThread) {}

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    mainThread_.post([self = shared_from_this(), task = std::move(task)] {
      if (self->open()) task();
    });
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }

 private:
  bool open() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !closed_;
  }
  platform::ui::MainThread& mainThread_;
  std::mutex mutex_;
  bool closed_ = false;
};

namespace {

const QString kEllipsis = QStringLiteral("\u2026");
constexpr char kNotRunning[] = "The Ziruvod Identity service is not running.";
constexpr char kWaiting[] = "Waiting for administrator approval\u2026";
constexpr char kFullDiskAccessAddress[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The window keeps its system title bar, so its content needs no room for title-bar buttons.
constexpr int kTopMargin = 20;
// A check box or radio button here carries its own padding: this spacing gives the options the
// pitch of a compact list.
constexpr int kOptionSpacing = 2;

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string valueOf(const Reply& reply, const std::string& key) {
  auto found = reply.find(key);
  return found == reply.end() ? std::string() : found->second;
}

bool succeeded(const Reply& reply) { return valueOf(reply, "ok") == "true"; }

// Sizes are given in the window's points, one pixel each.
QFont pointFont(int size, QFont::Weight weight = QFont::Normal) {
  QFont f = QApplication::font();
  f.setPixelSize(size);
  f.setWeight(weight);
  // The narrow face, where there is one, keeps the window's texts within its fixed size.
  f.setStretch(QFont::Condensed);
  return f;
}

void setTextColor(QWidget* widget, Rgb rgb) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, toQColor(rgb));
  p.setColor(QPalette::Text, toQColor(rgb));
  widget->setPalette(p);
}

void setBackground(QWidget* widget, QColor color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::Window, color);
  widget->setPalette(p);
  widget->setAutoFillBackground(true);
}

QLabel* label(const QString& text, int size, QFont::Weight weight, Rgb color) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(pointFont(size, weight));
  setTextColor(l, color);
  return l;
}

// The working area's width inside its margins.
constexpr int kPaneWidth = 660 - 210 - 2 * 24;

// A help text wrapped at `width`, sized to its lines, so layouts never squeeze it.
QLabel* wrapping(const QString& text, int width = kPaneWidth) {
  QLabel* l = label(text, 11, QFont::Normal, Colors::muted);
  l->setWordWrap(true);
  const QRect lines =
      QFontMetrics(l->font()).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text);
  l->setFixedSize(width, lines.height() + 2);
  return l;
}

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QVBoxLayout* stack(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

ViewController::Tab tabOf(int raw) {
  if (raw < 0 || raw > 3) return ViewController::Tab::connection;
  return static_cast<ViewController::Tab>(raw);
}

}  // namespace

ViewController::ViewController(platform::ui::MainThread& mainThread,
                               std::shared_ptr<AdminChannel> admin,
                               platform::dispatch::Queue& requests, SettingsOpener& opener,
                               QWidget* parent)
    : QWidget(parent),
      txtAccountURL(new QLineEdit),
      txtAppId(new QLineEdit),
      txtAppKey(new QLineEdit),
      txtTenantId(new QLineEdit),
      radioZiruvod(new QRadioButton("Ziruvod approval (QR code, push or offline code)")),
      radioMacOS(new QRadioButton("macOS password")),
      chkSudoFallback(new QCheckBox("If a sudo approval is cancelled, ask for the macOS password")),
      chkPromptFallback(
          new QCheckBox("Offer the macOS password to accounts not linked on this Mac yet")),
      radioLoginZiruvod(new QRadioButton("Ziruvod sign-in screen")),
      radioLoginMacOS(new QRadioButton("macOS sign-in screen (password, Touch ID unlock)")),
      chkPasswordLogin(new QCheckBox("Allow sign-in with the macOS password")),
      chkPasswordScreen(new QCheckBox("Use the macOS sign-in screen for password sign-in")),
      chkTouchId(new QCheckBox("Allow Touch ID (checked with Rorezov each time)")),
      chkBranding(new QCheckBox("Show the company logo on the sign-in screen")),
      tabs(new QTabBar),
      messageLabel(new QLabel),
      saveButton(new QPushButton("Save")),
      rorezovDot(new StatusDot),
      rorezovValue(new ElidedLabel(QStringLiteral("Checking\u2026"))),
      loginValue(new ElidedLabel(kEllipsis)),
      sudoDot(new StatusDot),
      sudoValue(new ElidedLabel(kEllipsis)),
      fdaLink(new QPushButton("Open Full Disk Access")),
      mainThread_(mainThread),
      admin_(std::move(admin)),
      requests_(requests),
      opener_(opener),
      dispatcher_(std::make_shared<Dispatcher>(mainThread)),
      approvalGroup_(new QButtonGroup(this)),
      loginGroup_(new QButtonGroup(this)) {
  txtAppKey->setEchoMode(QLineEdit::Password);
  // Each pair excludes only its own partner.
  approvalGroup_->addButton(radioZiruvod);
  approvalGroup_->addButton(radioMacOS);
  loginGroup_->addButton(radioLoginZiruvod);
  loginGroup_->addButton(radioLoginMacOS);

  // Before the daemon's settings arrive the controls hold the daemon's own defaults, so a save
  // after a failed load sends what the daemon would assume anyway.
  const Settings defaults;
  radioZiruvod->setChecked(defaults.ziruvodApproval);
  radioMacOS->setChecked(!defaults.ziruvodApproval);
  chkSudoFallback->setChecked(defaults.sudoFallback);
  chkPromptFallback->setChecked(defaults.promptFallback);
  chkTouchId->setChecked(defaults.touchId);
  chkBranding->setChecked(defaults.branding);
  radioLoginZiruvod->setChecked(!defaults.loginMacOS);
  radioLoginMacOS->setChecked(defaults.loginMacOS);
  chkPasswordLogin->setChecked(defaults.passwordLogin);
  chkPasswordScreen->setChecked(defaults.passwordScreen);
  promptOptionsFollowApproval();
  updatePasswordOptions();

  setFixedSize(660, 460);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(buildRail());
  root->addWidget(buildMain(), 1);

  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setTabToolTip(i, QStringLiteral("Command+%1").arg(i + 1));
  }
  qApp->installEventFilter(this);
  loadConfig();
  refreshStatus();
  statusTimer_ = mainThread_.repeat(std::chrono::seconds(10), [this] { refreshStatus(); });
}

ViewController::~ViewController() {
  dispatcher_->close();
  mainThread_.cancel(statusTimer_);
  qApp->removeEventFilter(this);
}

QWidget* ViewController::buildRail() {
  auto* rail = new QWidget;
  rail->setObjectName("rail");
  rail->setFixedWidth(210);
  setBackground(rail, toQColor(Colors::navy));

  auto* logoBox = new QFrame;
  logoBox->setObjectName("logoBox");
  logoBox->setFixedSize(40, 40);
  logoBox->setStyleSheet("#logoBox { background: white; border-radius: 10px; }");
  auto* logo = new QLabel(logoBox);
  logo->setGeometry(4, 4, 32, 32);
  logo->setAlignment(Qt::AlignCenter);
  QPixmap image(":/diruzivaz/logo.png");
  if (!image.isNull()) {
    logo->setPixmap(image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }

  auto* titles = stack(4);
  titles->addWidget(label("CONFIGURATOR", 11, QFont::Medium, Colors::pale));
  titles->addWidget(label("Ziruvod Identity", 16, QFont::Bold, Rgb{255, 255, 255}));
  auto* header = stack(14);
  header->addWidget(logoBox);
  header->addLayout(titles);

  for (ElidedLabel* value : {rorezovValue, loginValue, sudoValue}) {
    value->setFont(pointFont(12, QFont::DemiBold));
    setTextColor(value, Rgb{255, 255, 255});
  }
  fdaLink->setFlat(true);
  fdaLink->setCursor(Qt::PointingHandCursor);
  QFont linkFont = pointFont(11);
  linkFont.setUnderline(true);
  fdaLink->setFont(linkFont);
  fdaLink->setStyleSheet(
      "QPushButton { color: white; border: none; padding: 0; text-align: left; }");
  fdaLink->setVisible(false);
  connect(fdaLink, &QPushButton::clicked, this, [this] { openFullDiskAccess(); });

  auto row = [](const QString& caption, QWidget* value) {
    auto* layout = stack(2);
    layout->addWidget(label(caption, 11, QFont::Normal, Colors::pale));
    layout->addWidget(value);
    return layout;
  };
  auto dotted = [](StatusDot* dot, ElidedLabel* value) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    layout->addWidget(value, 1);
    return holder;
  };

  auto* status = stack(12);
  status->addLayout(row("Rorezov", dotted(rorezovDot, rorezovValue)));
  status->addLayout(row("Login screen", loginValue));
  auto* sudoBlock = stack(2);
  sudoBlock->addLayout(row("sudo approval", dotted(sudoDot, sudoValue)));
  sudoBlock->addWidget(fdaLink, 0, Qt::AlignLeft);
  status->addLayout(sudoBlock);

  const QString version = QCoreApplication::applicationVersion();
  versionLabel = label("Version " + version, 11, QFont::Normal, Colors::pale);

  auto* layout = new QVBoxLayout(rail);
  layout->setContentsMargins(20, kTopMargin, 16, 20);
  layout->setSpacing(0);
  layout->addLayout(header);
  layout->addSpacing(26);
  layout->addLayout(status);
  layout->addStretch(1);
  layout->addWidget(versionLabel);
  return rail;
}

QWidget* ViewController::field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                               bool monospace) {
  edit->setPlaceholderText(placeholder);
  if (monospace) {
    QFont mono = pointFont(12);
    mono.setFamily("DejaVu Sans Mono");
    mono.setStyleHint(QFont::Monospace);
    edit->setFont(mono);
  } else {
    edit->setFont(pointFont(13));
  }
  auto* holder = new QWidget;
  auto* layout = stack(4);
  holder->setLayout(layout);
  layout->setAlignment(Qt::Alignment());
  layout->addWidget(label(caption, 11, QFont::Normal, Colors::muted));
  layout->addWidget(edit);
  return holder;
}

QWidget* ViewController::buildMain() {
  auto* area = new QWidget;
  area->setObjectName("workingArea");
  // The working area is always light, whatever the desktop's theme.
  QPalette light = area->palette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    light.setColor(QPalette::Active, role, Qt::black);
    light.setColor(QPalette::Inactive, role, Qt::black);
    light.setColor(QPalette::Disabled, role, QColor(160, 160, 160));
  }
  light.setColor(QPalette::Button, QColor(240, 240, 240));
  area->setPalette(light);
  area->setAutoFillBackground(true);

  for (const char* title : {"Connection", "Sign-in", "Accounts", "Look"}) tabs->addTab(title);
  tabs->setExpanding(true);
  tabs->setDrawBase(false);
  tabs->setFocusPolicy(Qt::NoFocus);
  tabs->setCurrentIndex(0);
  // Only a person's click switches panes; selecting a tab from code never re-enters here.
  connect(tabs, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0) tabChanged(index);
  });

  // Connection.
  auto* connection = new QWidget;
  auto* c = stack(10);
  c->setAlignment(Qt::AlignTop);
  connection->setLayout(c);
  c->addWidget(field("Account URL", txtAccountURL, "https://example.rorezov.com", false));
  c->addWidget(field("Key", txtAppId, "", true));
  c->addWidget(field("Secret", txtAppKey, "", true));
  c->addWidget(field("Tenant ID", txtTenantId, "", true));
  c->addWidget(wrapping("The secret is never shown again. Leave it empty to keep the saved one."));

  // Sign-in. Its options are taller than the room the fixed window leaves, on some desktops:
  // the pane scrolls rather than squeezing them.
  auto* signInContent = new QWidget;
  auto* s = stack(18);
  signInContent->setLayout(s);
  auto* signIn = new QScrollArea;
  signIn->setObjectName("signInScroll");
  signIn->setFrameShape(QFrame::NoFrame);
  signIn->setWidgetResizable(true);
  signIn->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  signIn->setWidget(signInContent);
  auto sectionTitle = [](const QString& text) {
    return label(text, 13, QFont::DemiBold, Colors::navy);
  };
  for (QWidget* option : std::initializer_list<QWidget*>{
           radioZiruvod, radioMacOS, chkSudoFallback, chkPromptFallback, radioLoginZiruvod,
           radioLoginMacOS, chkPasswordLogin, chkPasswordScreen, chkTouchId, chkBranding}) {
    option->setFont(pointFont(13));
  }
  auto* group1 = stack(kOptionSpacing);
  group1->addWidget(sectionTitle("Login and lock screen"));
  group1->addWidget(radioLoginZiruvod);
  group1->addWidget(radioLoginMacOS);
  group1->addWidget(chkPasswordLogin);
  group1->addWidget(chkPasswordScreen);
  group1->addWidget(wrapping(
      "\"Go back to the default Sign-in window\" on the Ziruvod screen opens a password form, or "
      "the sign-in screen of macOS with a \"Passwordless Login\" button to come back. Without "
      "password sign-in, an account needs the Rorezov app or an offline code to sign in.",
      380));
  auto* group2 = stack(kOptionSpacing);
  group2->addWidget(sectionTitle("Admin prompts and sudo"));
  group2->addWidget(radioZiruvod);
  group2->addWidget(radioMacOS);
  auto* group3 = stack(kOptionSpacing);
  group3->addWidget(chkTouchId);
  group3->addWidget(chkSudoFallback);
  group3->addWidget(chkPromptFallback);
  group3->addWidget(wrapping(
      "An account is linked with its first approval (QR code with the Rorezov app). Without this "
      "option, admin prompts cannot be approved before that.",
      380));
  s->addLayout(group1);
  s->addLayout(group2);
  s->addLayout(group3);
  for (QRadioButton* radio : {radioZiruvod, radioMacOS}) {
    connect(radio, &QRadioButton::clicked, this, [this, radio] { modeChanged(radio); });
  }
  for (QRadioButton* radio : {radioLoginZiruvod, radioLoginMacOS}) {
    connect(radio, &QRadioButton::clicked, this, [this, radio] { loginChanged(radio); });
  }
  connect(chkPasswordLogin, &QCheckBox::clicked, this, [this] { passwordLoginChanged(); });

  // Accounts.
  auto* accountsPane = new QWidget;
  auto* a = stack(10);
  a->setAlignment(Qt::AlignTop);
  accountsPane->setLayout(a);
  a->addWidget(
      wrapping("Unlinking removes this Mac from the user's devices in Rorezov. The Mac account and "
               "its files "
               "stay; the next Ziruvod sign-in links the account again."));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("accountScroll");
  scroll->setFixedHeight(196);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* rowsHost = new QWidget;
  rowsHost->setObjectName("accountRowsHost");
  accountRows = new QVBoxLayout(rowsHost);
  accountRows->setContentsMargins(0, 0, 0, 0);
  accountRows->setSpacing(0);
  accountRows->setAlignment(Qt::AlignTop);
  scroll->setWidget(rowsHost);
  a->addWidget(scroll);

  // Look.
  auto* look = new QWidget;
  auto* l = stack(6);
  look->setLayout(l);
  l->addWidget(chkBranding);
  l->addWidget(wrapping("The logo is downloaded from your Rorezov tenant."));

  panes = {connection, signIn, accountsPane, look};
  auto* host = new QWidget;
  auto* hostLayout = new QGridLayout(host);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* pane : panes) {
    hostLayout->addWidget(pane, 0, 0, pane == signIn ? Qt::Alignment() : Qt::AlignTop);
  }

  // Bottom bar.
  messageLabel->setObjectName("messageLabel");
  messageLabel->setTextFormat(Qt::PlainText);
  messageLabel->setFont(pointFont(11));
  setTextColor(messageLabel, Colors::muted);
  messageLabel->setWordWrap(true);
  messageLabel->setMaximumWidth(230);
  closeButton = new QPushButton("Close");
  connect(closeButton, &QPushButton::clicked, this, [this] { closeApp(); });
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
  for (QPushButton* button : {closeButton, saveButton}) {
    button->setFont(pointFont(13));
    button->setAutoDefault(false);
  }
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->addWidget(messageLabel);
  bar->addStretch(1);
  bar->addWidget(closeButton);
  bar->addWidget(saveButton);

  auto* layout = new QVBoxLayout(area);
  layout->setContentsMargins(24, kTopMargin, 24, 18);
  layout->setSpacing(0);
  layout->addWidget(tabs);
  layout->addSpacing(20);
  layout->addWidget(host, 1);
  layout->addSpacing(12);
  layout->addWidget(separator());
  layout->addSpacing(12);
  layout->addLayout(bar);

  showTab(Tab::connection);
  return area;
}

void ViewController::showTab(Tab tab) {
  const int index = static_cast<int>(tab);
  tabs->setCurrentIndex(index);
  for (size_t i = 0; i < panes.size(); ++i) panes[i]->setVisible(static_cast<int>(i) == index);
  if (tab == Tab::accounts) {
    saveButton->setVisible(false);
    saveButton->setEnabled(false);
    returnSaves_ = false;
    loadAccounts();
  } else {
    saveButton->setVisible(true);
    // A save waiting for approval keeps Save off, whatever tab is shown meanwhile.
    saveButton->setEnabled(!saving_);
    returnSaves_ = true;
  }
}

void ViewController::tabChanged(int index) { showTab(tabOf(index)); }

void ViewController::promptOptionsFollowApproval() {
  const bool ziruvod = radioZiruvod->isChecked();
  for (QCheckBox* option : {chkSudoFallback, chkPromptFallback, chkTouchId}) {
    option->setEnabled(ziruvod);
  }
}

void ViewController::modeChanged(QRadioButton* clicked) {
  radioZiruvod->setChecked(clicked == radioZiruvod);
  radioMacOS->setChecked(clicked == radioMacOS);
  promptOptionsFollowApproval();
}

void ViewController::loginChanged(QRadioButton* clicked) {
  radioLoginZiruvod->setChecked(clicked == radioLoginZiruvod);
  radioLoginMacOS->setChecked(clicked == radioLoginMacOS);
  updatePasswordOptions();
}

void ViewController::passwordLoginChanged() { updatePasswordOptions(); }

void ViewController::updatePasswordOptions() {
  const bool ziruvodScreen = radioLoginZiruvod->isChecked();
  chkPasswordLogin->setEnabled(ziruvodScreen);
  chkPasswordScreen->setEnabled(ziruvodScreen && chkPasswordLogin->isChecked());
}

bool ViewController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != window()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;

  if (modifiers == Qt::NoModifier) {
    if (key->key() == Qt::Key_Escape) {
      closeApp();
      return true;
    }
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && returnSaves_) {
      if (saveButton->isEnabled()) save();
      return true;
    }
    return false;
  }
  // Command with a digit picks a tab; Command with anything else passes on.
  if (modifiers != Qt::ControlModifier) return false;
  if (key->key() < Qt::Key_0 || key->key() > Qt::Key_9) return false;
  const int n = key->key() - Qt::Key_0;
  if (n < 1 || n > tabs->count()) return false;
  showTab(tabOf(n - 1));
  return true;
}

void ViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QWidget* w = window();
  w->setWindowTitle("Ziruvod Identity");
  if (QScreen* screen = w->screen()) {
    w->move(screen->availableGeometry().center() - w->rect().center());
  }
  w->activateWindow();
}

void ViewController::mousePressEvent(QMouseEvent* event) {
  // The window moves when dragged by its background.
  if (event->button() == Qt::LeftButton && window()->windowHandle() != nullptr) {
    window()->windowHandle()->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

void ViewController::openFullDiskAccess() { opener_.open(kFullDiskAccessAddress); }

void ViewController::closeApp() {
  window()->close();
  QCoreApplication::quit();
}

void ViewController::showMessage(const std::string& text) { messageLabel->setText(q(text)); }

void ViewController::request(const std::string& cmd, Args args, bool authorize,
                             std::function<void(const Reply&)> done) {
  // Calls may overlap and may never end: the queue's few threads take them in turn.
  auto arguments = std::make_shared<Args>(std::move(args));
  requests_.async([admin = admin_, dispatcher = dispatcher_, cmd, arguments, authorize,
                   done = std::move(done)] {
    Reply reply = admin->call(cmd, *arguments, authorize);
    // A secret travels in this request only; the request keeps no copy once the daemon answered.
    for (auto& [key, value] : *arguments) std::fill(value.begin(), value.end(), '\0');
    arguments->clear();
    dispatcher->post([done, reply = std::move(reply)] { done(reply); });
  });
}

void ViewController::loadConfig() {
  request("getConfig", {}, false, [this](const Reply& reply) {
    if (!succeeded(reply)) {
      const std::string message = valueOf(reply, "message");
      showMessage(message.empty() ? kNotRunning : message);
      return;
    }
    const LoadedConfig loaded = settingsFromConfig(reply);
    const Settings& s = loaded.settings;
    txtAccountURL->setText(q(s.accountURL));
    txtAppId->setText(q(s.appId));
    txtAppKey->clear();
    txtTenantId->setText(q(s.tenantId));
    appKeySet = loaded.appKeySet;
    txtAppKey->setPlaceholderText(appKeySet ? "Saved" : "");
    radioZiruvod->setChecked(s.ziruvodApproval);
    radioMacOS->setChecked(!s.ziruvodApproval);
    chkSudoFallback->setChecked(s.sudoFallback);
    chkPromptFallback->setChecked(s.promptFallback);
    chkTouchId->setChecked(s.touchId);
    promptOptionsFollowApproval();
    chkBranding->setChecked(s.branding);
    radioLoginZiruvod->setChecked(!s.loginMacOS);
    radioLoginMacOS->setChecked(s.loginMacOS);
    chkPasswordLogin->setChecked(s.passwordLogin);
    chkPasswordScreen->setChecked(s.passwordScreen);
    updatePasswordOptions();
  });
}

Settings ViewController::readSettings() const {
  Settings s;
  s.accountURL = txtAccountURL->text().toStdString();
  s.appId = txtAppId->text().toStdString();
  s.appKey = txtAppKey->text().toStdString();
  s.tenantId = txtTenantId->text().toStdString();
  s.ziruvodApproval = radioZiruvod->isChecked();
  s.sudoFallback = chkSudoFallback->isChecked();
  s.promptFallback = chkPromptFallback->isChecked();
  s.touchId = chkTouchId->isChecked();
  s.branding = chkBranding->isChecked();
  s.loginMacOS = radioLoginMacOS->isChecked();
  s.passwordLogin = chkPasswordLogin->isChecked();
  s.passwordScreen = chkPasswordScreen->isChecked();
  return s;
}

void ViewController::save() {
  if (saving_) return;
  Settings settings = readSettings();
  if (auto refusal = saveRefusal(settings, appKeySet)) {
    showTab(Tab::connection);
    showMessage(*refusal);
    return;
  }
  saving_ = true;
  saveButton->setEnabled(false);
  showMessage(kWaiting);
  Args args = setConfigArgs(settings);
  std::fill(settings.appKey.begin(), settings.appKey.end(), '\0');
  // A typed secret stays in its (masked) field until the daemon has stored it: a refused or
  // cancelled save sends it again when retried.
  request("setConfig", std::move(args), true, [this](const Reply& reply) {
    saving_ = false;
    saveButton->setEnabled(returnSaves_);
    if (succeeded(reply)) {
      appKeySet = true;
      txtAppKey->clear();
      txtAppKey->setPlaceholderText("Saved");
      showMessage(valueOf(reply, "SudoHook") == "blocked"
                      ? "Saved. sudo approval needs Full Disk Access for Zuzudaz."
                      : "Saved.");
      refreshStatus();
      return;
    }
    const std::string message = valueOf(reply, "message");
    showMessage(message.empty() ? "The configuration was not saved." : message);
  });
}

void ViewController::refreshStatus() {
  // One status request at a time: a daemon that does not answer holds one, not one per refresh.
  // A refresh asked for meanwhile follows the answer.
  if (statusOnItsWay_) {
    statusAgain_ = true;
    return;
  }
  statusOnItsWay_ = true;
  request("getStatus", {}, false, [this](const Reply& reply) {
    statusOnItsWay_ = false;
    applyStatus(reply);
    if (statusAgain_) {
      statusAgain_ = false;
      refreshStatus();
    }
  });
}

void ViewController::applyStatus(const Reply& reply) {
  const RailStatus status = railStatus(reply);
  rorezovValue->setText(q(status.service.text));
  rorezovDot->setColor(status.service.dot);
  if (status.login) loginValue->setText(q(*status.login));
  if (status.sudo) {
    sudoValue->setText(q(status.sudo->text));
    sudoDot->setColor(status.sudo->dot);
  }
  if (status.fullDiskAccessLink) fdaLink->setVisible(*status.fullDiskAccessLink);
}

void ViewController::loadAccounts() {
  request("listUsers", {}, false, [this](const Reply& reply) {
    if (!succeeded(reply)) {
      const std::string message = valueOf(reply, "message");
      showMessage(message.empty() ? kNotRunning : message);
      return;
    }
    accounts = parseUsers(valueOf(reply, "Users"));
    renderAccounts();
  });
}

void ViewController::renderAccounts() {
  while (QLayoutItem* item = accountRows->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  if (accounts.empty()) {
    QLabel* empty =
        label("No account is linked yet. An account is linked at its first Ziruvod sign-in.", 12,
              QFont::Normal, Colors::muted);
    empty->setObjectName("emptyAccounts");
    empty->setWordWrap(true);
    accountRows->addWidget(empty);
    return;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Account& account = accounts[i];
    auto* row = new QWidget;
    row->setObjectName("accountRow");
    auto* text = stack(2);
    QLabel* title = label(q(account.title()), 13, QFont::DemiBold, Colors::navy);
    title->setObjectName("accountTitle");
    text->addWidget(title);
    for (const std::string& line : {account.detailLine(), account.badgeLine()}) {
      if (line.empty()) continue;
      auto* small = new ElidedLabel(q(line));
      small->setObjectName("accountLine");
      small->setFont(pointFont(11));
      setTextColor(small, Colors::muted);
      text->addWidget(small);
    }
    auto* button = new QPushButton("Unlink");
    button->setFont(pointFont(13));
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] { unlinkClicked(index); });
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 4, 8);
    layout->addLayout(text, 1);
    layout->addWidget(button, 0, Qt::AlignVCenter);
    accountRows->addWidget(row);
    if (i + 1 < accounts.size()) {
      QFrame* line = separator();
      line->setObjectName("accountSeparator");
      accountRows->addWidget(line);
    }
  }
}

void ViewController::unlinkClicked(int index) {
  if (index < 0 || static_cast<size_t>(index) >= accounts.size()) return;
  const Account account = accounts[static_cast<size_t>(index)];
  auto* alert = new QMessageBox(QMessageBox::NoIcon, q(account.confirmationMessage()),
                                q(account.confirmationText()), QMessageBox::NoButton, this);
  alert->setObjectName("unlinkConfirmation");
  alert->setTextFormat(Qt::PlainText);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  alert->setInformativeText(q(account.confirmationText()));
  alert->setText(q(account.confirmationMessage()));
  QPushButton* confirm = alert->addButton("Unlink", QMessageBox::AcceptRole);
  alert->addButton("Cancel", QMessageBox::RejectRole);
  connect(alert, &QMessageBox::buttonClicked, this,
          [this, confirm, account](QAbstractButton* clicked) {
            if (clicked == confirm) unlink(account, false);
          });
  alert->open();
}

void ViewController::unlink(const Account& account, bool localOnly) {
  showMessage(kWaiting);
  Args args{{"user", account.local}, {"localOnly", localOnly ? "true" : "false"}};
  request("unlinkUser", std::move(args), true, [this, account](const Reply& reply) {
    if (succeeded(reply)) {
      showMessage(valueOf(reply, "DeviceRemoved") == "true"
                      ? account.local + " unlinked and removed from Rorezov."
                      : account.local + " unlinked on this Mac.");
      loadAccounts();
      refreshStatus();
      return;
    }
    if (valueOf(reply, "serverFailed") == "true") {
      showMessage("");
      auto* offer = new QMessageBox(QMessageBox::Warning, "", "", QMessageBox::NoButton, this);
      offer->setObjectName("unlinkOffer");
      offer->setTextFormat(Qt::PlainText);
      offer->setAttribute(Qt::WA_DeleteOnClose);
      offer->setWindowModality(Qt::WindowModal);
      offer->setText("Rorezov did not remove the device");
      offer->setInformativeText(q(offerText(valueOf(reply, "message"))));
      QPushButton* local = offer->addButton("Unlink on this Mac", QMessageBox::AcceptRole);
      offer->addButton("Cancel", QMessageBox::RejectRole);
      connect(offer, &QMessageBox::buttonClicked, this,
              [this, local, account](QAbstractButton* clicked) {
                if (clicked == local) unlink(account, true);
              });
      offer->open();
      return;
    }
    const std::string message = valueOf(reply, "message");
    showMessage(message.empty() ? "The account was not unlinked." : message);
  });
}

}  // namespace diruzivaz
