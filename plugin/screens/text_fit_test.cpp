// Every text of every pane of the approval panel and of the sign-in window has the room it needs,
// in English and in Turkish: each pane is laid out as a person sees it and each label, button and
// field is measured against the place it was given. A text cut short ends in "…" with the whole
// of it in the tool tip, and outside text (names, messages) is drawn as written. The Turkish rows
// run in the test entry whose environment names Turkish as the preferred language.

#include <QComboBox>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextDocumentFragment>
#include <QVariant>
#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_panel.h"
#include "plugin/screens/segmented_control.h"
#include "plugin/screens/session_accounts.h"
#include "plugin/screens/signin_test_support.h"

namespace varovuruz::signin_test {
namespace {

std::string describe(const QWidget* w, const QString& text) {
  return w->objectName().toStdString() + " \"" + text.toStdString() + "\"";
}

std::string size(const QSize& s) {
  return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// Room a segment keeps between its label and each of its edges.
constexpr int kSegmentEdge = 6;

// A C1 control character: Qt draws no glyph for one, and U+009C cuts the text there.
bool holdsControl(const QString& text) {
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.unicode() >= 0x80 && c.unicode() <= 0x9F; });
}

// A button's title as it is drawn: "&&" is one "&", a lone "&" only underlines what follows.
QString drawnTitle(const QString& text) {
  QString drawn;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    drawn += text[i];
  }
  return drawn;
}

QString plainTip(const QWidget* w) {
  return QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText();
}

// A text that ends in "…" where its whole does not: the tool tip must hold every piece of what was
// drawn, in order.
bool cutWithoutTip(const QString& drawn, const QString& whole, const QString& tip) {
  const QChar ellipsis(0x2026);
  if (drawn.count(ellipsis) <= whole.count(ellipsis)) return false;
  if (tip.isEmpty()) return true;
  qsizetype at = 0;
  for (const QString& piece : drawn.split(ellipsis)) {
    // The break marks a wrapped label draws between characters are not the text's.
    QString bare = piece;
    bare.remove(QChar(0x200B));
    for (const QString& line : bare.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      at = tip.indexOf(line.trimmed(), at);
      if (at < 0) return true;
    }
  }
  return false;
}

// What does not fit: a text wider or taller than its place, a segment's text in its padding, a
// place outside what shows it.
std::vector<std::string> misfits(QWidget* window) {
  std::vector<std::string> found;
  if (holdsControl(window->windowTitle())) found.push_back("the title holds a control character");
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->width() <= 0 || w->height() <= 0) continue;
    QWidget* parent = w->parentWidget();
    if (!parent->rect().contains(w->geometry()))
      found.push_back(w->objectName().toStdString() + " lies outside " +
                      parent->objectName().toStdString());
    if (holdsControl(w->toolTip()))
      found.push_back(w->objectName().toStdString() + "'s tool tip holds a control character");
    if (auto* chooser = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < chooser->count(); ++i)
        if (holdsControl(chooser->itemText(i)))
          found.push_back(describe(chooser, chooser->itemText(i)) + " holds a control character");
      // The chooser draws the chosen item in its edit field.
      QStyleOptionComboBox option;
      option.initFrom(chooser);
      const int room =
          chooser->style()
              ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, chooser)
              .width();
      const int needs = chooser->fontMetrics().horizontalAdvance(chooser->currentText());
      if (needs > room)
        found.push_back(describe(chooser, chooser->currentText()) + " needs " +
                        std::to_string(needs) + " wide, has " + std::to_string(room));
      if (cutWithoutTip(chooser->currentText(), {}, plainTip(chooser)))
        found.push_back(describe(chooser, chooser->currentText()) +
                        " is cut without the whole in its tool tip");
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      // A label that breaks a long run or ends in "…" names what it drew.
      const QVariant drawnText = label->property("drawnText");
      const QString drawn = drawnText.isValid() ? drawnText.toString() : label->text();
      if (holdsControl(label->text()))
        found.push_back(describe(label, label->text()) + " holds a control character");
      if (cutWithoutTip(drawn, label->text(), plainTip(label)))
        found.push_back(describe(label, drawn) + " is cut without the whole in its tool tip");
      const QSize has = label->size();
      QSize needs = label->sizeHint();
      if (label->wordWrap()) {
        const QRect inside = label->contentsRect();
        const QRect bounds =
            QFontMetrics(label->font())
                .boundingRect(QRect(0, 0, inside.width(), INT_MAX), Qt::TextWordWrap, drawn);
        needs = QSize(bounds.width() + has.width() - inside.width(),
                      std::max(bounds.height() + has.height() - inside.height(),
                               label->heightForWidth(has.width())));
      }
      if (needs.width() > has.width() || needs.height() > has.height())
        found.push_back(describe(label, drawn) + " needs " + size(needs) + ", has " + size(has));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      // No title here marks a mnemonic: one that does was given an "&" it does not draw.
      const QString title = drawnTitle(button->text());
      if (!QKeySequence::mnemonic(button->text()).isEmpty())
        found.push_back(describe(button, title) + " takes its \"&\" as a mnemonic");
      if (holdsControl(button->text()))
        found.push_back(describe(button, title) + " holds a control character");
      if (cutWithoutTip(title, {}, plainTip(button)))
        found.push_back(describe(button, title) + " is cut without the whole in its tool tip");
      if (dynamic_cast<SegmentedControl*>(parent) != nullptr) {
        // The selected segment draws its edge: a label that reaches it looks cut.
        const int needs = button->fontMetrics().horizontalAdvance(title) + 2 * kSegmentEdge;
        if (needs > button->width())
          found.push_back(describe(button, title) + " needs " + std::to_string(needs) +
                          " wide with its edges, has " + std::to_string(button->width()));
        continue;
      }
      QStyleOptionButton option;
      option.initFrom(button);
      option.text = button->text();
      if (button->isFlat()) option.features |= QStyleOptionButton::Flat;
      const QRect inside =
          button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
      // A title may take two lines.
      int needs = 0;
      const QStringList lines = title.split(QLatin1Char('\n'));
      for (const QString& line : lines)
        needs = std::max(needs, button->fontMetrics().horizontalAdvance(line));
      if (needs > inside.width())
        found.push_back(describe(button, title) + " needs " + std::to_string(needs) +
                        " wide, has " + std::to_string(inside.width()) + " inside its padding");
      const int tall = static_cast<int>(lines.size()) * button->fontMetrics().lineSpacing();
      if (tall > inside.height())
        found.push_back(describe(button, title) + " needs " + std::to_string(tall) + " high, has " +
                        std::to_string(inside.height()));
    } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
      if (field->placeholderText().isEmpty() || !field->text().isEmpty()) continue;
      const QMargins margins = field->textMargins();
      const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
      // The field keeps a two-pixel margin on each side of its text.
      const int room = field->width() - 2 * frame - 4 - margins.left() - margins.right();
      const int needs = field->fontMetrics().horizontalAdvance(field->placeholderText());
      // The field ends a placeholder too long for it in "…": the tool tip must hold the whole.
      const QString tip = QTextDocumentFragment::fromHtml(field->toolTip()).toPlainText();
      if (needs > room && tip != field->placeholderText())
        found.push_back(describe(field, field->placeholderText()) + " needs " +
                        std::to_string(needs) + " wide, has " + std::to_string(room));
    }
  }
  // Texts that lie over a neighbouring text or control: one grown taller pushes into the next.
  std::vector<QWidget*> placed;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->width() <= 0 || w->height() <= 0) continue;
    auto* label = qobject_cast<QLabel*>(w);
    if ((label != nullptr && !label->text().isEmpty()) || qobject_cast<QPushButton*>(w) ||
        qobject_cast<QLineEdit*>(w))
      placed.push_back(w);
  }
  for (size_t i = 0; i < placed.size(); ++i)
    for (size_t j = i + 1; j < placed.size(); ++j)
      if (placed[i]->parentWidget() == placed[j]->parentWidget() &&
          placed[i]->geometry().intersects(placed[j]->geometry()))
        found.push_back(placed[i]->objectName().toStdString() + " overlaps " +
                        placed[j]->objectName().toStdString());
  return found;
}

struct FitTest;
using Scene = void (*)(FitTest&);

struct FitCase {
  const char* language;
  const char* scene;
  Scene show;
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.language << " " << c.scene; }
};

// A sign-in window (from the road fixture) and, on demand, an approval panel.
struct FitTest : RoadTest, ::testing::WithParamInterface<FitCase> {
  testing::FakeEngine panelEngine;
  std::shared_ptr<ScriptedDaemon> panelDaemon = std::make_shared<ScriptedDaemon>();
  FakeTenantBranding panelBranding;
  FakeSessionAccounts accounts;
  std::unique_ptr<PrivilegePrompt> prompt;
  QWidget* shown = nullptr;  // the window whose texts are measured

  void SetUp() override {
    // The process's preferred language is read once: each test entry runs the rows of its own.
    if (Texts::shared().language() != GetParam().language)
      GTEST_SKIP() << "run with " << GetParam().language << " preferred";
    RoadTest::SetUp();
    accounts.console = "ayse";
    accounts.process = "_securityagent";
    panelEngine.setHint("authorize-right", "com.ziruvod.identity.sudo");
    panelEngine.setHint("client-path", "/usr/bin/sudo");
  }
  void TearDown() override {
    prompt.reset();
    main.runUntil([] { return true; }, 10ms);
    main.runPosted();
    RoadTest::TearDown();
  }

  // The approval panel, shown with the status given, every request answered.
  void panel(const Reply& status) {
    panelDaemon->answer("status", status);
    panelDaemon->answer("qrStart", {{"ok", "true"},
                                    {"id", "qr-1"},
                                    {"payload", "rorezov://passwordless/approve-5d1e?t=t-4711"}});
    panelDaemon->answer("qrPoll", {{"state", "pending"}});
    prompt = std::make_unique<PrivilegePrompt>(
        *panelEngine.callbacks(), panelEngine.ref(),
        ApprovalEnvironment{main, *panelDaemon, panelBranding, accounts});
    prompt->show();
    panelSettle();
    shown = prompt->window();
  }
  void panelSettle() {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!main.runUntil([&] { return prompt->requestsInFlight() == 0; }, 20ms))
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the panel's requests never came back";
    main.runPosted();
  }
  void segment(int index) {
    prompt->segments()->segment(index)->click();
    panelSettle();
  }
  void panelTick() {
    main.advance(1s);
    panelSettle();
  }

  // The sign-in window, started with the status given.
  void signIn(const Reply& status) {
    daemon->answer("status", status);
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    start();
    settle();
    shown = window->window();
  }
};

// Outside text as it comes: an ordinary Turkish full name, a longer one, a name with an "&" and
// the window title's mark, a name and a message with C1 controls (U+009C ends what Qt draws), and
// a service message of about 530 characters.
const char kTurkishName[] = "Ayşegül Karaosmanoğlu";
const char kLongName[] =
    "Ayşegül Nur Karaosmanoğlu-Büyükçekmeceli Hacıosmanoğulları (Bilgi İşlem Daire Başkanlığı)";
const char kMarkedName[] = "Tom & Jerry [*]";
const char kControlName[] = "Ayşe\u009c Yılmaz\u0085";
const char kControlMessage[] = "Rorezov\u009c could not be reached.";
const std::string kLongMessage =
    "The identity service could not complete this request because the device record of this "
    "Mac is being changed by another administrator of your organisation at this moment. Wait "
    "until that change has been saved, then start again. If this message keeps coming back, ask "
    "your administrator to open the device record of this Mac in the Rorezov console, to check "
    "that it is enabled and assigned to you, and to save it once more; the change reaches this "
    "Mac within a few minutes. Reference: 7f3c9a2e-1b4d-4e8f-9a6b-2c5d8e1f0a3b.";

const Reply kPanelOnline = {{"ok", "true"}, {"online", "true"}, {"passwordFallback", "false"}};
const Reply kPanelOffline = {{"ok", "true"}, {"online", "false"}, {"passwordFallback", "false"}};
const Reply kPushUsers = {{"configured", "true"},
                          {"online", "true"},
                          {"pushUser", "a@r"},
                          {"pushLocalUser", "alice"},
                          {"pushUserName", "Alice Aydın"},
                          {"pushUsers", kTwoUsers}};

const Scene kApprovalQr = [](FitTest& t) { t.panel(kPanelOnline); };
const Scene kApprovalPush = [](FitTest& t) {
  t.panelDaemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  t.panelDaemon->answer("pushPoll", {{"state", "pending"}});
  t.panel(kPanelOnline);
  t.segment(1);
};
const Scene kApprovalPushToName = [](FitTest& t) {
  t.panelDaemon->answer("pushStart",
                        {{"ok", "true"}, {"id", "push-1"}, {"pushUserName", "Ayşe Yılmaz"}});
  t.panelDaemon->answer("pushPoll", {{"state", "pending"}});
  t.panel(kPanelOnline);
  t.segment(1);
};
const Scene kApprovalPushDeclined = [](FitTest& t) {
  t.panelDaemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  t.panelDaemon->answer("pushPoll", {{"state", "declined"}});
  t.panel(kPanelOnline);
  t.segment(1);
  t.panelTick();
};
const Scene kApprovalCode = [](FitTest& t) { t.panel(kPanelOffline); };
const Scene kApprovalPassword = [](FitTest& t) {
  t.panel({{"ok", "true"}, {"online", "false"}, {"passwordFallback", "true"}});
};
const Scene kApprovalPasswordOnline = [](FitTest& t) {
  t.panel({{"ok", "true"}, {"online", "true"}, {"passwordFallback", "true"}});
  t.segment(2);
};
const Scene kApprovalLink = [](FitTest& t) {
  t.panelDaemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  t.panelDaemon->answer("pushPoll", {{"state", "enroll"}, {"grant", "grant-7"}, {"kind", "link"}});
  t.panel(kPanelOnline);
  t.segment(1);
  t.panelTick();
};
const Scene kApprovalTouchId = [](FitTest& t) {
  t.panelDaemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  t.panelDaemon->answer("touchIdPoll", {{"state", "pending"}});
  t.panel({{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
};
const Scene kApprovalPasswordTouchIdSetup = [](FitTest& t) {
  t.panel({{"ok", "true"}, {"online", "true"}, {"passwordFallback", "true"}, {"touchId", "setup"}});
  t.segment(2);
};
const Scene kApprovalTouchIdSetup = [](FitTest& t) {
  t.panel({{"ok", "true"}, {"online", "true"}, {"touchId", "setup"}});
  t.segment(3);
};

// Outside names with no room to wrap at a space: a right, a program and a console account.
const char kLongRight[] = "com.example.configurationprofiles.userprofile.trustcert";
const char kLongProgram[] = "/usr/local/libexec/configurationprofilesinstallerhelperd";
const char kLongAccount[] = "configurationprofiles.admin";
const Scene kApprovalLongRight = [](FitTest& t) {
  t.panelEngine.setHint("authorize-right", kLongRight);
  t.panel(kPanelOnline);
};
const Scene kApprovalLongProgram = [](FitTest& t) {
  t.panelEngine.setHint("client-path", kLongProgram);
  t.panel(kPanelOnline);
};
const Scene kApprovalLongAccount = [](FitTest& t) {
  t.accounts.console = kLongAccount;
  t.panel(kPanelOffline);
};
// The account and the phone's owner also stand in the panes' texts and fields.
const Scene kApprovalLongAccountLink = [](FitTest& t) {
  t.accounts.console = kLongAccount;
  kApprovalLink(t);
};
const Scene kApprovalLongAccountPassword = [](FitTest& t) {
  t.accounts.console = kLongAccount;
  kApprovalPassword(t);
};
const Scene kApprovalLongPushName = [](FitTest& t) {
  t.panelDaemon->answer("pushStart",
                        {{"ok", "true"},
                         {"id", "push-1"},
                         {"pushUserName", "ayse.yilmaz@configurationprofiles.example"}});
  t.panelDaemon->answer("pushPoll", {{"state", "pending"}});
  t.panel(kPanelOnline);
  t.segment(1);
};
// A program named with an "&" and the title's mark, and outside texts with C1 controls.
const Scene kApprovalMarkedProgram = [](FitTest& t) {
  t.panelEngine.setHint("client-path",
                        "/Applications/Tom & Jerry [*].app/Contents/MacOS/Tom & Jerry [*]");
  t.panel(kPanelOnline);
};
const Scene kApprovalControlTexts = [](FitTest& t) {
  t.panelEngine.setHint("client-path", "/Applications/Ayşe\u009c Notes.app/Contents/MacOS/notes");
  t.accounts.console = "ayse\u0085";
  t.panelDaemon->answer("pushStart",
                        {{"ok", "true"}, {"id", "push-1"}, {"pushUserName", kControlName}});
  t.panelDaemon->answer("pushPoll", {{"state", "pending"}});
  t.panelDaemon->answer("qrPoll", {{"state", "error"}, {"message", kControlMessage}});
  t.panel(kPanelOnline);
  t.panelTick();
  t.segment(1);
};
const Scene kApprovalPushToLongName = [](FitTest& t) {
  t.panelDaemon->answer("pushStart",
                        {{"ok", "true"}, {"id", "push-1"}, {"pushUserName", kLongName}});
  t.panelDaemon->answer("pushPoll", {{"state", "pending"}});
  t.panel(kPanelOnline);
  t.segment(1);
};
// A long service message where the panel shows the daemon's messages.
const Scene kApprovalPushLongMessage = [](FitTest& t) {
  t.panelDaemon->answer("pushStart", {{"ok", "false"}, {"message", kLongMessage}});
  t.panel(kPanelOnline);
  t.segment(1);
};
const Scene kApprovalStatusLongMessage = [](FitTest& t) {
  t.panel(kPanelOnline);
  t.panelDaemon->answer("qrPoll", {{"state", "error"}, {"message", kLongMessage}});
  t.panelTick();
};
const Scene kApprovalTouchIdLongMessage = [](FitTest& t) {
  t.panelDaemon->answer("touchIdStart", {{"ok", "false"}, {"message", kLongMessage}});
  t.panel({{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
};

// All three at once, each longer than its lines can hold: the column still holds the account.
const Scene kApprovalLongNames = [](FitTest& t) {
  t.panelEngine.setHint("authorize-right", std::string(kLongRight) + "." + kLongRight + "." +
                                               kLongRight + "." + kLongRight);
  t.panelEngine.setHint("client-path", std::string(kLongProgram) + "andthensomemoreofitsname");
  t.accounts.console = std::string(kLongAccount) + "." + kLongAccount;
  t.panel(kPanelOnline);
};

Reply pushUsersNamed(const std::string& name) {
  Reply status = kPushUsers;
  status["pushLocalUser"] = "ayse";
  status["pushUserName"] = name;
  // The names hold nothing that JSON escapes.
  status["pushUsers"] =
      R"([{"local":"alice","name":"Alice Aydın"},{"local":"ayse","name":")" + name + R"("}])";
  return status;
}

const Scene kSignInQr = [](FitTest& t) { t.signIn(kPushUsers); };
const Scene kSignInTurkishName = [](FitTest& t) { t.signIn(pushUsersNamed(kTurkishName)); };
const Scene kSignInLongName = [](FitTest& t) { t.signIn(pushUsersNamed(kLongName)); };
const Scene kSignInMarkedName = [](FitTest& t) { t.signIn(pushUsersNamed(kMarkedName)); };
const Scene kSignInControlName = [](FitTest& t) { t.signIn(pushUsersNamed(kControlName)); };
// The title of the pane that waits for the phone names the recipient.
void pushSentTo(FitTest& t, const std::string& name) {
  t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  t.daemon->answer("pushPoll", {{"state", "pending"}});
  t.signIn(pushUsersNamed(name));
  t.window->sendPushNotification_click();
  t.settle();
}
const Scene kSignInPushSentTurkishName = [](FitTest& t) { pushSentTo(t, kTurkishName); };
const Scene kSignInPushSentLongName = [](FitTest& t) { pushSentTo(t, kLongName); };
const Scene kSignInPushSentControlName = [](FitTest& t) { pushSentTo(t, kControlName); };
void pushEndedWith(FitTest& t, const std::string& message) {
  t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  t.daemon->answer("pushPoll", {{"state", "error"}, {"message", message}});
  t.signIn(kPushUsers);
  t.window->sendPushNotification_click();
  t.settle();
  t.tick();
}
const Scene kSignInPushEndedLongMessage = [](FitTest& t) { pushEndedWith(t, kLongMessage); };
const Scene kSignInPushEndedControlMessage = [](FitTest& t) { pushEndedWith(t, kControlMessage); };
const Scene kSignInOfflineLongMessage = [](FitTest& t) {
  t.daemon->answer("offline", {{"ok", "false"}, {"message", kLongMessage}});
  t.signIn({{"configured", "true"}, {"online", "false"}, {"pushLocalUser", "alice"}});
  t.window->offline_submitClick();
  t.settle();
};
const Scene kSignInAccountField = [](FitTest& t) {
  t.signIn({{"configured", "true"}, {"online", "true"}, {"listUsers", "false"}});
};
const Scene kSignInPush = [](FitTest& t) {
  t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  t.daemon->answer("pushPoll", {{"state", "pending"}});
  t.signIn(kPushUsers);
  t.window->sendPushNotification_click();
  t.settle();
};
const Scene kSignInPushEnded = [](FitTest& t) {
  t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  t.daemon->answer("pushPoll", {{"state", "timeout"}, {"message", "No answer from your phone."}});
  t.signIn(kPushUsers);
  t.window->sendPushNotification_click();
  t.settle();
  t.tick();
};
const Scene kSignInOffline = [](FitTest& t) {
  t.daemon->answer(
      "offline",
      {{"ok", "false"},
       {"message",
        "Too many failed offline attempts. Connect to the network and sign in with the QR "
        "code."}});
  t.signIn({{"configured", "true"}, {"online", "false"}, {"pushLocalUser", "alice"}});
  t.window->offline_submitClick();
  t.settle();
};
const Scene kSignInNotConfigured = [](FitTest& t) { t.signIn({}); };
const Scene kSignInEnrolCreate = [](FitTest& t) {
  t.signIn(kOnlineStatus);
  t.window->showUserLoginScreen("alice", "g", true, "create");
};
const Scene kSignInEnrolSync = [](FitTest& t) {
  t.signIn(kOnlineStatus);
  t.window->showUserLoginScreen("alice", "g", true, "sync");
};
const Scene kSignInEnrolLink = [](FitTest& t) {
  t.signIn(kOnlineStatus);
  t.window->showUserLoginScreen("alice", "g", true, "link");
};
const Scene kSignInPassword = [](FitTest& t) {
  t.signIn(kOnlineStatus);
  t.window->defaultlogin_click();
};

TEST_P(FitTest, EveryTextHasTheRoomItNeeds) {
  GetParam().show(*this);
  ASSERT_NE(shown, nullptr);
  save(shown, std::string("fit-") + GetParam().language + "-" + GetParam().scene);
  std::ostringstream all;
  for (const auto& misfit : misfits(shown)) all << misfit << "\n";
  EXPECT_EQ(all.str(), "");
}

std::vector<FitCase> cases() {
  const std::pair<const char*, Scene> scenes[] = {
      {"approval_qr", kApprovalQr},
      {"approval_push", kApprovalPush},
      {"approval_push_to_name", kApprovalPushToName},
      {"approval_push_declined", kApprovalPushDeclined},
      {"approval_code", kApprovalCode},
      {"approval_password", kApprovalPassword},
      {"approval_password_online", kApprovalPasswordOnline},
      {"approval_link", kApprovalLink},
      {"approval_touchid", kApprovalTouchId},
      {"approval_touchid_setup", kApprovalTouchIdSetup},
      {"approval_password_touchid_setup", kApprovalPasswordTouchIdSetup},
      {"approval_long_right", kApprovalLongRight},
      {"approval_long_program", kApprovalLongProgram},
      {"approval_long_account", kApprovalLongAccount},
      {"approval_long_names", kApprovalLongNames},
      {"approval_long_account_link", kApprovalLongAccountLink},
      {"approval_long_account_password", kApprovalLongAccountPassword},
      {"approval_long_push_name", kApprovalLongPushName},
      {"approval_marked_program", kApprovalMarkedProgram},
      {"approval_control_texts", kApprovalControlTexts},
      {"approval_push_to_long_name", kApprovalPushToLongName},
      {"approval_push_long_message", kApprovalPushLongMessage},
      {"approval_status_long_message", kApprovalStatusLongMessage},
      {"approval_touchid_long_message", kApprovalTouchIdLongMessage},
      {"signin_qr", kSignInQr},
      {"signin_account_field", kSignInAccountField},
      {"signin_push", kSignInPush},
      {"signin_push_ended", kSignInPushEnded},
      {"signin_offline", kSignInOffline},
      {"signin_not_configured", kSignInNotConfigured},
      {"signin_enrol_create", kSignInEnrolCreate},
      {"signin_enrol_sync", kSignInEnrolSync},
      {"signin_enrol_link", kSignInEnrolLink},
      {"signin_password", kSignInPassword},
      {"signin_turkish_name", kSignInTurkishName},
      {"signin_long_name", kSignInLongName},
      {"signin_marked_name", kSignInMarkedName},
      {"signin_control_name", kSignInControlName},
      {"signin_push_sent_turkish_name", kSignInPushSentTurkishName},
      {"signin_push_sent_long_name", kSignInPushSentLongName},
      {"signin_push_sent_control_name", kSignInPushSentControlName},
      {"signin_push_ended_long_message", kSignInPushEndedLongMessage},
      {"signin_push_ended_control_message", kSignInPushEndedControlMessage},
      {"signin_offline_long_message", kSignInOfflineLongMessage},
  };
  std::vector<FitCase> out;
  for (const char* language : {"en", "tr"})
    for (const auto& [name, show] : scenes) out.push_back({language, name, show});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Panes, FitTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           return std::string(info.param.language) + "_" + info.param.scene;
                         });

}  // namespace
}  // namespace varovuruz::signin_test
