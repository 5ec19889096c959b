/*
 * Runs approval by a push to a phone: it sends a start request, keeps the id from the reply, polls
 * that id, and limits resending with a countdown on the button. send() withdraws the previous push
 * first, and started() then either stores the new id or shows why nothing was sent. Two members
 * decide whether a late reply still matters: generation_ for a start in flight, id_ for a poll in
 * flight. build() has to run before the rest, because the other steps write to the labels and
 * button it creates.
 */
#include "plugin/screens/approval_push_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {
namespace {

using namespace approval;

// A phone, the pane's picture.
QPixmap phoneSymbol() {
  QPixmap pixmap(80, 80);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kSystemBlue, 2.2));
  // The body is centred on the pixmap, 28 + 24/2 = 40 across and 17 + 46/2 = 40 down, and the
  // short line at its top is centred on x = 40 too.
  p.drawRoundedRect(QRectF(28, 17, 24, 46), 5, 5);
  p.drawLine(QPointF(37, 21.5), QPointF(43, 21.5));
  return pixmap;
}

}  // namespace

ApprovalPushPane::ApprovalPushPane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalPushPane::build(ApprovalWindow& window) {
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
  title_ = label("pushTitle", L("IdentityClient.Mac.Privilege.Push.Title", "Check your phone"), 13,
                 QFont::DemiBold, kNavy, kTextBesideSymbol);
  detail_ = label("pushDetail", "", 12, QFont::Normal, kSecondary, kTextBesideSymbol, kDetailLines);
  again_ = button("pushAgain", L("IdentityClient.Mac.Privilege.Push.SendAgain", "Send again"));
  QObject::connect(again_, &QPushButton::clicked, requests_.whileOpen([this] { send(); }));
  text->addWidget(title_);
  text->addWidget(detail_);
  text->addWidget(again_, 0, Qt::AlignLeft);
  text->addStretch(1);
  layout->addLayout(text);
  pane_ = window.addPane("pushPane", layout);
}

void ApprovalPushPane::send() {
  // send() is public, so the wait is checked here as well and does not rest on the button being
  // disabled.
  if (cooldownRemaining() > 0) {
    updateSendAgain();
    return;
  }
  cancel();
  // The wait counts from the request, not from its reply, so the button locks at once and a failed
  // start has to wait too.
  startCooldown();
  title_->setText(q(L("IdentityClient.Mac.Privilege.Push.Title", "Check your phone")));
  detail_->setText(q(L("IdentityClient.Mac.Privilege.Push.Help",
                       "A request was sent to the Ziruvod Identity app. Approve it to continue.")));
  // Gives this start its own number. From 4, cancel() above makes 5 and this start is 6; a later
  // cancel() makes 7, and the reply for 6 is then stale.
  const uint64_t generation = ++generation_;
  requests_.send(
      "pushStart", {{"mode", "privilege"}},
      [this, generation](const Reply& reply) {
        const bool ok = value(reply, "ok") == "true" && reply.count("id");
        // Cancelled, ended or another method chosen meanwhile: the push it started finds nobody
        // waiting for it.
        if (generation != generation_ || host_.finished()) {
          if (ok) requests_.sendCancel("pushCancel", reply.at("id"));
          return;
        }
        started(reply);
      },
      cancelling("pushCancel"));
}

void ApprovalPushPane::started(const Reply& reply) {
  updateSendAgain();
  if (value(reply, "ok") == "true" && reply.count("id")) {
    id_ = reply.at("id");
    const std::string name = value(reply, "pushUserName");
    if (!name.empty())
      detail_->setText(q(L("IdentityClient.Mac.Privilege.Push.HelpTo",
                           "A request was sent to the Ziruvod Identity app of {name}. "
                           "Approve it to continue.",
                           {{"name", name}})));
    return;
  }
  // id_ is still empty here, since send() cleared it through cancel(), so there is no push to poll
  // or withdraw.
  title_->setText(q(L("IdentityClient.Mac.Privilege.Push.NotSent", "Not sent")));
  detail_->setText(q(translated(reply, "IdentityClient.Mac.Push.Error.NotSent",
                                "The push notification could not be sent.")));
}

void ApprovalPushPane::cancel() {
  // A push still being started is withdrawn when its reply comes.
  ++generation_;
  if (id_.empty()) return;
  // id_ is emptied before the cancel goes out, so a second cancel() sends nothing and a poll reply
  // still on its way takes the stale branch in poll().
  const std::string id = std::exchange(id_, std::string());
  requests_.sendCancel("pushCancel", id);
}

void ApprovalPushPane::poll() {
  const std::string id = id_;
  requests_.poll("pushPoll", id, [this, id](const Reply& reply) {
    // Cancelled, sent again or replaced by another method: only an approval still counts.
    if (id_ != id) {
      host_.finishIfApproved(reply);
      return;
    }
    if (host_.handlePollState(reply)) return;
    // The wait ends before the outcomes below, offline included, so a later cancel() sends no
    // pushCancel for this id.
    id_.clear();
    updateSendAgain();
    if (value(reply, "offline") == "true") {
      host_.goOffline();
      return;
    }
    title_->setText(q(L("IdentityClient.Mac.Privilege.Push.NotApproved", "Not approved")));
    detail_->setText(q(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                                  "The request was not approved.")));
  });
}

int ApprovalPushPane::cooldownRemaining() const {
  if (!lastSent_) return 0;
  return std::max(0, static_cast<int>(std::ceil(kPushCooldown - (requests_.now() - *lastSent_))));
}

void ApprovalPushPane::startCooldown() {
  lastSent_ = requests_.now();
  // The previous timer goes first; once its id is overwritten, nothing here could cancel it.
  requests_.cancelTimer(cooldownTimer_);
  cooldownTimer_ = requests_.everySecond([this] { updateSendAgain(); });
  updateSendAgain();
}

void ApprovalPushPane::updateSendAgain() {
  const int r = cooldownRemaining();
  const std::string base = L("IdentityClient.Mac.Privilege.Push.SendAgain", "Send again");
  if (r == 0) {
    setTitle(again_, base);
    again_->setEnabled(true);
    requests_.cancelTimer(cooldownTimer_);
    return;
  }
  setTitle(again_, base + " (" + std::to_string(r) + ")");
  again_->setEnabled(false);
}

// lastSent_ is kept, so send() still refuses until the 15 seconds are over.
void ApprovalPushPane::stop() {
  requests_.cancelTimer(cooldownTimer_);
  cancel();
}

}  // namespace varovuruz
