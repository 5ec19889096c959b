/*
 * Runs fingerprint approval in two stages: start() asks the daemon for a prompt and keeps the
 * returned id in `id_`, then poll() asks after that id until the answer is final. `generation_`
 * covers the gap before the id arrives: cancel() and stop() move it on, and a late start reply
 * that no longer matches withdraws its own prompt. While `state_` is "setup" the same button leads
 * to turnOn() instead, which sends the user to the QR pane. build() must come first, because the
 * texts and the button are written through the widgets it creates.
 */
#include "plugin/screens/approval_touch_id_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {
namespace {

using namespace approval;

// A fingerprint, the pane's picture.
QPixmap fingerprintSymbol() {
  QPixmap pixmap(80, 80);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kSystemPink, 2.0, Qt::SolidLine, Qt::RoundCap));
  const QPointF c(40, 42);
  // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The innermost arc
  // has radius 4 and spans 300 degrees from 90 - 150 = -60, which leaves a 60 degree gap at the
  // bottom. The outermost has radius 4 + 16.8 = 20.8 and spans 188 degrees from 90 - 94 + 28 = 24.
  for (int i = 0; i < 5; ++i) {
    const double r = 4 + i * 4.2;
    const int span = i == 0 ? 300 : 220 - i * 8;
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), (90 - span / 2 + i * 7) * 16, span * 16);
  }
  return pixmap;
}

}  // namespace

ApprovalTouchIdPane::ApprovalTouchIdPane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalTouchIdPane::build(ApprovalWindow& window) {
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
  title_ = label("touchTitle", "Touch ID", 13, QFont::DemiBold, kNavy, kTextBesideSymbol);
  detail_ =
      label("touchDetail", "", 12, QFont::Normal, kSecondary, kTextBesideSymbol, kDetailLines);
  button_ = button("touchButton", L("IdentityClient.Mac.Privilege.TouchId.Use", "Use Touch ID"));
  // Connected once for both uses of the button: clicked() looks at `state_` at the time of the
  // click. whileOpen() keeps a late click from reaching `this` after the panel has shut.
  QObject::connect(button_, &QPushButton::clicked, requests_.whileOpen([this] { clicked(); }));
  text->addWidget(title_);
  text->addWidget(detail_);
  text->addWidget(button_, 0, Qt::AlignLeft);
  text->addStretch(1);
  layout->addLayout(text);
  pane_ = window.addPane("touchPane", layout);
}

// Picks the texts from `state_` as it is now, so a change through setState() shows only after
// another call. Without a message the help text stands in. It neither reads nor clears `id_`, and
// it enables the button that start() disabled.
void ApprovalTouchIdPane::showIdle(const std::optional<std::string>& message) {
  if (state_ == "setup") {
    title_->setText(
        q(L("IdentityClient.Mac.Privilege.TouchId.SetupTitle", "Use your fingerprint")));
    detail_->setText(q(message ? *message
                               : L("IdentityClient.Mac.Privilege.TouchId.SetupHelp",
                                   "Turn on Touch ID, then approve this request once with the QR "
                                   "code or push. Next time your fingerprint is enough.")));
    setTitle(button_, L("IdentityClient.Mac.Privilege.TouchId.TurnOn", "Turn on Touch ID"));
  } else {
    title_->setText("Touch ID");
    detail_->setText(q(message ? *message
                               : L("IdentityClient.Mac.Privilege.TouchId.Help",
                                   "Approve with your fingerprint. Rorezov confirms your account "
                                   "before the request is approved.")));
    setTitle(button_, L("IdentityClient.Mac.Privilege.TouchId.Use", "Use Touch ID"));
  }
  button_->setEnabled(true);
}

void ApprovalTouchIdPane::clicked() {
  if (state_ == "setup")
    turnOn();
  else
    start();
}

void ApprovalTouchIdPane::start() {
  // An empty state ends here too, so the button does nothing for an account without Touch ID.
  // `id_` stays empty until the reply comes, so in between it is the disabled button that keeps a
  // second click out.
  if (!id_.empty() || state_ != "ready") return;
  button_->setEnabled(false);
  title_->setText("Touch ID");
  detail_->setText(
      q(L("IdentityClient.Mac.Privilege.TouchId.Waiting", "Place your finger on Touch ID.")));
  host_.floatPanel();
  // The reply compares its own copy with the member: if this start is 3 and a cancel makes the
  // member 4, the reply knows it is late.
  const uint64_t generation = ++generation_;
  requests_.send(
      "touchIdStart", {{"reason", reason_}},
      [this, generation](const Reply& reply) {
        // Both are needed: without an id there is nothing to poll or cancel.
        const bool started = value(reply, "ok") == "true" && reply.count("id");
        // Cancelled, ended, another method chosen or offline meanwhile: the prompt it started
        // finds nobody waiting for it.
        if (generation != generation_ || host_.finished()) {
          if (started) requests_.sendCancel("touchIdCancel", reply.at("id"));
          // With an id present a newer prompt is under way, and its panel and texts must stay as
          // they are. After the panel has finished, the texts are left alone as well.
          if (id_.empty()) {
            host_.restorePanel();
            if (!host_.finished()) showIdle(std::nullopt);
          }
          return;
        }
        if (started) {
          // From here poll() and cancel() have a prompt to work on. The button stays disabled
          // until showIdle() runs.
          id_ = reply.at("id");
          return;
        }
        const auto message = Texts::shared().message(optionalValue(reply, "message"));
        id_.clear();
        host_.restorePanel();
        showIdle(message);
      },
      cancelling("touchIdCancel"));
}

// Sends whatever `id_` holds, so call it only while id() is not empty. The copy captured for the
// reply shows whether the same prompt is still the current one when the answer arrives.
void ApprovalTouchIdPane::poll() {
  const std::string id = id_;
  requests_.poll("touchIdPoll", id, [this, id](const Reply& reply) {
    // Cancelled or replaced by another method: only an approval still counts.
    if (id_ != id) {
      host_.finishIfApproved(reply);
      return;
    }
    const std::string state = value(reply, "state");
    if (state == "pending") return;
    // The prompt is over on every path below. Emptying `id_` first means a stop() or cancel() that
    // follows sends no cancel for it.
    id_.clear();
    if (state == "approved") {
      host_.finish(value(reply, "user"), value(reply, "password"));
      return;
    }
    host_.restorePanel();
    if (state == "cancelled") {
      showIdle(L("IdentityClient.Mac.Privilege.TouchId.Cancelled",
                 "Touch ID was cancelled. Try again or choose another method."));
      return;
    }
    // Any other state ends here, and so does a reply without one, which value() gives as an empty
    // string.
    showIdle(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                        "The request was not approved."));
    host_.refreshOnline(true);
  });
}

// Withdraws the prompt but leaves the pane usable, with the panel restored and the idle text back.
void ApprovalTouchIdPane::cancel() {
  // A Touch ID request still being started is cancelled when its reply comes.
  ++generation_;
  if (id_.empty()) return;
  // Emptied before the cancel goes out, so a poll reply still on its way no longer matches and can
  // count only as an approval.
  const std::string id = std::exchange(id_, std::string());
  requests_.sendCancel("touchIdCancel", id);
  host_.restorePanel();
  showIdle(std::nullopt);
}

// Unlike cancel(), this touches neither the panel nor the widgets; it only makes sure that no
// prompt is left waiting.
void ApprovalTouchIdPane::stop() {
  ++generation_;
  if (!id_.empty()) {
    const std::string id = std::exchange(id_, std::string());
    requests_.sendCancel("touchIdCancel", id);
  }
}

// Leaves `state_` at "setup": the button keeps this meaning until setState() brings another state.
// It is enabled again whatever the reply says, so a failed attempt can be repeated.
void ApprovalTouchIdPane::turnOn() {
  button_->setEnabled(false);
  requests_.send("touchIdSetup", {}, [this](const Reply& reply) {
    button_->setEnabled(true);
    if (value(reply, "ok") == "true") {
      host_.showMethod(ApprovalMethod::qr);
      host_.setStatus(L("IdentityClient.Mac.Privilege.TouchId.ApproveToTurnOn",
                        "Approve with the QR code or push to turn on Touch ID."));
      return;
    }
    showIdle(Texts::shared().message(optionalValue(reply, "message")));
  });
}

}  // namespace varovuruz
