#include "config-app/view_controller.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "config-app/style.h"
#include "config-app/widgets.h"

namespace diruzivaz {

namespace {

ViewController::Tab tabOf(int raw) {
  if (raw < 0 || raw > 3) return ViewController::Tab::connection;
  return static_cast<ViewController::Tab>(raw);
}

// The working area is always light, whatever the desktop's theme.
void makeLight(QWidget* area) {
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
}

}  // namespace

ViewController::ViewController(platform::ui::MainThread& mainThread,
                               std::shared_ptr<AdminChannel> admin,
                               platform::dispatch::Queue& requests, SettingsOpener& opener,
                               QWidget* parent)
    : QWidget(parent),
      tabs(new QTabBar),
      messageLabel(new WrappingLabel(230)),
      saveButton(new QPushButton("Save")),
      requests_(mainThread, std::move(admin), requests) {
  setFixedSize(660, 460);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  rail = new StatusRail(mainThread, requests_, opener, *this);
  root->addWidget(rail);
  root->addWidget(buildMain(), 1);

  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setTabToolTip(i, QStringLiteral("Command+%1").arg(i + 1));
  }
  qApp->installEventFilter(this);
  loadConfig();
  rail->startRefreshing();
}

ViewController::~ViewController() {
  qApp->removeEventFilter(this);
  // The rail is a child widget and goes after the members; its timer uses the request runner.
  rail->stopRefreshing();
}

QWidget* ViewController::buildMain() {
  auto* area = new QWidget;
  area->setObjectName("workingArea");
  makeLight(area);

  for (const char* title : {"Connection", "Sign-in", "Accounts", "Look"}) tabs->addTab(title);
  tabs->setExpanding(true);
  tabs->setDrawBase(false);
  tabs->setFocusPolicy(Qt::NoFocus);
  tabs->setCurrentIndex(0);
  // Only a person's click switches panes; selecting a tab from code never re-enters here.
  connect(tabs, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0) tabChanged(index);
  });
  QWidget* host = buildPanes();
  QLayout* bar = buildBar();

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

// The four panes, in tab order, on top of each other: one shows at a time.
QWidget* ViewController::buildPanes() {
  QWidget* connection = form.buildConnection();
  QWidget* signIn = form.buildSignIn();
  accountsPane = new AccountsPane(requests_, *messageLabel, *rail);
  panes = {connection, signIn, accountsPane, form.buildLook()};
  auto* host = new QWidget;
  auto* hostLayout = new QGridLayout(host);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* pane : panes) {
    hostLayout->addWidget(pane, 0, 0, pane == signIn ? Qt::Alignment() : Qt::AlignTop);
  }
  return host;
}

// The message line, Close and Save.
QLayout* ViewController::buildBar() {
  messageLabel->setObjectName("messageLabel");
  messageLabel->setFont(pointFont(11));
  setTextColor(messageLabel, Colors::muted);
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
  return bar;
}

void ViewController::showTab(Tab tab) {
  const int index = static_cast<int>(tab);
  tabs->setCurrentIndex(index);
  for (size_t i = 0; i < panes.size(); ++i) panes[i]->setVisible(static_cast<int>(i) == index);
  if (tab == Tab::accounts) {
    saveButton->setVisible(false);
    saveButton->setEnabled(false);
    returnSaves_ = false;
    accountsPane->loadAccounts();
  } else {
    saveButton->setVisible(true);
    // A save waiting for approval keeps Save off, whatever tab is shown meanwhile.
    saveButton->setEnabled(!saving_);
    returnSaves_ = true;
  }
}

void ViewController::tabChanged(int index) { showTab(tabOf(index)); }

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

void ViewController::closeApp() {
  window()->close();
  QCoreApplication::quit();
}

void ViewController::showMessage(const std::string& text) { messageLabel->setText(shown(text)); }

// The accounts pane writes on the line too: its words count as said when the text differs.
ViewController::Line ViewController::line() const { return {told_, messageLabel->text()}; }

bool ViewController::nothingSaidSince(const Line& then) const {
  return told_ == then.told && messageLabel->text() == then.text;
}

void ViewController::tell(const std::string& text) {
  ++told_;
  showMessage(text);
}

void ViewController::loadConfig() {
  config_ = Config::loading;
  const Line asked = line();
  requests_.run("getConfig", {}, false, [this, asked](const Reply& reply) {
    // A save made meanwhile waited for this answer.
    const bool saveWaited = std::exchange(saveWaitsForSettings_, false);
    if (!succeeded(reply)) {
      config_ = Config::failed;
      if (saveWaited) {
        // Without the daemon's settings the save would store the window's defaults in place of
        // every setting nobody changed: it sends nothing, and this answer is its own.
        saving_ = false;
        saveButton->setEnabled(returnSaves_);
        tell(failureMessage(reply, kNotRunning));
        loadFailed_ = line();
        return;
      }
      // Anything said since the request left is newer than this answer.
      if (nothingSaidSince(asked)) {
        tell(failureMessage(reply, kNotRunning));
        loadFailed_ = line();
      }
      return;
    }
    config_ = Config::loaded;
    form.load(settingsFromConfig(reply));
    // An earlier load's failure, still on the line, no longer holds.
    if (loadFailed_ && nothingSaidSince(*loadFailed_)) tell("");
    loadFailed_.reset();
    // Read after the fill: what was typed wins, what nobody changed carries the stored settings.
    if (saveWaited) send();
  });
}

void ViewController::daemonAnswered() {
  if (config_ == Config::failed) loadConfig();
}

void ViewController::save() {
  if (saving_) return;
  saving_ = true;
  saveButton->setEnabled(false);
  if (config_ == Config::loaded) {
    send();
    return;
  }
  // The controls nobody changed still hold the window's own defaults: the save waits for the
  // settings under way, or asks for them again after a failed load.
  saveWaitsForSettings_ = true;
  if (config_ == Config::failed) loadConfig();
}

void ViewController::send() {
  Settings settings = form.read();
  if (auto refusal = saveRefusal(settings, form.txtAppKey->appKeySet)) {
    saving_ = false;
    showTab(Tab::connection);
    tell(*refusal);
    return;
  }
  tell(kWaiting);
  Args args = setConfigArgs(settings);
  std::fill(settings.appKey.begin(), settings.appKey.end(), '\0');
  settings.appKey.clear();
  // What the administrator changes from here on is not part of this save: the controls they leave
  // alone show what it stored, the others (a newer secret included) stay for the next save.
  const uint64_t changes = form.changesSoFar();
  // The typed secret stays in its field until the daemon has stored it (see SecretField).
  requests_.run("setConfig", std::move(args), true, [this, settings, changes](const Reply& reply) {
    saving_ = false;
    saveButton->setEnabled(returnSaves_);
    if (succeeded(reply)) {
      form.stored(settings, changes);
      tell(valueOf(reply, "SudoHook") == "blocked"
               ? "Saved. sudo approval needs Full Disk Access for Zuzudaz."
               : "Saved.");
      rail->refreshStatus();
      return;
    }
    tell(failureMessage(reply, "The configuration was not saved."));
  });
}

}  // namespace diruzivaz
