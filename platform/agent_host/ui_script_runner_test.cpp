// The UI script's steps in windows of this process.

#include "platform/agent_host/ui_script_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testing/support/temp_root.h"

namespace platform::agent_host {
namespace {

namespace fs = std::filesystem;

// A widget that is no button and counts the clicks it gets.
class Tile : public QWidget {
 public:
  int clicks = 0;

 protected:
  // Counts releases, so a click scores only when the second of the two mouse events arrives.
  void mouseReleaseEvent(QMouseEvent*) override { ++clicks; }
};

// Shows one window with a widget for each situation the scripts need, and runs scripts against it
// on the test's own thread. Signals are recorded in members, so a test can tell how a text arrived
// and not just that it is there.
class UiScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->setObjectName("Window");
    auto* layout = new QVBoxLayout(window.get());
    field = new QLineEdit;
    field->setObjectName("field");
    secret = new QLineEdit;
    secret->setObjectName("secret");
    secret->setEchoMode(QLineEdit::Password);
    message = new QLabel("two\nlines");
    message->setObjectName("message");
    picture = new QLabel;
    picture->setObjectName("picture");
    picture->setPixmap(QPixmap(12, 7));
    reveal = new QPushButton("Show");
    reveal->setObjectName("reveal");
    hidden = new QPushButton("Hidden");
    hidden->setObjectName("hidden");
    // Hidden explicitly, so showing the window leaves it hidden; only a click on reveal brings it
    // up.
    hidden->hide();
    off = new QPushButton("Off");
    off->setObjectName("off");
    off->setEnabled(false);
    tile = new Tile;
    tile->setObjectName("tile");
    // A bare widget asks the layout for no room of its own.
    tile->setMinimumSize(20, 20);
    for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(secret),
                       static_cast<QWidget*>(message), static_cast<QWidget*>(picture),
                       static_cast<QWidget*>(reveal), static_cast<QWidget*>(hidden),
                       static_cast<QWidget*>(off), static_cast<QWidget*>(tile)}) {
      // Adding a widget to the layout makes the window its parent and owner, so the raw pointers
      // are valid only as long as the window.
      layout->addWidget(w);
    }
    QObject::connect(reveal, &QPushButton::clicked, hidden, &QWidget::show);
    // textEdited, unlike textChanged, is not sent for setText(), so this records only text that
    // came in as typing does.
    QObject::connect(field, &QLineEdit::textEdited, [this](const QString& t) { edited = t; });
    QObject::connect(field, &QLineEdit::returnPressed, [this] { ++returns; });
    window->show();
  }

  // Runs the script to its end; fails the test when it does not end in time.
  std::unique_ptr<UiScriptRunner> runScript(const std::string& text) {
    std::string error;
    auto steps = authorization::parseUiScript(text, &error);
    // A script that does not parse fails the test here and goes on as an empty list, which is
    // finished from the start.
    EXPECT_TRUE(steps) << error;
    auto runner =
        std::make_unique<UiScriptRunner>(steps.value_or(std::vector<authorization::UiStep>{}));
    runner->start();
    QElapsedTimer timer;
    timer.start();
    // The runner's timer fires only while events are processed here. The 20000 ms limit keeps a
    // script that never ends from hanging the test.
    while (!runner->finished() && timer.elapsed() < 20000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(runner->finished()) << "the script did not end";
    return runner;
  }

  testing_support::TempRoot root;
  std::unique_ptr<QWidget> window;
  QLineEdit *field = nullptr, *secret = nullptr;
  QLabel *message = nullptr, *picture = nullptr;
  QPushButton *reveal = nullptr, *hidden = nullptr, *off = nullptr;
  Tile* tile = nullptr;
  QString edited;
  int returns = 0;
};

TEST_F(UiScriptRunnerTest, StepsActAsAPersonWouldAndTheDumpShowsWhatOneSees) {
  std::string dump = root.path("/objects.txt");
  // The field is set twice to show that the second text replaces the first. The click on reveal
  // comes before the wait, which could not succeed without it.
  auto runner = runScript(
      "set field old\n"
      "set field typed text\n"
      "key field Return\n"
      "set secret hunter2\n"
      "click reveal\n"
      "wait hidden\n"
      "click tile\n"
      "save " +
      root.root() +
      "\n"
      "dump " +
      dump + "\n");
  EXPECT_EQ(runner->failure(), "");
  EXPECT_EQ(field->text(), "typed text") << "set replaces what the field held";
  EXPECT_EQ(edited, "typed text") << "as if typed";
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(secret->text(), "hunter2");
  EXPECT_TRUE(hidden->isVisible());
  // The tile is no button, so this covers the branch that sends mouse events.
  EXPECT_EQ(tile->clicks, 1);

  QImage shot(QString::fromStdString(root.path("/Window.png")));
  ASSERT_FALSE(shot.isNull());
  // Compared with a new grab, so the test holds whatever size the layout and style give the
  // window.
  EXPECT_EQ(shot.size(), window->grab().size());

  std::string objects = root.readFile("/objects.txt");
  // rfind from position 0 matches only at the very start, so the window's own line must come first
  // in the dump.
  EXPECT_EQ(objects.rfind("QWidget name=Window visible=1 enabled=1 text=\n", 0), 0u) << objects;
  // The message's line break appears as a backslash and n, which keeps one line per widget. The
  // button named hidden has visible=1 because reveal was clicked before the dump.
  for (const char* line : {"  QLineEdit name=field visible=1 enabled=1 text=typed text\n",
                           "  QLabel name=message visible=1 enabled=1 text=two\\nlines\n",
                           "  QLabel name=picture visible=1 enabled=1 image=12x7 text=\n",
                           "  QPushButton name=off visible=1 enabled=0 text=Off\n",
                           "  QPushButton name=hidden visible=1 enabled=1 text=Hidden\n"}) {
    EXPECT_NE(objects.find(line), std::string::npos) << line << objects;
  }
  EXPECT_EQ(objects.find("hunter2"), std::string::npos) << "a password field shows its mask";
  // The mask character depends on the style, so the expected text is taken from the field itself.
  EXPECT_NE(objects.find("QLineEdit name=secret visible=1 enabled=1 text=" +
                         secret->displayText().toStdString() + "\n"),
            std::string::npos);
}

// The label is visible from the start, so waiting for the widget alone would succeed at once and
// the dump would still hold the old text.
TEST_F(UiScriptRunnerTest, ShowsWaitsForTheTextAndNotJustTheWidget) {
  // The answer to Return comes a while later, as a reply from elsewhere would.
  QObject::connect(field, &QLineEdit::returnPressed, [this] {
    // The label is the timer's context object, so the call is dropped if the label is gone by
    // then.
    QTimer::singleShot(300, message, [this] { message->setText("answered by the daemon"); });
  });
  std::string dump = root.path("/objects.txt");
  auto runner = runScript("key field Return\nshows message by the daemon\ndump " + dump + "\n");
  EXPECT_EQ(runner->failure(), "");
  EXPECT_NE(root.readFile("/objects.txt").find("name=message visible=1 enabled=1 text=answered"),
            std::string::npos)
      << "the dump came after the text";
}

TEST_F(UiScriptRunnerTest, FreshPassesOverTheWidgetsEarlierStepsMatched) {
  // The click closes this window a moment later and shows one like it, as a prompt shown again
  // for the next try does. The closing window is deleted first, so the new field may well take
  // the old one's address.
  std::vector<std::string> typed;
  // The slot outlives this call, so it holds its own copy of the label text; typed is held by
  // reference and has to outlive the fields.
  auto watch = [&typed](QLineEdit* edit, const std::string& which) {
    QObject::connect(edit, &QLineEdit::textEdited, [&typed, which](const QString& text) {
      typed.push_back(which + ": " + text.toStdString());
    });
  };
  watch(field, "first");
  std::unique_ptr<QWidget> next;
  QTimer later;
  later.setSingleShot(true);
  // For these 200 ms the old field is still visible while the fresh step looks, so the step has to
  // pass over it and keep waiting.
  later.setInterval(200);
  QObject::connect(&later, &QTimer::timeout, [&] {
    // Deletes reveal as well, which is possible here because the timer runs after its click has
    // returned. The fixture's widget pointers dangle from now on, so the checks below use only
    // typed.
    window.reset();
    next = std::make_unique<QWidget>();
    next->setObjectName("Window");
    auto* again = new QLineEdit;
    again->setObjectName("field");
    (new QVBoxLayout(next.get()))->addWidget(again);
    watch(again, "second");
    next->show();
  });
  // start() has several overloads; this picks the one without arguments, which uses the interval
  // set above.
  QObject::connect(reveal, &QPushButton::clicked, &later, qOverload<>(&QTimer::start));
  auto runner = runScript(
      "set field one\n"
      "click reveal\n"
      "fresh field 10\n"
      "set field two\n");
  EXPECT_EQ(runner->failure(), "");
  // Had the fresh step accepted the old field, the second entry would read "first: two".
  EXPECT_EQ(typed, (std::vector<std::string>{"first: one", "second: two"}));
}

// One failing script: its name in the test output, the steps to run and the beginning of the
// expected failure.
struct Failing {
  const char* name;
  std::string script;
  std::string failure;
};
// GoogleTest prints parameters through this, so a failure shows the case's name and not the bytes
// of the struct.
void PrintTo(const Failing& value, std::ostream* os) { *os << value.name; }

class UiScriptFailures : public UiScriptRunnerTest,
                         public ::testing::WithParamInterface<Failing> {};

TEST_P(UiScriptFailures, StopTheScriptWithTheLineThatFailed) {
  std::string after = root.path("/after.txt");
  auto runner = runScript("set field first\n" + GetParam().script + "\ndump " + after + "\n");
  // A file that cannot be written says why after the line's own words.
  EXPECT_THAT(runner->failure(), ::testing::StartsWith(GetParam().failure));
  // Steps done before the failure keep their effect.
  EXPECT_EQ(field->text(), "first");
  EXPECT_FALSE(fs::exists(after)) << "no step runs after the one that failed";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UiScriptFailures,
    ::testing::Values(
        Failing{"ClickMissing", "click nothing", "line 2: no visible widget nothing"},
        Failing{"ClickHidden", "click hidden", "line 2: no visible widget hidden"},
        Failing{"ClickDisabled", "click off", "line 2: off is not enabled"},
        Failing{"KeyDisabled", "key off Return", "line 2: off is not enabled"},
        Failing{"TextIntoAButton", "set reveal words", "line 2: reveal takes no text"},
        Failing{"UnknownKey", "key field NoSuchKey", "line 2: no key NoSuchKey"},
        Failing{"WaitRunsOut", "wait hidden 0.1", "line 2: hidden did not show"},
        Failing{"FreshSeesOnlyTheFieldSetBefore", "fresh field 0.1",
                "line 2: field did not show anew"},
        Failing{"FreshSeesOnlyTheWindowWaitedFor", "wait Window\nfresh Window 0.1",
                "line 3: Window did not show anew"},
        Failing{"SaveNowhere", "save /nonexistent/shots", "line 2: cannot save Window: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::agent_host
