/*
 * Drives the sign-in window against a scripted daemon and checks the pane, the texts and the
 * commands the daemon received. A test sets the replies first, opens the window, clicks, lets the
 * queued work finish with settle or moves the clock on with tick, and then compares. Tests with a
 * table run their cases in one loop, with SetUp and TearDown around each. Races are made with
 * holdAnswer: the reply is kept back while the test acts, then released to arrive too late.
 */
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "plugin/frame/texts.h"
#include "plugin/screens/signin_test_support.h"

namespace varovuruz::signin_test {
namespace {

// Lays the given keys over the online status, replacing those it already has, so a case spells out
// just what differs.
Reply status(Reply extra) {
  Reply reply = kOnlineStatus;
  for (auto& [k, v] : extra) reply[k] = v;
  return reply;
}

// Holds the steps the tests share: opening the window with two accounts, sending a push, and
// reading the two texts that change with the recipient.
struct PushTest : RoadTest {
  // Online with two linked accounts; alice is the default recipient.
  void startWithTwo(const std::string& localUser = "alice") {
    daemon->answer("status", status({{"pushUser", "alice@rorezov"},
                                     {"pushLocalUser", localUser},
                                     {"pushUserName", "Alice Aydın"},
                                     {"pushUsers", kTwoUsers}}));
    // The QR and unlock polls stay pending, so neither of them ends the sign-in or changes the
    // pane while a push is being looked at.
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    daemon->answer("unlockPoll", {{"state", "pending"}});
    start();
  }
  void send() {
    // The start reply is handled after the click returns, so the window has to settle before
    // anything is checked.
    get<QPushButton>("pushNotificationBtn")->click();
    settle();
  }
  std::string title() { return get<QLabel>("lblMainInfoTitle")->text().toStdString(); }
  std::string buttonTitle() {
    return get<QPushButton>("pushNotificationBtn")->text().toStdString();
  }
};

struct RecipientCase {
  const char* name;
  Reply status;
  std::vector<std::string> items;  // empty: no chooser
  // Set to -1 and not looked at when there is no chooser.
  int selected;
  // When false, nothing is sent, and neither the title nor the account below is compared.
  bool buttonShown;
  std::string buttonTitle;
  std::string sentTo;  // the "user" of the push, when one is sent
};

TEST_F(PushTest, TheRecipientFollowsTheStatus) {
  // In the second case BORA finds bora at index 1, and the status's name x gives way to the listed
  // Bora Kaya. In the third, zed finds nobody, so index 0, Alice, becomes the recipient.
  const RecipientCase cases[] = {
      {"one account",
       status({{"pushUser", "alice@rorezov"},
               {"pushLocalUser", "alice"},
               {"pushUserName", "Alice Aydın"},
               {"pushUsers", R"([{"local":"alice","name":"Alice Aydın"}])"}}),
       {},
       -1,
       true,
       "Send a push to Alice Aydın",
       "alice"},
      {"two accounts, differing in case only",
       status({{"pushUser", "b@rorezov"},
               {"pushLocalUser", "BORA"},
               {"pushUserName", "x"},
               {"pushUsers", kTwoUsers}}),
       {"Alice Aydın (alice)", "Bora Kaya (bora)"},
       1,
       true,
       "Send a push to Bora Kaya",
       "bora"},
      {"a push user not in the list",
       status({{"pushUser", "z@rorezov"},
               {"pushLocalUser", "zed"},
               {"pushUserName", "Zed"},
               {"pushUsers", kTwoUsers}}),
       {"Alice Aydın (alice)", "Bora Kaya (bora)"},
       0,
       true,
       "Send a push to Alice Aydın",
       "alice"},
      {"a name that is the account's own",
       status({{"pushUser", "b@rorezov"},
               {"pushLocalUser", "bora"},
               {"pushUsers", R"([{"local":"alice","name":"Alice"},{"local":"bora"}])"}}),
       {"Alice (alice)", "bora"},
       1,
       true,
       "Send a push to bora",
       "bora"},
      {"no linked account", status({{"pushUsers", "[]"}}), {}, -1, false, "", ""},
      {"empty recipients with a push user",
       status({{"pushUser", "a@rorezov"}, {"pushLocalUser", "alice"}, {"pushUsers", ""}}),
       {},
       -1,
       true,
       "Send a Push Notification",
       "alice"},
  };
  for (const RecipientCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The chooser is kept as long as its window, so each case needs a fresh one for a missing
    // chooser to mean anything.
    SetUp();
    daemon->answer("status", c.status);
    daemon->answer("qrStart", kQrStart);
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
    start();
    EXPECT_EQ(shown("pushNotificationBtn"), c.buttonShown);
    QComboBox* chooser = window->chooser();
    if (c.items.empty()) {
      EXPECT_EQ(chooser, nullptr);
    } else {
      // An assertion that ends the test, as the pointer is used right below.
      ASSERT_NE(chooser, nullptr);
      std::vector<std::string> items;
      for (int i = 0; i < chooser->count(); ++i)
        items.push_back(chooser->itemText(i).toStdString());
      EXPECT_EQ(items, c.items);
      EXPECT_EQ(chooser->currentIndex(), c.selected);
      EXPECT_FALSE(chooser->isHidden());
    }
    // These cases list their accounts, so the field for typing one must not appear.
    EXPECT_EQ(window->accountField(), nullptr);
    if (c.buttonShown) {
      EXPECT_EQ(buttonTitle(), c.buttonTitle);
      send();
      auto starts = daemon->of("pushStart");
      ASSERT_EQ(starts.size(), 1u);
      // Compares the whole argument map, so an additional argument would fail as well.
      EXPECT_EQ(starts[0].args, (Reply{{"mode", "login"}, {"user", c.sentTo}}));
    }
    TearDown();
  }
}

// A recipient's name shows as written on the push button and in the pane's title: an "&" marks no
// mnemonic (the button gains no Alt shortcut) and C1 control characters are replaced, as U+009C
// would end what Qt draws.
TEST_F(PushTest, TheRecipientsNameShowsAsWrittenOnTheButtonAndInTheTitle) {
  // What a button draws of its text: "&&" is one "&", a lone "&" only underlines what follows.
  auto drawn = [](const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
      // In "Tom && Jerry" the first "&" is skipped and the second copied, giving "Tom & Jerry". An
      // "&" at the very end has nothing to mark and is kept.
      if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out.toStdString();
  };
  // Each pair is the name from the daemon and the name expected on screen. One control character
  // becomes one U+FFFD, while letters such as "ş" stay.
  const std::pair<std::string, std::string> names[] = {
      {"Tom & Jerry [*]", "Tom & Jerry [*]"},
      {"Ayşe\u009c Yılmaz\u0085", "Ayşe\uFFFD Yılmaz\uFFFD"},
  };
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(name);
    SetUp();
    // The name is pasted into the JSON unescaped, so a new case must not contain a quote or a
    // backslash. The second account is there to make the chooser appear.
    daemon->answer("status", status({{"pushUser", "alice@rorezov"},
                                     {"pushLocalUser", "alice"},
                                     {"pushUserName", name},
                                     {"pushUsers", R"([{"local":"alice","name":")" + name +
                                                       R"("},{"local":"bora","name":"Bora"}])"}}));
    daemon->answer("qrStart", kQrStart);
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
    // A pending answer keeps the push running, so the title still names the recipient when it is
    // read.
    daemon->answer("pushPoll", {{"state", "pending"}});
    start();
    auto* button = get<QPushButton>("pushNotificationBtn");
    EXPECT_EQ(drawn(button->text()), "Send a push to " + shown);
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
    EXPECT_TRUE(button->shortcut().isEmpty()) << button->shortcut().toString().toStdString();
    EXPECT_EQ(window->chooser()->itemText(0).toStdString(), shown + " (alice)");
    save(window->window(), "signin-push-name-as-written");
    send();
    // Compared without drawn: the label's text must hold the "&" once, where the button's text
    // needs it doubled.
    EXPECT_EQ(title(), "A request was sent to the phone of " + shown + ". Approve it to log in.");
    TearDown();
  }
}

TEST_F(PushTest, ChoosingAnotherAccountRetitlesAndRedirectsThePush) {
  startWithTwo();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  QComboBox* chooser = window->chooser();
  ASSERT_NE(chooser, nullptr);
  save(window->window(), "signin-push-chooser");
  // Setting the index in code does not emit activated, so the signal is sent by hand to stand for
  // a person's choice.
  chooser->setCurrentIndex(1);
  emit chooser->activated(1);
  EXPECT_EQ(buttonTitle(), "Send a push to Bora Kaya");
  // The choice refills the list, which drops the selection; index 1 here shows that it was found
  // again.
  EXPECT_EQ(chooser->currentIndex(), 1);
  window->pushRecipientChanged(7);  // out of range: nothing
  window->pushRecipientChanged(-1);
  EXPECT_EQ(buttonTitle(), "Send a push to Bora Kaya");
  send();
  EXPECT_EQ(daemon->of("pushStart").at(0).args.at("user"), "bora");
  EXPECT_EQ(title(), "A request was sent to the phone of Bora Kaya. Approve it to log in.");
}

// The chooser sits 6 above the push button and labels in its way move up above it, 4 clear of
// it, whatever the size of the window and wherever the button is.
TEST_F(PushTest, TheChooserAndTheLabelsItMovesKeepTheirPlaceAtEverySize) {
  struct Size {
    int width, height, buttonTop;
  };
  // The pane takes two fifths of the height: 240, 304, 208 and 400. The button tops are all
  // smaller, so the remainder taken below leaves them unchanged and the button starts inside the
  // pane.
  const Size sizes[] = {{440, 600, 86}, {520, 760, 120}, {360, 520, 60}, {800, 1000, 300}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    SetUp();
    daemon->answer(
        "status",
        status({{"pushUser", "a@r"}, {"pushLocalUser", "alice"}, {"pushUsers", kTwoUsers}}));
    // A refused QR start takes the window offline. SetOnLineMode then brings up the push controls
    // after the test has placed the button and the labels.
    daemon->answer("qrStart", {{"ok", "false"}});
    window->showWindow();
    QWidget* w = window->window();
    w->setFixedSize(size.width, size.height);
    QWidget* pane = get("tabOnline");
    const int paneHeight = size.height * 2 / 5;
    pane->setGeometry(0, size.height - paneHeight - 10, size.width, paneHeight);
    auto* button = get<QPushButton>("pushNotificationBtn");
    button->setGeometry(40, size.buttonTop % paneHeight, size.width - 80, 34);
    // With the button at 86 the chooser covers 54 to 80. This label, at 56 to 76, is in the way
    // and must move to 54 - 4 - 20 = 30.
    auto* help = w->findChild<QLabel*>("qrHelp");
    // One label in the chooser's way, one just clear of it, one far below.
    help->setGeometry(20, button->y() - 30, size.width - 40, 20);
    auto* clear = new QLabel("clear", pane);
    // For a button at 86 this gives top 42 and, at 10 high, an end at 52. The chooser starts at 54
    // and claims two pixels more, so the label just misses being moved.
    clear->setGeometry(20, button->y() - 6 - 26 - 2 - 10, 50, 10);
    auto* below = new QLabel("below", pane);
    below->setGeometry(20, button->y() + 40, 50, 10);
    // Taken before the chooser exists, so that a label moved without need shows up as a
    // difference.
    const QRect clearBefore = clear->geometry(), belowBefore = below->geometry();

    main.advance(500ms);
    ASSERT_TRUE(main.runUntil([&] { return shown("tabOffline"); }));
    window->SetOnLineMode();
    QComboBox* chooser = window->chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->parentWidget(), pane);
    // Worked out straight from the button with y down, independently of the flipped coordinates
    // the pane calculates in.
    EXPECT_EQ(chooser->geometry(), QRect(40, button->y() - 6 - 26, size.width - 80, 26));
    EXPECT_EQ(help->geometry(), QRect(20, chooser->y() - 4 - 20, size.width - 40, 20));
    EXPECT_EQ(clear->geometry(), clearBefore);
    EXPECT_EQ(below->geometry(), belowBefore);
    TearDown();
  }
}

TEST_F(PushTest, TheAccountFieldWhenTheMacHidesItsAccounts) {
  // The status still carries a name, yet the button and the title must stay general, since the
  // typed account may be another person's.
  daemon->answer("status", status({{"listUsers", "false"}, {"pushUserName", "Alice"}}));
  daemon->answer("qrStart", kQrStart);
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  start();
  ASSERT_TRUE(shown("pushNotificationBtn"));
  QLineEdit* field = window->accountField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), "Mac account name");
  EXPECT_EQ(field->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
  EXPECT_EQ(buttonTitle(), "Send a Push Notification");
  EXPECT_EQ(window->chooser(), nullptr);
  // Nothing typed: the field takes the focus and nothing is sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
  // The focus is put on the button first, so finding it on the field afterwards proves that the
  // refused click moved it.
  get<QPushButton>("pushNotificationBtn")->setFocus();
  get<QPushButton>("pushNotificationBtn")->click();
  settle();
  EXPECT_EQ(count("pushStart"), 0u);
  EXPECT_EQ(QApplication::focusWidget(), field);
  // A refused send must leave the window where it was, without showing the push pane.
  EXPECT_EQ(paneShown(), "tabOnline");
  // The blanks at both ends must be gone from the account the daemon receives.
  field->setText("  bora \t");
  send();
  EXPECT_EQ(daemon->of("pushStart").at(0).args.at("user"), "bora");
  EXPECT_EQ(title(), "Please approve the push notification on your phone to log in.");
}

TEST_F(PushTest, SendingShowsThePushPaneAndPollsEverySecond) {
  startWithTwo();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}, {"pushUser", "alice@rorezov"}});
  daemon->answer("pushPoll", {{"state", "pending"}, {"waited", "3"}});
  // Forgets the commands from opening the window, so the next comparison sees what the send alone
  // caused.
  daemon->clear();
  send();
  // The first poll waits for the timer's first tick, so nothing but the start has gone out yet.
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"pushStart"});
  EXPECT_EQ(paneShown(), "tabPushNotification");
  EXPECT_TRUE(shown("offlineImageView"));
  EXPECT_TRUE(shown("backgroundImageView"));
  EXPECT_FALSE(shown("onlineImageView"));
  EXPECT_FALSE(shown("retrypushNotificationBtn"));
  EXPECT_FALSE(shown("QrCodeLoginBtn"));
  ASSERT_NE(window->cancelButton(), nullptr);
  EXPECT_FALSE(window->cancelButton()->isHidden());
  EXPECT_EQ(window->cancelButton()->text(), "Cancel request");
  // Both buttons have the same place, which works because the retry button is hidden during a
  // push.
  EXPECT_EQ(window->cancelButton()->geometry(), get("retrypushNotificationBtn")->geometry());
  EXPECT_EQ(title(), "A request was sent to the phone of Alice Aydın. Approve it to log in.");
  EXPECT_EQ(window->currentPushId(), "p-1");
  save(window->window(), "signin-push-sent");
  // Only the push is polled while it runs: no QR poll, no unlock poll.
  daemon->clear();
  tick(5);
  // Five ticks, five polls: each answer is in before the next tick, so none is skipped as still
  // polling.
  EXPECT_EQ(daemon->commands(), std::vector<std::string>(5, "pushPoll"));
  for (const auto& r : daemon->log()) EXPECT_EQ(r.args, (Reply{{"id", "p-1"}}));
}

struct EndCase {
  const char* name;
  // An empty reply means that the daemon gives no scripted answer to the poll at all.
  Reply poll;
  // Empty when the sign-in went through and no pane is left showing.
  std::string pane;
  std::string title;  // empty: not looked at
  bool signedIn;
};

TEST_F(PushTest, HowAPushEnds) {
  // A message from the daemon is shown as it came; without one the pane falls back to its own "No
  // answer from your phone." An offline service goes to the offline pane even though its reply
  // carries a message.
  const EndCase cases[] = {
      {"approved", {{"state", "approved"}, {"user", "alice"}, {"password", "pw"}}, "", "", true},
      {"declined",
       {{"state", "declined"}, {"message", "The request was declined."}},
       "tabPushNotification",
       "The request was declined.",
       false},
      {"timed out",
       {{"state", "timeout"}, {"message", "No answer from your phone."}},
       "tabPushNotification",
       "No answer from your phone.",
       false},
      {"error without message",
       {{"state", "error"}},
       "tabPushNotification",
       "No answer from your phone.",
       false},
      {"expired",
       {{"state", "expired"}},
       "tabPushNotification",
       "No answer from your phone.",
       false},
      {"unknown state",
       {{"state", "sideways"}, {"message", "<i>odd</i>"}},
       "tabPushNotification",
       "<i>odd</i>",
       false},
      {"no state", {{"ok", "true"}}, "tabPushNotification", "No answer from your phone.", false},
      {"daemon lost", {}, "tabPushNotification", "No answer from your phone.", false},
      {"service offline",
       {{"state", "error"}, {"offline", "true"}, {"message", "x"}},
       "tabOffline",
       "",
       false},
      {"enrolment",
       {{"state", "enroll"}, {"grant", "g-1"}, {"user", "alice"}, {"fixed", "true"}},
       "tabUserlogin",
       "",
       false},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    startWithTwo();
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
    if (c.poll.empty())
      daemon->forget("pushPoll");
    else
      daemon->answer("pushPoll", c.poll);
    send();
    tick();
    EXPECT_EQ(paneShown(), c.pane);
    // Whatever ended the push, its id must be gone, or later ticks would go on asking about it.
    EXPECT_EQ(window->currentPushId(), "");
    // The cases without a title signed in or moved to another pane, so the buttons that follow a
    // failed push are checked for the others alone.
    if (!c.title.empty()) {
      EXPECT_EQ(title(), c.title);
      // Plain text keeps markup in a daemon's message, such as "<i>odd</i>", from being rendered.
      EXPECT_EQ(get<QLabel>("lblMainInfoTitle")->textFormat(), Qt::PlainText);
      EXPECT_TRUE(shown("retrypushNotificationBtn"));
      EXPECT_TRUE(window->cancelButton()->isHidden());
      EXPECT_TRUE(shown("QrCodeLoginBtn"));
      EXPECT_FALSE(get("pushDefaultLoginBtn")->isHidden());
    }
    EXPECT_EQ(engine->results.size(), c.signedIn ? 1u : 0u);
    if (c.signedIn) {
      // The value ends in a zero byte that is counted: five letters and the zero make 6. Without
      // the length the string would stop before the zero.
      EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
      EXPECT_EQ(engine->context("password")->bytes, std::string("pw\0", 3));
      // A password that came with the approval is reported as handed back, unlike one the person
      // typed.
      EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack});
    }
    // The push poll stops whatever the end.
    daemon->clear();
    tick(3);
    EXPECT_EQ(count("pushPoll"), 0u);
    if (std::string(c.name) == "declined") save(window->window(), "signin-push-declined");
    TearDown();
  }
}

TEST_F(PushTest, ARefusedOrLostPushStartEndsThePane) {
  // A missing reply, a refusal without a message and an "ok" without an id all end in the pane's
  // own text; a refusal with a message shows that message.
  const std::pair<std::optional<Reply>, std::string> cases[] = {
      {Reply{{"ok", "false"},
             {"message", "Wait a few seconds before sending another notification."}},
       "Wait a few seconds before sending another notification."},
      {Reply{{"ok", "false"}}, "The push notification could not be sent."},
      {Reply{{"ok", "true"}}, "The push notification could not be sent."},  // no id
      {std::nullopt, "The push notification could not be sent."},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    SetUp();
    startWithTwo();
    if (reply) daemon->answer("pushStart", *reply);
    send();
    EXPECT_EQ(paneShown(), "tabPushNotification");
    EXPECT_EQ(title(), text);
    EXPECT_TRUE(shown("retrypushNotificationBtn"));
    EXPECT_TRUE(window->cancelButton()->isHidden());
    daemon->clear();
    // No timer may have been started for a push that never got an id.
    tick(2);
    EXPECT_EQ(count("pushPoll"), 0u);
    TearDown();
  }
}

TEST_F(PushTest, SendingAgainWithdrawsThePreviousPushFirst) {
  startWithTwo();
  daemon->answerInTurn("pushStart",
                       {{{"ok", "true"}, {"id", "p-1"}}, {{"ok", "true"}, {"id", "p-2"}}});
  // The decline ends the first push on the next tick and empties its id, which is why the retry
  // has nothing to cancel.
  daemon->answer("pushPoll", {{"state", "declined"}});
  send();
  tick();
  ASSERT_TRUE(shown("retrypushNotificationBtn"));
  daemon->clear();
  get<QPushButton>("retrypushNotificationBtn")->click();
  settle();
  // The first push ended by itself, so nothing is withdrawn; one click, one push.
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"pushStart"});
  EXPECT_EQ(window->currentPushId(), "p-2");
  // Sending while a push runs withdraws it before the next starts.
  daemon->clear();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-3"}});
  // Called directly, because the retry button is hidden while a push is running.
  window->sendPushNotification_click();
  settle();
  // The order matters: the cancel for p-2 must reach the daemon before the new start.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"pushCancel", "pushStart"}));
  EXPECT_EQ(daemon->log()[0].args, (Reply{{"id", "p-2"}}));
  EXPECT_EQ(window->currentPushId(), "p-3");
}

TEST_F(PushTest, ASecondSendBeforeTheFirstIsAnsweredLeavesOnePush) {
  startWithTwo();
  auto held = holdAnswer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  get<QPushButton>("pushNotificationBtn")->click();
  // Waits until the daemon is inside the first request, so the second send is sure to come before
  // its answer.
  ASSERT_TRUE(held->waitInside());
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-2"}});
  // No id is known yet, so this send cancels nothing itself. The p-1 reply then carries the older
  // send number, and pushStarted withdraws it.
  window->sendPushNotification_click();
  held->release();
  settle();
  EXPECT_EQ(window->currentPushId(), "p-2");
  auto cancels = daemon->of("pushCancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].args, (Reply{{"id", "p-1"}}));
}

TEST_F(PushTest, CancellingWhileThePushIsOnItsWayWithdrawsItWhenItComes) {
  startWithTwo();
  auto held = holdAnswer("pushStart", {{"ok", "true"}, {"id", "late-1"}});
  get<QPushButton>("pushNotificationBtn")->click();
  ASSERT_TRUE(held->waitInside());
  // There is no id to cancel yet. The click moves the generation on, so the reply released below
  // is recognised as late and its push withdrawn.
  window->cancelPush_click();
  EXPECT_EQ(title(), "The request was cancelled.");
  EXPECT_TRUE(window->cancelButton()->isHidden());
  held->release();
  settle();
  EXPECT_EQ(window->currentPushId(), "");
  auto cancels = daemon->of("pushCancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].args, (Reply{{"id", "late-1"}}));
  // Checked a second time, since the late reply must not overwrite the message.
  EXPECT_EQ(title(), "The request was cancelled.");
  daemon->clear();
  tick(2);
  EXPECT_EQ(count("pushPoll"), 0u);
}

TEST_F(PushTest, APushStartedAfterTheSignInEndedIsWithdrawn) {
  // The two ways take different routes: after a password sign-in pushStarted sends the cancel
  // beside the closed queue, and when the window goes, the queue's own withdrawal has to do it.
  for (const char* way : {"signed in with the password", "window closed"}) {
    SCOPED_TRACE(way);
    SetUp();
    startWithTwo();
    auto held = holdAnswer("pushStart", {{"ok", "true"}, {"id", "late-2"}});
    get<QPushButton>("pushNotificationBtn")->click();
    ASSERT_TRUE(held->waitInside());
    if (way == std::string("window closed")) {
      // The daemon answers while the window is closing.
      std::thread answer([&] {
        // The reply is released only once the queue is closed, so it is certain to arrive during
        // the closing. That takes a second thread, because this one is inside close().
        EXPECT_TRUE(eventually([&] { return window->pollQueue().closed(); }));
        held->release();
      });
      window->close();
      answer.join();
    } else {
      // Makes the password below the right one, so process_login really finishes the sign-in.
      goodPassword = "pw";
      window->process_login("alice", "pw", platform::directory::PasswordOrigin::typed);
      ASSERT_TRUE(window->finished());
      held->release();
      settle();
    }
    // The cancel may come from another thread, so the test waits for it to be seen.
    ASSERT_TRUE(eventually([&] { return daemon->count("pushCancel") == 1; }));
    EXPECT_EQ(daemon->last("pushCancel")->args, (Reply{{"id", "late-2"}}));
    EXPECT_EQ(window->currentPushId(), "");
    TearDown();
  }
}

TEST_F(PushTest, APollAnswerForAPushNoLongerCurrentIsDropped) {
  for (const char* way : {"cancel", "back to the QR code"}) {
    SCOPED_TRACE(way);
    SetUp();
    startWithTwo();
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
    send();
    // Taken for the current push, this answer would take the window offline.
    auto held = holdAnswer("pushPoll", {{"state", "unavailable"}, {"offline", "true"}});
    // Fires the poll timer once. The wait that follows makes sure the poll for p-1 is out before
    // the person cancels or goes back.
    main.advance(1s);
    ASSERT_TRUE(held->waitInside());
    if (std::string(way) == "cancel")
      window->cancelPush_click();
    else
      window->passwordless_click();
    held->release();
    settle();
    EXPECT_TRUE(engine->results.empty());
    EXPECT_EQ(engine->context("username"), nullptr);
    // Neither way may end on the offline pane, where the held answer would have led had the push
    // still been current.
    EXPECT_EQ(paneShown(), std::string(way) == "cancel" ? "tabPushNotification" : "tabOnline");
    EXPECT_EQ(daemon->of("pushCancel").at(0).args, (Reply{{"id", "p-1"}}));
    TearDown();
  }
}

TEST_F(PushTest, BackToTheQrCodeCancelsThePushAndResumesTheOtherPolls) {
  startWithTwo();
  daemon->answer("status", status({{"locked", "true"}}));
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  daemon->answer("pushPoll", {{"state", "pending"}});
  send();
  daemon->clear();
  get<QPushButton>("QrCodeLoginBtn")->click();
  settle();
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_TRUE(shown("onlineImageView"));
  EXPECT_FALSE(shown("offlineImageView"));
  EXPECT_TRUE(window->cancelButton()->isHidden());
  // Going back sends the cancel alone; the QR poll comes again with the next tick.
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"pushCancel"});
  daemon->clear();
  tick();
  auto commands = daemon->commands();
  // Counts the two commands instead of comparing the whole list, so other polls in the same second
  // do not matter.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "qrPoll"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "pushPoll"), 0);
}

TEST_F(PushTest, EscapeCancelsThePush) {
  startWithTwo();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
  daemon->answer("pushPoll", {{"state", "pending"}});
  send();
  // Qt delivers a shortcut only in an active window, so the key press has to wait for the
  // activation.
  window->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
  QTest::keyClick(window->window(), Qt::Key_Escape);
  // The key goes through the event loop, so the title is awaited for up to 10000 ms instead of
  // read at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return title() == "The request was cancelled."; }, 10000));
  settle();
  EXPECT_EQ(daemon->of("pushCancel").at(0).args, (Reply{{"id", "p-1"}}));
  save(window->window(), "signin-push-cancelled");
}

TEST_F(PushTest, APushEndedWithoutPasswordLoginOffersNoPasswordButton) {
  daemon->answer(
      "status",
      status({{"pushUser", "a@r"}, {"pushLocalUser", "alice"}, {"passwordLogin", "false"}}));
  daemon->answer("qrStart", kQrStart);
  // A refused start is the quickest way to the ended pane, where the password button would
  // otherwise come back.
  daemon->answer("pushStart", {{"ok", "false"}});
  start();
  send();
  EXPECT_TRUE(shown("QrCodeLoginBtn"));
  EXPECT_TRUE(get("pushDefaultLoginBtn")->isHidden());
}

}  // namespace
}  // namespace varovuruz::signin_test
