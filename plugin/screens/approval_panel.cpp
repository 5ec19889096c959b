#include "plugin/screens/approval_panel.h"

#include <plist/plist.h>
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/base64.h"
#include "platform/base/files.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"
#include "plugin/screens/segmented_control.h"

namespace varovuruz {
namespace {

using Reply = DaemonClient::Reply;

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("prompt");
  return instance;
}

const QColor kNavy(16, 39, 94);
const QColor kPaleNavy(169, 182, 214);
const QColor kSoftNavy(211, 219, 238);
const QColor kSecondary(0, 0, 0, 128);
const QColor kSystemBlue(0, 122, 255);
const QColor kSystemPink(255, 45, 85);

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string value(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

std::optional<std::string> optionalValue(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  return it->second;
}

// What ends the thing a start request's reply started: the cancel with its id.
RequestQueue::Undo cancelling(const char* cmd) {
  return [cmd](const Reply& reply) -> std::optional<RequestQueue::Message> {
    auto id = reply.find("id");
    if (value(reply, "ok") != "true" || id == reply.end()) return std::nullopt;
    return RequestQueue::Message{cmd, {{"id", id->second}}};
  };
}

std::string translated(const Reply& reply, std::string_view key, std::string_view english) {
  auto text = Texts::shared().message(optionalValue(reply, "message"));
  return text ? *text : L(key, english);
}

QString css(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// A label that wraps at a fixed width and asks for the height its text needs there.
class WrappingLabel final : public QLabel {
 public:
  explicit WrappingLabel(int width) : width_(width) {
    setWordWrap(true);
    setFixedWidth(width);
  }
  QSize sizeHint() const override { return {width_, heightForWidth(width_)}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int width_;
};

// Every label of the panel is plain text: titles, purposes and messages come from outside.
QLabel* label(const char* name, const std::string& text, int pixelSize, QFont::Weight weight,
              const QColor& color, int wrapWidth = 0) {
  QLabel* l = wrapWidth > 0 ? new WrappingLabel(wrapWidth) : new QLabel;
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  QFont font = l->font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  l->setFont(font);
  l->setStyleSheet("color: " + css(color) + "; background: transparent;");
  l->setText(q(text));
  return l;
}

QPushButton* button(const char* name, const std::string& title) {
  auto* b = new QPushButton(q(title));
  b->setObjectName(name);
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

QLineEdit* field(const char* name, const std::string& placeholder, int width, bool secure) {
  auto* f = new QLineEdit;
  f->setObjectName(name);
  f->setPlaceholderText(q(placeholder));
  f->setFixedWidth(width);
  if (secure) f->setEchoMode(QLineEdit::Password);
  return f;
}

// A phone, the push pane's picture.
QPixmap phoneSymbol() {
  QPixmap pixmap(80, 80);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kSystemBlue, 2.2));
  p.drawRoundedRect(QRectF(28, 17, 24, 46), 5, 5);
  p.drawLine(QPointF(37, 21.5), QPointF(43, 21.5));
  return pixmap;
}

// A fingerprint, the Touch ID pane's picture.
QPixmap fingerprintSymbol() {
  QPixmap pixmap(80, 80);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kSystemPink, 2.0, Qt::SolidLine, Qt::RoundCap));
  const QPointF c(40, 42);
  for (int i = 0; i < 5; ++i) {
    const double r = 4 + i * 4.2;
    const int span = i == 0 ? 300 : 220 - i * 8;
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), (90 - span / 2 + i * 7) * 16, span * 16);
  }
  return pixmap;
}

double secondsSince1970(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// The name in an Info.plist: its display name, else its bundle name, when either is a string.
std::optional<std::string> nameInInfo(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      plist_t node = plist_dict_get_item(root, key);
      if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) continue;
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr) {
        name = std::string(text);
        free(text);
        break;
      }
    }
  }
  plist_free(root);
  return name;
}

// The name in the Info.plist of an application folder. The folder belongs to whoever asks, who
// may put a link, a FIFO or a file on a mount of their own there: no link is followed, only a
// regular file of a plist's size is read, the open never waits for a writer, and the read runs
// on a thread of its own that is given up on after a short deadline.
std::optional<std::string> bundleName(const std::filesystem::path& app) {
  struct Read {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<std::string>> bytes;
  };
  auto read = std::make_shared<Read>();
  std::thread([read, info = (app / "Contents" / "Info.plist").string()] {
    auto bytes = platform::readFileNoLinks(info, PrivilegePrompt::kMaxInfoPlistBytes);
    std::lock_guard lock(read->mutex);
    read->bytes = std::move(bytes);
    read->done.notify_all();
  }).detach();
  std::unique_lock lock(read->mutex);
  if (!read->done.wait_for(lock, PrivilegePrompt::kInfoPlistDeadline,
                           [&] { return read->bytes.has_value(); }))
    return std::nullopt;
  if (!*read->bytes || (*read->bytes)->empty()) return std::nullopt;
  return nameInInfo(**read->bytes);
}

}  // namespace

// The panel's window: a close from outside counts as cancel.
class ApprovalWindow final : public QWidget {
 public:
  std::function<bool()> shouldClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (shouldClose && !shouldClose())
      event->ignore();
    else
      event->accept();
  }
};

// What the panel's callbacks (timers, controls, replies) share, all on the GUI thread.
struct PrivilegePrompt::Shared {
  PrivilegePrompt* prompt = nullptr;  // cleared when the panel goes
};

// The local key-down monitor: sees every key press of the application.
class ApprovalKeyMonitor final : public QObject {
 public:
  explicit ApprovalKeyMonitor(std::weak_ptr<void> owner,
                              std::function<bool(QWidget*, QKeyEvent*)> handle)
      : owner_(std::move(owner)), handle_(std::move(handle)) {}

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || owner_.expired()) return false;
    auto* target = qobject_cast<QWidget*>(object);
    return target != nullptr && handle_(target, static_cast<QKeyEvent*>(event));
  }

 private:
  std::weak_ptr<void> owner_;
  std::function<bool(QWidget*, QKeyEvent*)> handle_;
};

std::optional<PrivilegePrompt::Method> PrivilegePrompt::methodFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<Method>(raw);
}

PrivilegePrompt::PrivilegePrompt(const AuthorizationCallbacks& callbacks,
                                 AuthorizationEngineRef engine, ApprovalEnvironment environment)
    : callbacks_(callbacks),
      engine_(engine),
      env_(std::move(environment)),
      main_(*env_.main),
      shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<RequestQueue>("com.ziruvod.identity.prompt", main_, *env_.daemon)) {
  shared_->prompt = this;
  std::optional<std::string> console = env_.consoleUserName ? env_.consoleUserName() : std::nullopt;
  if (console && *console == "loginwindow") console.reset();
  account_ = console ? *console : (env_.processUserName ? env_.processUserName() : std::string());
}

PrivilegePrompt::~PrivilegePrompt() {
  close();
  // After close(): the cancels it sends still reach the daemon.
  queue_->close();
  shared_->prompt = nullptr;
  delete keyMonitorObject_;
  delete panel.data();
}

double PrivilegePrompt::now() const { return secondsSince1970(main_.clock()); }

int PrivilegePrompt::requestsInFlight() const { return queue_->inFlight(); }

QWidget* PrivilegePrompt::window() const { return panel.data(); }

QWidget* PrivilegePrompt::widget(const char* name) const {
  if (!panel) return nullptr;
  return panel->findChild<QWidget*>(QString::fromLatin1(name));
}

int PrivilegePrompt::windowLevel() const {
  return panel ? panel->property("windowLevel").toInt() : 0;
}

void PrivilegePrompt::send(const std::string& cmd, Reply args, Handler done,
                           RequestQueue::Undo undo) {
  auto shared = shared_;
  queue_->request(
      cmd, std::move(args),
      [shared, done = std::move(done)](const Reply& reply) {
        if (done && shared->prompt != nullptr) done(*shared->prompt, reply);
      },
      std::move(undo));
}

void PrivilegePrompt::sendCancel(const std::string& cmd, const std::string& id) {
  queue_->notify(cmd, {{"id", id}});
}

void PrivilegePrompt::cancelTimer(platform::ui::MainThread::TimerId& id) {
  if (id != 0) main_.cancel(id);
  id = 0;
}

std::optional<std::string> PrivilegePrompt::hint(const char* name) const {
  if (callbacks_.GetHintValue == nullptr) return std::nullopt;
  const AuthorizationValue* v = nullptr;
  if (callbacks_.GetHintValue(engine_, name, &v) != errAuthorizationSuccess) return std::nullopt;
  if (v == nullptr || v->length == 0 || v->data == nullptr) return std::nullopt;
  QString text =
      QString::fromUtf8(static_cast<const char*>(v->data), static_cast<qsizetype>(v->length));
  while (!text.isEmpty() && text.front() == QChar(0)) text.remove(0, 1);
  while (!text.isEmpty() && text.back() == QChar(0)) text.chop(1);
  return text.trimmed().toStdString();
}

std::string PrivilegePrompt::appName(const std::string& path) {
  auto contains = [&](std::string_view part) { return path.find(part) != std::string::npos; };
  if (contains("/System Settings.app/") || contains("/ExtensionKit/Extensions/"))
    return L("IdentityClient.Mac.Privilege.App.SystemSettings", "System Settings");
  if (path.ends_with("/sudo"))
    return L("IdentityClient.Mac.Privilege.App.Sudo", "sudo in Terminal");
  if (contains("Diruzivaz.app")) return "Diruzivaz";
  if (contains("/Installer.app/") || contains("PackageKit"))
    return L("IdentityClient.Mac.Privilege.App.Installer", "Installer");

  // The path's components as a file address counts them, the root included.
  std::vector<std::string> parts;
  if (path.starts_with("/")) parts.emplace_back("/");
  for (const auto& part : std::filesystem::path(path))
    if (!part.empty() && part != "/") parts.push_back(part.string());
  const std::string last = parts.empty() ? std::string() : parts.back();
  while (parts.size() >= 2 && std::filesystem::path(parts.back()).extension() != ".app")
    parts.pop_back();
  if (parts.size() < 2) return last;

  std::filesystem::path app;
  for (const auto& part : parts) app /= part;
  if (auto name = bundleName(app)) return *name;
  return std::filesystem::path(parts.back()).stem().string();
}

std::string PrivilegePrompt::purpose(const std::string& right) {
  struct Row {
    std::vector<const char*> rights;
    const char* key;
    const char* english;
  };
  static const std::vector<Row> rows = {
      {{"com.ziruvod.identity.sudo"},
       "IdentityClient.Mac.Privilege.Purpose.Sudo",
       "wants administrator approval to run a command."},
      {{"com.ziruvod.identity.configure"},
       "IdentityClient.Mac.Privilege.Purpose.Configure",
       "wants to change the Ziruvod Identity configuration."},
      {{"system.preferences.security"},
       "IdentityClient.Mac.Privilege.Purpose.Security",
       "wants to change Privacy & Security settings."},
      {{"system.preferences.accounts"},
       "IdentityClient.Mac.Privilege.Purpose.Accounts",
       "wants to change Users & Groups."},
      {{"system.preferences.network", "system.services.systemconfiguration.network"},
       "IdentityClient.Mac.Privilege.Purpose.Network",
       "wants to change network settings."},
      {{"system.preferences.datetime"},
       "IdentityClient.Mac.Privilege.Purpose.DateTime",
       "wants to change the date and time."},
      {{"system.preferences.sharing"},
       "IdentityClient.Mac.Privilege.Purpose.Sharing",
       "wants to change sharing settings."},
      {{"system.preferences.energysaver"},
       "IdentityClient.Mac.Privilege.Purpose.Energy",
       "wants to change energy settings."},
      {{"system.preferences.printing", "system.print.admin"},
       "IdentityClient.Mac.Privilege.Purpose.Printing",
       "wants to change printer settings."},
  };
  for (const auto& row : rows)
    for (const char* name : row.rights)
      if (right == name) return L(row.key, row.english);
  if (right.starts_with("system.install"))
    return L("IdentityClient.Mac.Privilege.Purpose.Install", "wants to install new software.");
  if (right.starts_with("system.preferences"))
    return L("IdentityClient.Mac.Privilege.Purpose.Settings", "wants to change system settings.");
  return L("IdentityClient.Mac.Privilege.Purpose.Generic", "wants to make changes ({right}).",
           {{"right", right}});
}

void PrivilegePrompt::show() {
  if (shown_ || finished_) return;
  shown_ = true;
  if (env_.loadTexts) env_.loadTexts();
  if (env_.tenantLogo) tenantLogo = env_.tenantLogo();
  const std::string right = hint("authorize-right").value_or("");
  const std::string path = hint("client-path").value_or("");
  const std::string title =
      !path.empty() ? appName(path)
                    : L("IdentityClient.Mac.Privilege.DefaultTitle", "Administrator approval");
  touchIdReason = L("IdentityClient.Mac.Privilege.TouchId.Reason", "approve the request of {app}",
                    {{"app", title}});
  logger().info("approval requested by %{public}s for %{public}s", {path, right});
  const std::string detail = purpose(right);
  buildPanel(title, detail);
  setStatus(L("IdentityClient.Mac.Privilege.Status.Checking", "Checking connection…"));
  refreshOnline(true);
  auto shared = shared_;
  timer = main_.repeat(std::chrono::seconds(1), [shared] {
    if (shared->prompt != nullptr) shared->prompt->tick();
  });
}

void PrivilegePrompt::tick() {
  if (finished_ || busy_) return;
  refreshOnline(false);
  if (!grant_.empty()) return;
  if (!touchIdId_.empty())
    pollTouchId();
  else if (!pushId_.empty())
    poll("pushPoll", pushId_, true);
  else if (online_ && !qrId_.empty())
    poll("qrPoll", qrId_, false);
}

void PrivilegePrompt::finish(const std::string& user, const std::string& password) {
  if (finished_) return;
  finished_ = true;
  stop();
  auto write = [&](const char* key, const std::string& text) {
    if (callbacks_.SetContextValue == nullptr) return;
    std::string bytes = text;
    bytes.push_back('\0');
    AuthorizationValue v{bytes.size(), bytes.data()};
    callbacks_.SetContextValue(engine_, key, kAuthorizationContextFlagExtractable, &v);
    std::fill(bytes.begin(), bytes.end(), '\0');
  };
  write("username", user);
  write("password", password);
  if (callbacks_.SetResult != nullptr) callbacks_.SetResult(engine_, kAuthorizationResultAllow);
}

void PrivilegePrompt::cancelClicked() {
  if (finished_) return;
  finished_ = true;
  stop();
  logger().info("approval cancelled");
  if (callbacks_.SetResult != nullptr)
    callbacks_.SetResult(engine_, kAuthorizationResultUserCanceled);
}

bool PrivilegePrompt::windowShouldClose() {
  cancelClicked();
  return false;
}

void PrivilegePrompt::close() {
  if (finished_) return;
  finished_ = true;
  stop();
}

void PrivilegePrompt::stop() {
  cancelTimer(timer);
  cancelTimer(cooldownTimer);
  cancelPush();
  ++touchIdGeneration_;
  if (!touchIdId_.empty()) {
    const std::string id = std::exchange(touchIdId_, std::string());
    sendCancel("touchIdCancel", id);
  }
  if (keyMonitor) {
    qApp->removeEventFilter(keyMonitorObject_);
    keyMonitor = false;
  }
  if (panel) {
    panel->hide();
    panel->close();
  }
}

void PrivilegePrompt::setStatus(const std::string& text) {
  if (statusLabel != nullptr) statusLabel->setText(q(text));
}

void PrivilegePrompt::setLevel(int level) {
  if (panel) panel->setProperty("windowLevel", level);
}

void PrivilegePrompt::restorePanel() {
  if (!panel || finished_) return;
  setLevel(kPanelLevel);
  panel->raise();
  panel->activateWindow();
}

// ---- Layout and switching ----

void PrivilegePrompt::buildPanel(const std::string& title, const std::string& detail) {
  auto* w = new ApprovalWindow;
  panel = w;
  w->setObjectName("PrivilegePrompt");
  w->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                    Qt::WindowTitleHint);
  w->setWindowTitle(q(title));
  w->setFixedSize(540, 340);
  w->setProperty("windowLevel", kPanelLevel);
  w->setProperty("canBecomeVisibleWithoutLogin", true);
  w->setProperty("hidesOnDeactivate", false);
  w->setProperty("appearance", "Aqua");
  auto shared = shared_;
  w->shouldClose = [shared] {
    auto* p = shared->prompt;
    if (p == nullptr || p->finished_) return true;
    return p->windowShouldClose();
  };

  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // The navy column: who asks, why, and which account approves.
  auto* column = new QWidget;
  column->setObjectName("leftColumn");
  column->setFixedWidth(196);
  column->setAttribute(Qt::WA_StyledBackground);
  column->setStyleSheet("#leftColumn { background: " + css(kNavy) + "; }");
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(20, 28, 20, 22);
  columnLayout->setSpacing(18);

  auto* tile = new QLabel;
  tile->setObjectName("logoTile");
  tile->setTextFormat(Qt::PlainText);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet("background: white; border-radius: 10px;");
  if (auto logo = BrandedQR::builtInLogo())
    tile->setPixmap(
        QPixmap::fromImage(logo->scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  columnLayout->addWidget(tile, 0, Qt::AlignLeft);

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  header->addWidget(label("kicker", L("IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"), 11,
                          QFont::Medium, kPaleNavy));
  header->addWidget(label("titleLabel", title, 16, QFont::Bold, Qt::white, 156));
  header->addWidget(label("purposeLabel", detail, 12, QFont::Normal, kSoftNavy, 156));
  columnLayout->addLayout(header);
  columnLayout->addStretch(1);
  auto* accountStack = new QVBoxLayout;
  accountStack->setSpacing(2);
  accountStack->addWidget(label("accountCaption",
                                L("IdentityClient.Mac.Privilege.Account", "Account"), 11,
                                QFont::Normal, kPaleNavy));
  accountStack->addWidget(label("accountLabel", account_, 12, QFont::DemiBold, Qt::white, 156));
  columnLayout->addLayout(accountStack);
  row->addWidget(column);

  // The white area: methods, their panes, the status line and Cancel.
  auto* area = new QWidget;
  area->setObjectName("rightArea");
  area->setAttribute(Qt::WA_StyledBackground);
  area->setStyleSheet("#rightArea { background: white; } QLabel { background: transparent; }");
  auto* areaLayout = new QVBoxLayout(area);
  areaLayout->setContentsMargins(22, 22, 22, 18);
  areaLayout->setSpacing(12);
  row->addWidget(area, 1);

  tabs = new SegmentedControl;
  tabs->setObjectName("tabs");
  tabs->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Qr", "QR code")));
  tabs->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Push", "Push")));
  tabs->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Offline", "Offline code")));
  tabs->select(0);
  tabs->onAction = [shared] {
    if (shared->prompt != nullptr) shared->prompt->tabChanged();
  };
  areaLayout->addWidget(tabs);

  auto* methodArea = new QWidget;
  methodArea->setObjectName("methodArea");
  auto* grid = new QGridLayout(methodArea);
  grid->setContentsMargins(0, 0, 0, 0);
  areaLayout->addWidget(methodArea, 1);

  auto* separator = new QFrame;
  separator->setObjectName("separator");
  separator->setFrameShape(QFrame::HLine);
  separator->setFixedHeight(1);
  separator->setStyleSheet("background: rgba(0,0,0,30); border: none;");
  areaLayout->addWidget(separator);

  auto* footer = new QHBoxLayout;
  statusLabel = label("statusLabel", "", 11, QFont::Normal, kSecondary, 220);
  footer->addWidget(statusLabel, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  cancelButton = button("cancelButton", L("IdentityClient.Mac.Button.Cancel", "Cancel"));
  QObject::connect(cancelButton, &QPushButton::clicked, [shared] {
    if (shared->prompt != nullptr) shared->prompt->cancelClicked();
  });
  footer->addWidget(cancelButton, 0, Qt::AlignVCenter);
  areaLayout->addLayout(footer);

  auto addPane = [&](const char* name, QLayout* layout) {
    auto* pane = new QWidget;
    pane->setObjectName(name);
    pane->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(pane, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    pane->hide();
    return pane;
  };
  auto action = [shared](void (PrivilegePrompt::*m)()) {
    return [shared, m] {
      if (shared->prompt != nullptr) (shared->prompt->*m)();
    };
  };
  const std::map<std::string, std::string> who = {{"account", account_}};

  // QR code.
  {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(16);
    qrView = new QLabel;
    qrView->setObjectName("qrView");
    qrView->setTextFormat(Qt::PlainText);
    qrView->setFixedSize(140, 140);
    qrView->setAlignment(Qt::AlignCenter);
    qrView->setStyleSheet(
        "#qrView { background: white; border-radius: 8px; border: 1px solid rgb(224,224,224); }");
    // The code's place stays empty until the first code arrives.
    QSizePolicy keepPlace = qrView->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    qrView->setSizePolicy(keepPlace);
    qrView->hide();
    layout->addWidget(qrView, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addStretch(1);
    text->addWidget(label("qrTitle", L("IdentityClient.Mac.Privilege.Qr.Title", "Scan to approve"),
                          13, QFont::DemiBold, kNavy));
    text->addWidget(label("qrHelp",
                          L("IdentityClient.Mac.Privilege.Qr.Help",
                            "Open the Ziruvod Identity app and scan the code. It renews every two "
                            "minutes."),
                          12, QFont::Normal, kSecondary, 120));
    text->addStretch(1);
    layout->addLayout(text);
    qrPane = addPane("qrPane", layout);
  }
  // Push.
  {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(16);
    auto* icon = new QLabel;
    icon->setObjectName("pushIcon");
    icon->setTextFormat(Qt::PlainText);
    icon->setFixedSize(80, 80);
    icon->setPixmap(phoneSymbol());
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(8);
    text->addStretch(1);
    pushTitle = label("pushTitle", L("IdentityClient.Mac.Privilege.Push.Title", "Check your phone"),
                      13, QFont::DemiBold, kNavy);
    pushDetail = label("pushDetail", "", 12, QFont::Normal, kSecondary, 170);
    pushAgain = button("pushAgain", L("IdentityClient.Mac.Privilege.Push.SendAgain", "Send again"));
    QObject::connect(pushAgain, &QPushButton::clicked, action(&PrivilegePrompt::sendPush));
    text->addWidget(pushTitle);
    text->addWidget(pushDetail);
    text->addWidget(pushAgain, 0, Qt::AlignLeft);
    text->addStretch(1);
    layout->addLayout(text);
    pushPane = addPane("pushPane", layout);
  }
  // Offline code.
  {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addWidget(label("codeTitle",
                            L("IdentityClient.Mac.Privilege.Offline.Title", "Offline code"), 13,
                            QFont::DemiBold, kNavy));
    layout->addWidget(
        label("codeHelp",
              L("IdentityClient.Mac.Privilege.Offline.Help",
                "Use when Rorezov cannot be reached. Find the code for this Mac in the "
                "Ziruvod Identity app."),
              12, QFont::Normal, kSecondary, 280));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    codeField = field(
        "codeField", L("IdentityClient.Mac.Privilege.Offline.Placeholder", "6 digits"), 150, false);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(15);
    codeField->setFont(fixed);
    QObject::connect(codeField, &QLineEdit::returnPressed,
                     action(&PrivilegePrompt::approveClicked));
    approveButton =
        button("approveButton", L("IdentityClient.Mac.Privilege.Button.Approve", "Approve"));
    QObject::connect(approveButton, &QPushButton::clicked,
                     action(&PrivilegePrompt::approveClicked));
    line->addWidget(codeField);
    line->addWidget(approveButton);
    line->addStretch(1);
    layout->addLayout(line);
    codePane = addPane("codePane", layout);
  }
  // Link of the console account.
  {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addWidget(label("linkTitle",
                            L("IdentityClient.Mac.Privilege.Link.Title", "Link this account"), 13,
                            QFont::DemiBold, kNavy));
    layout->addWidget(
        label("linkHelp",
              L("IdentityClient.Mac.Privilege.Link.Help",
                "First use on this Mac: enter the password of {account} once to link it "
                "to your Rorezov account.",
                who),
              12, QFont::Normal, kSecondary, 280));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    passwordField =
        field("passwordField",
              L("IdentityClient.Mac.Privilege.Link.Placeholder", "Password of {account}", who), 190,
              true);
    QObject::connect(passwordField, &QLineEdit::returnPressed,
                     action(&PrivilegePrompt::linkClicked));
    linkButton =
        button("linkButton", L("IdentityClient.Mac.Privilege.Button.Continue", "Continue"));
    QObject::connect(linkButton, &QPushButton::clicked, action(&PrivilegePrompt::linkClicked));
    line->addWidget(passwordField);
    line->addWidget(linkButton);
    line->addStretch(1);
    layout->addLayout(line);
    linkPane = addPane("linkPane", layout);
  }
  // The macOS password.
  {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addWidget(label("fallbackTitle",
                            L("IdentityClient.Mac.Privilege.Fallback.Title", "macOS password"), 13,
                            QFont::DemiBold, kNavy));
    fallbackHelp =
        label("fallbackHelp",
              L("IdentityClient.Mac.Privilege.Fallback.Help",
                "Rorezov cannot be reached and {account} is not linked on this Mac yet, so "
                "Ziruvod cannot approve. Enter the macOS password of {account}.",
                who),
              12, QFont::Normal, kSecondary, 280);
    layout->addWidget(fallbackHelp);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    fallbackField =
        field("fallbackField",
              L("IdentityClient.Mac.Privilege.Link.Placeholder", "Password of {account}", who), 190,
              true);
    QObject::connect(fallbackField, &QLineEdit::returnPressed,
                     action(&PrivilegePrompt::fallbackClicked));
    fallbackButton =
        button("fallbackButton", L("IdentityClient.Mac.Privilege.Button.Approve", "Approve"));
    QObject::connect(fallbackButton, &QPushButton::clicked,
                     action(&PrivilegePrompt::fallbackClicked));
    line->addWidget(fallbackField);
    line->addWidget(fallbackButton);
    line->addStretch(1);
    layout->addLayout(line);
    fallbackPane = addPane("fallbackPane", layout);
  }
  // Touch ID.
  {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(16);
    auto* icon = new QLabel;
    icon->setObjectName("touchIcon");
    icon->setTextFormat(Qt::PlainText);
    icon->setFixedSize(80, 80);
    icon->setPixmap(fingerprintSymbol());
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(8);
    text->addStretch(1);
    touchTitle = label("touchTitle", "Touch ID", 13, QFont::DemiBold, kNavy);
    touchDetail = label("touchDetail", "", 12, QFont::Normal, kSecondary, 170);
    touchButton =
        button("touchButton", L("IdentityClient.Mac.Privilege.TouchId.Use", "Use Touch ID"));
    QObject::connect(touchButton, &QPushButton::clicked, action(&PrivilegePrompt::touchIdClicked));
    text->addWidget(touchTitle);
    text->addWidget(touchDetail);
    text->addWidget(touchButton, 0, Qt::AlignLeft);
    text->addStretch(1);
    layout->addLayout(text);
    touchPane = addPane("touchPane", layout);
  }

  showMethod(Method::qr);
  for (int i = 0; i < tabs->count(); ++i)
    tabs->setSegmentToolTip(i, QString("Command+%1").arg(i + 1));

  keyMonitorObject_ = new ApprovalKeyMonitor(shared_, [shared](QWidget* target, QKeyEvent* event) {
    auto* p = shared->prompt;
    return p != nullptr && p->handleKey(target, event->key(), event->modifiers());
  });
  qApp->installEventFilter(keyMonitorObject_);
  keyMonitor = true;

  if (auto* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    w->move(available.center() - QPoint(270, 170));
  }
  w->show();
  w->raise();
  w->activateWindow();
}

void PrivilegePrompt::showMethod(Method m) {
  const bool linking = !grant_.empty();
  method_ = m;
  tabs->select(static_cast<int>(m));
  tabs->setEnabled(!linking);
  qrPane->setVisible(!linking && m == Method::qr);
  pushPane->setVisible(!linking && m == Method::push);
  codePane->setVisible(!linking && m == Method::code && !fallback_);
  fallbackPane->setVisible(!linking && m == Method::code && fallback_);
  if (linking) {
    touchPane->hide();
    linkPane->show();
    passwordField->setFocus();
  } else {
    touchPane->setVisible(m == Method::touchId);
    linkPane->hide();
    if (m == Method::code) (fallback_ ? fallbackField : codeField)->setFocus();
  }
}

void PrivilegePrompt::tabChanged() {
  switch (tabs->selected()) {
    case 0:
      cancelPush();
      cancelTouchId();
      showMethod(Method::qr);
      break;
    case 1:
      cancelTouchId();
      showMethod(Method::push);
      if (pushId_.empty() && cooldownRemaining() == 0) sendPush();
      break;
    case 2:
      cancelPush();
      cancelTouchId();
      showMethod(Method::code);
      break;
    case 3:
      cancelPush();
      showMethod(Method::touchId);
      break;
    default:
      break;
  }
}

bool PrivilegePrompt::handleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
  if (!panel || target == nullptr || target->window() != panel.data()) return false;
  // Command is the control modifier as Qt reports it (on the Mac Qt maps Command to it).
  if (modifiers == Qt::ControlModifier && key >= Qt::Key_0 && key <= Qt::Key_9) {
    const int n = key - Qt::Key_0;
    if (n >= 1 && n <= tabs->count() && tabs->isSegmentEnabled(n - 1) && tabs->isEnabled()) {
      tabs->select(n - 1);
      tabChanged();
      return true;
    }
    return false;
  }
  // The key equivalents: Escape for Cancel, Return for Approve while the code pane shows. Return
  // in a text field is the field's own action.
  if (modifiers == Qt::NoModifier && key == Qt::Key_Escape) {
    cancelClicked();
    return true;
  }
  const bool plain = modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier;
  if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter) &&
      qobject_cast<QLineEdit*>(QApplication::focusWidget()) == nullptr && codePane->isVisible() &&
      approveButton->isEnabled()) {
    approveClicked();
    return true;
  }
  return false;
}

// ---- Online state, QR code and push ----

void PrivilegePrompt::refreshOnline(bool force) {
  // One status request on its way at most, so that a slow daemon does not pile them up in front
  // of what the person asks for; a forced one asked for meanwhile follows once it is handled.
  if (statusInFlight_) {
    statusAgain_ = statusAgain_ || force;
    return;
  }
  const double t = now();
  if (!force && t - lastHealthCheck < kStatusInterval) return;
  lastHealthCheck = t;
  statusInFlight_ = true;
  const std::string takenId = qrId_;
  const double takenIssued = qrIssued;
  const std::optional<QImage> logo = tenantLogo;
  auto shared = shared_;
  const RequestQueue::Handle requests = queue_->handle();
  queue_->async([shared, requests, takenId, takenIssued, t, logo] {
    const Reply status = requests.call("status", {{"mode", "privilege"}}, kTimeout);
    const bool online = value(status, "online") == "true";
    const bool fallback = value(status, "passwordFallback") == "true";
    const std::string touch = value(status, "touchId");
    std::optional<QImage> image;
    std::string newId;
    if (online && (takenId.empty() || t - takenIssued > kQrRenewal)) {
      const Reply qr = requests.call("qrStart", {{"mode", "privilege"}}, kTimeout);
      // Nothing is drawn for a panel that has gone.
      if (!requests.closed() && value(qr, "ok") == "true" && qr.count("id") &&
          qr.count("payload")) {
        if (auto png = BrandedQR::pngBase64(qr.at("payload"), logo)) {
          if (auto bytes = platform::base64::decode(*png)) {
            QImage decoded;
            if (decoded.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                                     static_cast<int>(bytes->size()), "PNG")) {
              image = decoded;
              newId = qr.at("id");
            }
          }
        }
      }
    }
    requests.toMain([shared, online, fallback, touch, image, newId, t] {
      auto* p = shared->prompt;
      if (p == nullptr) return;
      p->statusInFlight_ = false;
      if (image) {
        p->qrView->setPixmap(QPixmap::fromImage(
            image->scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        p->qrView->show();
        p->qrId_ = newId;
        p->qrIssued = t;
      }
      bool panelOnline = false;
      if (online) {
        p->applyTouchId(touch);
        panelOnline = !p->qrId_.empty();
      } else {
        p->qrId_.clear();
        p->applyTouchId(touch);
      }
      p->applyOnline(panelOnline, fallback);
      if (std::exchange(p->statusAgain_, false)) p->refreshOnline(true);
    });
  });
}

void PrivilegePrompt::applyOnline(bool o, bool f) {
  const bool changed = o != online_;
  online_ = o;
  const std::map<std::string, std::string> who = {{"account", account_}};
  fallbackHelp->setText(
      q(o ? L("IdentityClient.Mac.Privilege.Fallback.HelpNotLinked",
              "{account} is not linked on this Mac yet. Link it with the QR code (Rorezov app), or "
              "enter the macOS password of {account}.",
              who)
          : L("IdentityClient.Mac.Privilege.Fallback.Help",
              "Rorezov cannot be reached and {account} is not linked on this Mac yet, so Ziruvod "
              "cannot approve. Enter the macOS password of {account}.",
              who)));
  if (f != fallback_) {
    fallback_ = f;
    tabs->setLabel(2, q(f ? L("IdentityClient.Mac.Privilege.Tab.Password", "macOS password")
                          : L("IdentityClient.Mac.Privilege.Tab.Offline", "Offline code")));
    if (method_ == Method::code) showMethod(Method::code);
  }
  tabs->setSegmentEnabled(0, o);
  tabs->setSegmentEnabled(1, o);
  // A Touch ID segment without a Touch ID state would offer a button that does nothing.
  if (tabs->count() > 3) tabs->setSegmentEnabled(3, o && !touchIdState_.empty());
  const std::string unreachable =
      L("IdentityClient.Mac.Privilege.Status.Unreachable", "Rorezov cannot be reached.");
  if (!o) {
    if (method_ != Method::code) {
      cancelPush();
      cancelTouchId();
      showMethod(Method::code);
    }
    setStatus(unreachable);
    return;
  }
  const QString shown = statusLabel->text();
  if (shown == q(unreachable) ||
      shown == q(L("IdentityClient.Mac.Privilege.Status.Checking", "Checking connection…")))
    setStatus("");
  if (changed && method_ == Method::code && !qrId_.empty()) showMethod(Method::qr);
}

void PrivilegePrompt::poll(const std::string& cmd, const std::string& id, bool isPush) {
  busy_ = true;
  send(cmd, {{"id", id}}, [id, isPush](PrivilegePrompt& p, const Reply& reply) {
    p.busy_ = false;
    if ((isPush ? p.pushId_ : p.qrId_) != id) return;
    const std::string state = value(reply, "state");
    if (state == "pending") return;
    if (state == "approved") {
      p.finish(value(reply, "user"), value(reply, "password"));
      return;
    }
    if (state == "enroll") {
      p.grant_ = value(reply, "grant");
      p.pushId_.clear();
      p.setStatus("");
      p.showMethod(p.method_);
      return;
    }
    if (isPush) {
      p.pushId_.clear();
      p.updateSendAgain();
      if (value(reply, "offline") == "true") {
        p.lastHealthCheck = 0;
        p.applyOnline(false, false);
        return;
      }
      p.pushTitle->setText(q(L("IdentityClient.Mac.Privilege.Push.NotApproved", "Not approved")));
      p.pushDetail->setText(q(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                                         "The request was not approved.")));
      return;
    }
    p.qrId_.clear();
    if (state == "expired")
      p.refreshOnline(true);
    else
      p.setStatus(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                             "The request was not approved."));
  });
}

void PrivilegePrompt::sendPush() {
  if (cooldownRemaining() > 0) {
    updateSendAgain();
    return;
  }
  cancelPush();
  startCooldown();
  pushTitle->setText(q(L("IdentityClient.Mac.Privilege.Push.Title", "Check your phone")));
  pushDetail->setText(
      q(L("IdentityClient.Mac.Privilege.Push.Help",
          "A request was sent to the Ziruvod Identity app. Approve it to continue.")));
  const uint64_t generation = ++pushGeneration_;
  send(
      "pushStart", {{"mode", "privilege"}},
      [generation](PrivilegePrompt& p, const Reply& reply) {
        const bool started = value(reply, "ok") == "true" && reply.count("id");
        // Cancelled, ended or another method chosen meanwhile: the push it started finds nobody
        // waiting for it.
        if (generation != p.pushGeneration_ || p.finished_) {
          if (started) p.sendCancel("pushCancel", reply.at("id"));
          return;
        }
        p.pushReply(reply);
      },
      cancelling("pushCancel"));
}

void PrivilegePrompt::pushReply(const Reply& reply) {
  updateSendAgain();
  if (value(reply, "ok") == "true" && reply.count("id")) {
    pushId_ = reply.at("id");
    const std::string name = value(reply, "pushUserName");
    if (!name.empty())
      pushDetail->setText(q(L("IdentityClient.Mac.Privilege.Push.HelpTo",
                              "A request was sent to the Ziruvod Identity app of {name}. "
                              "Approve it to continue.",
                              {{"name", name}})));
    return;
  }
  pushTitle->setText(q(L("IdentityClient.Mac.Privilege.Push.NotSent", "Not sent")));
  pushDetail->setText(q(translated(reply, "IdentityClient.Mac.Push.Error.NotSent",
                                   "The push notification could not be sent.")));
}

void PrivilegePrompt::cancelPush() {
  // A push still being started is withdrawn when its reply comes.
  ++pushGeneration_;
  if (pushId_.empty()) return;
  const std::string id = std::exchange(pushId_, std::string());
  sendCancel("pushCancel", id);
}

int PrivilegePrompt::cooldownRemaining() const {
  if (!lastPushSent) return 0;
  return std::max(0, static_cast<int>(std::ceil(kPushCooldown - (now() - *lastPushSent))));
}

void PrivilegePrompt::startCooldown() {
  lastPushSent = now();
  cancelTimer(cooldownTimer);
  auto shared = shared_;
  cooldownTimer = main_.repeat(std::chrono::seconds(1), [shared] {
    if (shared->prompt != nullptr) shared->prompt->updateSendAgain();
  });
  updateSendAgain();
}

void PrivilegePrompt::updateSendAgain() {
  const int r = cooldownRemaining();
  const std::string base = L("IdentityClient.Mac.Privilege.Push.SendAgain", "Send again");
  if (r == 0) {
    pushAgain->setText(q(base));
    pushAgain->setEnabled(true);
    cancelTimer(cooldownTimer);
    return;
  }
  pushAgain->setText(q(base + " (" + std::to_string(r) + ")"));
  pushAgain->setEnabled(false);
}

// ---- Offline code, link and macOS password ----

void PrivilegePrompt::approveClicked() {
  const std::string code = codeField->text().toStdString();
  if (code.empty()) return;
  approveButton->setEnabled(false);
  send("offline", {{"user", account_}, {"code", code}, {"mode", "privilege"}},
       [](PrivilegePrompt& p, const Reply& reply) {
         p.approveButton->setEnabled(true);
         p.codeField->clear();
         if (value(reply, "ok") == "true") {
           p.finish(value(reply, "user"), value(reply, "password"));
           return;
         }
         p.setStatus(translated(reply, "IdentityClient.Mac.Offline.Error.InvalidCode",
                                "Invalid offline code."));
       });
}

void PrivilegePrompt::linkClicked() {
  std::string password = passwordField->text().toStdString();
  if (password.empty() || grant_.empty()) return;
  passwordField->clear();
  linkButton->setEnabled(false);
  Reply args = {{"grant", grant_}, {"user", account_}, {"password", password}};
  std::fill(password.begin(), password.end(), '\0');
  send("enroll", std::move(args), [](PrivilegePrompt& p, const Reply& reply) {
    p.linkButton->setEnabled(true);
    p.passwordField->clear();
    if (value(reply, "ok") == "true") {
      p.finish(value(reply, "user"), value(reply, "password"));
      return;
    }
    p.setStatus(
        translated(reply, "IdentityClient.Mac.Message.IncorrectPassword", "Incorrect password."));
  });
}

void PrivilegePrompt::fallbackClicked() {
  auto password = std::make_shared<std::string>(fallbackField->text().toStdString());
  if (password->empty() || !fallback_) return;
  fallbackField->clear();
  fallbackButton->setEnabled(false);
  send("passwordFallback", {}, [password](PrivilegePrompt& p, const Reply& reply) {
    p.fallbackButton->setEnabled(true);
    p.fallbackField->clear();
    if (value(reply, "ok") == "true") {
      logger().info("approval with the macOS password (Ziruvod cannot approve)");
      p.finish(p.account_, *password);
    } else {
      p.lastHealthCheck = 0;
      p.refreshOnline(true);
      p.setStatus(L("IdentityClient.Mac.Privilege.Fallback.NotAllowed",
                    "The macOS password cannot be used for this account. Approve with Ziruvod."));
    }
    std::fill(password->begin(), password->end(), '\0');
  });
}

// ---- Touch ID ----

void PrivilegePrompt::applyTouchId(const std::string& s) {
  const bool same = s == touchIdState_;
  touchIdState_ = s;
  if (!s.empty() && tabs->count() == 3) {
    tabs->addSegment("Touch ID");
    tabs->setSegmentToolTip(3, "Command+4");
  }
  if (tabs->count() > 3) tabs->setSegmentEnabled(3, !s.empty());
  if (s.empty()) {
    if (method_ == Method::touchId) {
      cancelTouchId();
      showMethod(Method::qr);
    }
    return;
  }
  if (!same && touchIdId_.empty()) showTouchIdIdle(std::nullopt);
  if (s == "ready" && !touchIdTried && grant_.empty() && !finished_) {
    touchIdTried = true;
    cancelPush();
    showMethod(Method::touchId);
    startTouchId();
  }
}

void PrivilegePrompt::showTouchIdIdle(const std::optional<std::string>& message) {
  if (touchIdState_ == "setup") {
    touchTitle->setText(
        q(L("IdentityClient.Mac.Privilege.TouchId.SetupTitle", "Use your fingerprint")));
    touchDetail->setText(q(message
                               ? *message
                               : L("IdentityClient.Mac.Privilege.TouchId.SetupHelp",
                                   "Turn on Touch ID, then approve this request once with the QR "
                                   "code or push. Next time your fingerprint is enough.")));
    touchButton->setText(q(L("IdentityClient.Mac.Privilege.TouchId.TurnOn", "Turn on Touch ID")));
  } else {
    touchTitle->setText("Touch ID");
    touchDetail->setText(q(message
                               ? *message
                               : L("IdentityClient.Mac.Privilege.TouchId.Help",
                                   "Approve with your fingerprint. Rorezov confirms your account "
                                   "before the request is approved.")));
    touchButton->setText(q(L("IdentityClient.Mac.Privilege.TouchId.Use", "Use Touch ID")));
  }
  touchButton->setEnabled(true);
}

void PrivilegePrompt::touchIdClicked() {
  if (touchIdState_ == "setup")
    turnOnTouchId();
  else
    startTouchId();
}

void PrivilegePrompt::startTouchId() {
  if (!touchIdId_.empty() || touchIdState_ != "ready") return;
  touchButton->setEnabled(false);
  touchTitle->setText("Touch ID");
  touchDetail->setText(
      q(L("IdentityClient.Mac.Privilege.TouchId.Waiting", "Place your finger on Touch ID.")));
  setLevel(kFloatingLevel);
  const uint64_t generation = ++touchIdGeneration_;
  send(
      "touchIdStart", {{"reason", touchIdReason}},
      [generation](PrivilegePrompt& p, const Reply& reply) {
        const bool started = value(reply, "ok") == "true" && reply.count("id");
        // Cancelled, ended, another method chosen or offline meanwhile: the prompt it started
        // finds nobody waiting for it.
        if (generation != p.touchIdGeneration_ || p.finished_) {
          if (started) p.sendCancel("touchIdCancel", reply.at("id"));
          if (p.touchIdId_.empty()) {
            p.restorePanel();
            if (!p.finished_) p.showTouchIdIdle(std::nullopt);
          }
          return;
        }
        if (started) {
          p.touchIdId_ = reply.at("id");
          return;
        }
        const auto message = Texts::shared().message(optionalValue(reply, "message"));
        p.touchIdId_.clear();
        p.restorePanel();
        p.showTouchIdIdle(message);
      },
      cancelling("touchIdCancel"));
}

void PrivilegePrompt::pollTouchId() {
  busy_ = true;
  const std::string id = touchIdId_;
  send("touchIdPoll", {{"id", id}}, [id](PrivilegePrompt& p, const Reply& reply) {
    p.busy_ = false;
    if (p.touchIdId_ != id) return;
    const std::string state = value(reply, "state");
    if (state == "pending") return;
    p.touchIdId_.clear();
    if (state == "approved") {
      p.finish(value(reply, "user"), value(reply, "password"));
      return;
    }
    p.restorePanel();
    if (state == "cancelled") {
      p.showTouchIdIdle(L("IdentityClient.Mac.Privilege.TouchId.Cancelled",
                          "Touch ID was cancelled. Try again or choose another method."));
      return;
    }
    p.showTouchIdIdle(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                                 "The request was not approved."));
    p.refreshOnline(true);
  });
}

void PrivilegePrompt::cancelTouchId() {
  // A Touch ID request still being started is cancelled when its reply comes.
  ++touchIdGeneration_;
  if (touchIdId_.empty()) return;
  const std::string id = std::exchange(touchIdId_, std::string());
  sendCancel("touchIdCancel", id);
  restorePanel();
  showTouchIdIdle(std::nullopt);
}

void PrivilegePrompt::turnOnTouchId() {
  touchButton->setEnabled(false);
  send("touchIdSetup", {}, [](PrivilegePrompt& p, const Reply& reply) {
    p.touchButton->setEnabled(true);
    if (value(reply, "ok") == "true") {
      p.showMethod(Method::qr);
      p.setStatus(L("IdentityClient.Mac.Privilege.TouchId.ApproveToTurnOn",
                    "Approve with the QR code or push to turn on Touch ID."));
      return;
    }
    p.showTouchIdIdle(Texts::shared().message(optionalValue(reply, "message")));
  });
}

ApprovalEnvironment defaultApprovalEnvironment(platform::ui::MainThread& main,
                                               DaemonChannel& daemon) {
  ApprovalEnvironment env;
  env.main = &main;
  env.daemon = &daemon;
  env.loadTexts = [&daemon] { Texts::shared().load(daemon); };
  env.tenantLogo = [&daemon] { return BrandedQR::tenantLogo(daemon); };
  env.consoleUserName = []() -> std::optional<std::string> {
    auto console = platform::system::LocalSystemInfo().consoleUser();
    if (!console) return std::nullopt;
    return console->name;
  };
  env.processUserName = [] {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
      return std::string();
    return std::string(found->pw_name);
  };
  return env;
}

}  // namespace varovuruz
