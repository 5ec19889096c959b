/*
 * Builds the rail's widgets once, in the constructor, and then keeps them current by polling. The
 * timer and outside callers enter by the same refresh method, which sends a getStatus request; its
 * reply goes through railStatus and comes back as the texts, dot colours and link visibility to
 * show. Two flags shared by the request and its callback merge refreshes that come due while an
 * answer is awaited. A successful reply is also reported to the DaemonSeen object, which lets the
 * window retry a failed load. The timer works on objects the rail only refers to, so it must be
 * cancelled while they still exist.
 */
#include "config-app/status_rail.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "config-app/config_model.h"
#include "config-app/request_runner.h"
#include "config-app/style.h"
#include "config-app/widgets.h"

namespace diruzivaz {

namespace {

const QString kEllipsis = QStringLiteral("\u2026");
constexpr char kFullDiskAccessAddress[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

QFrame* logoBox() {
  auto* box = new QFrame;
  box->setObjectName("logoBox");
  box->setFixedSize(40, 40);
  box->setStyleSheet("#logoBox { background: white; border-radius: 10px; }");
  auto* logo = new QLabel(box);
  logo->setTextFormat(Qt::PlainText);
  // The 32-pixel label sits 4 pixels in from each edge of the box: 4 + 32 + 4 = 40.
  logo->setGeometry(4, 4, 32, 32);
  logo->setAlignment(Qt::AlignCenter);
  QPixmap image(":/diruzivaz/logo.png");
  // A resource that cannot be loaded leaves the white box empty.
  if (!image.isNull()) {
    logo->setPixmap(image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return box;
}

// A status row: its pale caption above its value.
QVBoxLayout* row(const QString& caption, QWidget* value) {
  auto* layout = stack(2);
  layout->addWidget(label(caption, 11, QFont::Normal, Colors::pale));
  layout->addWidget(value);
  return layout;
}

QWidget* dotted(StatusDot* dot, ElidedLabel* value) {
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(dot, 0, Qt::AlignVCenter);
  // The stretch gives the value whatever width the dot leaves.
  layout->addWidget(value, 1);
  return holder;
}

}  // namespace

StatusRail::StatusRail(platform::ui::MainThread& mainThread, RequestRunner& requests,
                       SettingsOpener& opener, DaemonSeen& seen)
    : rorezovDot(new StatusDot),
      rorezovValue(new ElidedLabel(QStringLiteral("Checking\u2026"))),
      loginValue(new ElidedLabel(kEllipsis)),
      sudoDot(new StatusDot),
      sudoValue(new ElidedLabel(kEllipsis)),
      fdaLink(new QPushButton("Open Full Disk Access")),
      mainThread_(mainThread),
      requests_(requests),
      opener_(opener),
      seen_(seen) {
  build();
}

StatusRail::~StatusRail() { stopRefreshing(); }

// Runs twice when the window goes, once from the window's destructor and once from the rail's own;
// the id is still 0 if refreshing never started.
void StatusRail::stopRefreshing() { mainThread_.cancel(statusTimer_); }

void StatusRail::build() {
  setObjectName("rail");
  setFixedWidth(210);
  setBackground(this, toQColor(Colors::navy));

  QFrame* logo = logoBox();
  auto* titles = stack(4);
  titles->addWidget(label("CONFIGURATOR", 11, QFont::Medium, Colors::pale));
  titles->addWidget(label("Ziruvod Identity", 16, QFont::Bold, Rgb{255, 255, 255}));
  auto* header = stack(14);
  header->addWidget(logo);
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
  // Hidden until a reply says whether the link is needed.
  fdaLink->setVisible(false);
  connect(fdaLink, &QPushButton::clicked, this, [this] { openFullDiskAccess(); });

  auto* status = stack(12);
  status->addLayout(row("Rorezov", dotted(rorezovDot, rorezovValue)));
  status->addLayout(row("Login screen", loginValue));
  auto* sudoBlock = stack(2);
  sudoBlock->addLayout(row("sudo approval", dotted(sudoDot, sudoValue)));
  sudoBlock->addWidget(fdaLink, 0, Qt::AlignLeft);
  status->addLayout(sudoBlock);

  const QString version = QCoreApplication::applicationVersion();
  versionLabel = label("Version " + version, 11, QFont::Normal, Colors::pale);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, kTopMargin, 16, 20);
  layout->setSpacing(0);
  layout->addLayout(header);
  layout->addSpacing(26);
  layout->addLayout(status);
  layout->addStretch(1);
  layout->addWidget(versionLabel);
}

void StatusRail::startRefreshing() {
  refreshStatus();
  // Only the newest timer id is kept, so a second start without a stop would leave the first timer
  // running with nothing to cancel it by.
  statusTimer_ = mainThread_.repeat(std::chrono::seconds(10), [this] { refreshStatus(); });
}

void StatusRail::refreshStatus() {
  // One status request at a time: a daemon that does not answer holds one, not one per refresh.
  // A refresh asked for meanwhile follows the answer.
  if (statusOnItsWay_) {
    statusAgain_ = true;
    return;
  }
  statusOnItsWay_ = true;
  requests_.run("getStatus", {}, false, [this](const Reply& reply) {
    // Cleared before anything else, because the follow-up refresh below would otherwise find a
    // request still marked as under way, set statusAgain_ and send nothing.
    statusOnItsWay_ = false;
    applyStatus(reply);
    if (succeeded(reply)) seen_.daemonAnswered();
    // However many refreshes came due during the wait, one request follows.
    if (statusAgain_) {
      statusAgain_ = false;
      refreshStatus();
    }
  });
}

void StatusRail::applyStatus(const Reply& reply) {
  const RailStatus status = railStatus(reply);
  rorezovValue->setText(shown(status.service.text));
  rorezovDot->setColor(status.service.dot);
  // A part the reply does not settle is left unset by railStatus, and its row keeps what an
  // earlier reply showed.
  if (status.login) loginValue->setText(shown(*status.login));
  if (status.sudo) {
    sudoValue->setText(shown(status.sudo->text));
    sudoDot->setColor(status.sudo->dot);
  }
  if (status.fullDiskAccessLink) fdaLink->setVisible(*status.fullDiskAccessLink);
}

void StatusRail::openFullDiskAccess() { opener_.open(kFullDiskAccessAddress); }

}  // namespace diruzivaz
