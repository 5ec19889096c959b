// The roads of the sign-in window as a person who reads Turkish sees them. These run in their own
// test entry whose environment names Turkish as the preferred language.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "plugin/frame/texts.h"
#include "plugin/screens/signin_test_support.h"

namespace varovuruz::signin_test {
namespace {

// The expected strings below are literal Turkish, so they hold only where the shared texts have
// picked "tr". Sharing the check, the width test and the text reader here keeps the tests to
// replies, clicks and what is then on show.
struct TurkishTest : RoadTest {
  void SetUp() override {
    RoadTest::SetUp();
    // Skipping in SetUp() keeps the test body from running at all, so a run in another language
    // reports a skip instead of a row of failed comparisons.
    if (Texts::shared().language() != "tr") GTEST_SKIP() << "run with Turkish preferred";
  }
  // Every button shown has room for its whole title.
  void expectTitlesFit() {
    // The search goes through the whole window, hidden panes included. The isVisibleTo() test
    // leaves out buttons that would stay hidden even with the window on screen, so only the pane
    // on show is measured.
    for (auto* button : window->window()->findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(window->window())) continue;
      // A style sheet's font may not be applied until the widget is polished; measuring earlier
      // could use the wrong font.
      button->ensurePolished();
      // A title exactly as wide as its button passes. EXPECT rather than ASSERT lets one run name
      // every button that is too narrow.
      EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width())
          << button->objectName().toStdString() << ": " << button->text().toStdString();
    }
  }
  // Going through the Qt property lets one helper read labels and buttons alike. A widget without
  // a "text" property gives an empty string, not an error.
  std::string text(const char* name) {
    return get<QWidget>(name)->property("text").toString().toStdString();
  }
};

TEST_F(TurkishTest, PushTexts) {
  // The name holds a dotless ı, so the button title also shows that UTF-8 survives the way from
  // the reply to the widget.
  daemon->answer("status", {{"configured", "true"},
                            {"online", "true"},
                            {"pushUser", "a@r"},
                            {"pushLocalUser", "alice"},
                            {"pushUserName", "Alice Aydın"},
                            {"pushUsers", kTwoUsers}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  // A pending answer keeps the request open, so the text for a sent request can be read before any
  // end is scripted.
  daemon->answer("pushPoll", {{"state", "pending"}});
  start();
  EXPECT_EQ(text("pushNotificationBtn"), "Alice Aydın kişisine bildirim gönder");
  expectTitlesFit();
  save(window->window(), "signin-tr-push-chooser");
  get<QPushButton>("pushNotificationBtn")->click();
  settle();
  EXPECT_EQ(text("lblMainInfoTitle"),
            "Alice Aydın kişisinin telefonuna bir istek gönderildi. Giriş yapmak için onaylayın.");
  EXPECT_EQ(window->cancelButton()->text(), "İsteği iptal et");
  expectTitlesFit();
  save(window->window(), "signin-tr-push-sent");

  // Each pair is a poll reply and the title it must lead to. The first two carry an English
  // message that must not reach the screen as it is; the third has no message and must show the
  // same words as the timeout.
  const std::pair<Reply, std::string> ends[] = {
      {{{"state", "declined"}, {"message", "The request was declined."}},
       "Çok faktörlü doğrulamanız reddedildi."},
      {{{"state", "timeout"}, {"message", "No answer from your phone."}},
       "Telefonunuzdan yanıt gelmedi."},
      {{{"state", "error"}}, "Telefonunuzdan yanıt gelmedi."},
  };
  for (const auto& [poll, shownText] : ends) {
    SCOPED_TRACE(shownText);
    // The new end is scripted before the retry, so the poll of the new request already finds it.
    // The start must be answered first, in settle(), before tick() can bring that poll.
    daemon->answer("pushPoll", poll);
    get<QPushButton>("retrypushNotificationBtn")->click();
    settle();
    tick();
    EXPECT_EQ(text("lblMainInfoTitle"), shownText);
    EXPECT_EQ(text("retrypushNotificationBtn"), "Girişi yeniden denemek için buraya tıklayın");
  }
  expectTitlesFit();
  save(window->window(), "signin-tr-push-ended");
  // Here the start itself is refused, so no poll is needed: settle() alone must bring the refusal
  // into the title.
  daemon->answer(
      "pushStart",
      {{"ok", "false"}, {"message", "Wait a few seconds before sending another notification."}});
  get<QPushButton>("retrypushNotificationBtn")->click();
  settle();
  EXPECT_EQ(text("lblMainInfoTitle"), "Yeni bir bildirim göndermeden önce birkaç saniye bekleyin.");
  // No settle() follows, so the cancelled text has to be set within the call itself, without
  // waiting for the daemon.
  window->cancelPush_click();
  EXPECT_EQ(text("lblMainInfoTitle"), "İstek iptal edildi.");
}

TEST_F(TurkishTest, OfflineTexts) {
  // With "online" false the window opens the offline pane instead of the QR code, so no qrStart
  // answer is scripted.
  daemon->answer("status",
                 {{"configured", "true"}, {"online", "false"}, {"pushLocalUser", "alice"}});
  daemon->answer("offline", {{"ok", "false"}, {"message", "Invalid offline code."}});
  start();
  EXPECT_EQ(get<QLineEdit>("Offline_txtCode")->placeholderText().toStdString(), "Çevrimdışı PIN");
  window->offline_submitClick();
  settle();
  EXPECT_EQ(info(), "Geçersiz çevrimdışı kod.");
  expectTitlesFit();
  save(window->window(), "signin-tr-offline-wrong-code");
  // The same action now gets another refusal, and the line must change to it although the first
  // text may still be on show.
  daemon->answer(
      "offline",
      {{"ok", "false"},
       {"message",
        "Too many failed offline attempts. Connect to the network and sign in with the QR "
        "code."}});
  window->offline_submitClick();
  settle();
  EXPECT_EQ(info(),
            "Çok fazla başarısız çevrimdışı deneme. Ağa bağlanın ve QR koduyla oturum açın.");
}

TEST_F(TurkishTest, EnrolmentTexts) {
  daemon->answer("status", {{"configured", "true"}, {"online", "true"}});
  daemon->answer("qrStart", kQrStart);
  // This reply ends in enrolWith(), which hands on user "alice", grant "g", the fixed flag and
  // kind "create". The kind decides the help and the placeholder checked below; "link" gives other
  // words later in the test.
  daemon->answer("qrPoll", {{"state", "enroll"},
                            {"kind", "create"},
                            {"grant", "g"},
                            {"user", "alice"},
                            {"fixed", "true"}});
  daemon->answer("enroll", {{"ok", "false"}, {"message", "Incorrect password."}});
  start();
  tick();
  ASSERT_EQ(paneShown(), "tabUserlogin");
  // The label is dereferenced next, so a missing one has to end the test here.
  ASSERT_NE(window->enrollHelpLabel(), nullptr);
  EXPECT_EQ(
      window->enrollHelpLabel()->text().toStdString(),
      "Sizin için bir Mac hesabı oluşturulacak. Rorezov parolanızı bir kez girin; bu parola Mac "
      "hesabınızın parolası olur.");
  EXPECT_EQ(get<QLineEdit>("UserLogin_txtPassword")->placeholderText().toStdString(),
            "Rorezov parolası");
  EXPECT_EQ(text("UserLogin_proceedBtn"), "Devam");
  expectTitlesFit();
  save(window->window(), "signin-tr-enrolment-create");
  get<QPushButton>("UserLogin_proceedBtn")->click();
  // Read before settle(), while the request is still under way: the button must change its title
  // at the click and get the old one back after the refusal.
  EXPECT_EQ(text("UserLogin_proceedBtn"), "Devam ediliyor...");
  settle();
  EXPECT_EQ(info(), "Parola yanlış.");
  EXPECT_EQ(text("UserLogin_proceedBtn"), "Devam");
  save(window->window(), "signin-tr-enrolment-wrong-password");
  // The link pane finds its help again in Turkish.
  window->userlogin_CanelClick();
  settle();
  // The pane is opened directly, with a new grant and kind "link", so the placeholder must go from
  // "Rorezov parolası" to "Parola" instead of keeping the words of the earlier visit.
  window->showUserLoginScreen("alice", "g2", true, "link");
  EXPECT_EQ(
      window->enrollHelpLabel()->text().toStdString(),
      "Parolasız kimlik doğrulamaya devam etmek için izin gerekiyor. Kimlik bilgilerinizi girin.");
  EXPECT_EQ(get<QLineEdit>("UserLogin_txtPassword")->placeholderText().toStdString(), "Parola");
  save(window->window(), "signin-tr-enrolment-link");
  // An account that waits after wrong passwords is told so in Turkish.
  daemon->answer("enroll",
                 {{"ok", "false"},
                  {"message", "Too many incorrect passwords for this account. Try again later."}});
  get<QPushButton>("UserLogin_proceedBtn")->click();
  settle();
  EXPECT_EQ(info(), "Bu hesap için çok fazla yanlış parola. Daha sonra yeniden deneyin.");
  save(window->window(), "signin-tr-enrolment-wait");
}

// An approval whose password check fails is told in Turkish, on the QR code the person went back
// to as on the push pane that asked for it.
TEST_F(TurkishTest, AFailedCheckTexts) {
  // The window sets this text itself when its own password check fails; it does not come from a
  // daemon message.
  const char kInvalid[] = "Geçersiz kimlik bilgileri, lütfen yeniden deneyin.";
  const Reply wrong = {{"state", "approved"}, {"user", "alice"}, {"password", "wrong"}};
  daemon->answer("status", {{"configured", "true"},
                            {"online", "true"},
                            {"pushUser", "a@r"},
                            {"pushLocalUser", "alice"},
                            {"pushUserName", "Alice Aydın"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  start();
  get<QPushButton>("pushNotificationBtn")->click();
  settle();
  // Holding the answer keeps the poll under way while the person changes panes, which is the only
  // way to get an approval asked for on one pane and answered on another.
  auto held = holdAnswer("pushPoll", wrong);
  main.advance(1s);
  // The poll must have left before the pane changes. Otherwise the approval could belong to no
  // request made from the push pane, and the rest would test something else.
  ASSERT_TRUE(held->waitInside());
  window->cancelPush_click();
  window->passwordless_click();
  // Later push polls get "pending", so the held reply is the only approval that can arrive.
  daemon->answer("pushPoll", {{"state", "pending"}});
  held->release();
  settle();
  EXPECT_EQ(info(), kInvalid);
  EXPECT_EQ(paneShown(), "tabOnline");
  expectTitlesFit();
  save(window->window(), "signin-tr-failed-check-qr");
  // Counting starts afresh here. One qrPoll after one tick shows that the failed check left the QR
  // code's poll running.
  daemon->clear();
  tick();
  EXPECT_EQ(count("qrPoll"), 1u);

  // The second half changes no pane between the poll and its answer, so the push pane must stay on
  // show and carry the error itself.
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-2"}});
  get<QPushButton>("pushNotificationBtn")->click();
  settle();
  daemon->answer("pushPoll", wrong);
  tick();
  EXPECT_EQ(info(), kInvalid);
  EXPECT_EQ(paneShown(), "tabPushNotification");
  expectTitlesFit();
  save(window->window(), "signin-tr-failed-check-push");
}

}  // namespace
}  // namespace varovuruz::signin_test
