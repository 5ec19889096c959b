// ziruvod-day: one person's day with the whole system, step by step.
//
//   ziruvod-day [--screenshots DIR] [--display :N [--display-cookie FILE]] [--short]
//
// --screenshots DIR     where the screenshots go (made when missing); by default
//                       <build dir>/screenshots/day/
// --display :N          the agent hosts, the login window's agents and the stock login appear on
//                       that X display; this program's own windows stay offscreen
// --display-cookie FILE the cookie file (root's own) of a display that admits only its holders:
//                       the day's processes are given it (XAUTHORITY) and its accounts may read it
// --short               the form the test suite runs: the same steps, offscreen

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/day/day.h"

namespace day {
namespace {

// Prints the failures as they happen; the day prints its own progress.
class QuietPrinter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || interrupted()) return;
    std::printf("%s:%d: failure\n%s\n", result.file_name() ? result.file_name() : "?",
                result.line_number(), result.summary());
    std::fflush(stdout);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Skipped()) std::printf("The day was skipped: it runs as root.\n");
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: ziruvod-day [--screenshots DIR] [--display :N [--display-cookie FILE]] "
               "[--short]\n");
  return 64;
}

}  // namespace

TEST_F(Day, OnePersonsDay) {
  void (Day::*const steps[])() = {&Day::configureTheMac, &Day::firstSignIn,
                                  &Day::sudoWithPush,    &Day::lockAndComeBackOffline,
                                  &Day::touchIdApproval, &Day::remoteLockAndRelease,
                                  &Day::handOverAndBack, &Day::unlinkTheAccount};
  for (auto each : steps) {
    (this->*each)();
    if (HasFailure()) return;
  }
}

}  // namespace day

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  day::Options& o = day::options();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--screenshots" && i + 1 < argc) {
      o.screenshots = argv[++i];
    } else if (arg == "--display" && i + 1 < argc) {
      o.display = argv[++i];
    } else if (arg == "--display-cookie" && i + 1 < argc) {
      o.displayCookie = argv[++i];
    } else if (arg == "--short") {
      o.shortRun = true;
    } else {
      return day::usage();
    }
  }
  if (o.shortRun) o.display.clear();
  if (o.display.empty()) o.displayCookie.clear();

  // This program's windows are drawn offscreen whatever the display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  day::routeQtMessages();
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationVersion(DIRUZIVAZ_VERSION);
  // What the day starts shows on the display when there is one.
  if (!o.display.empty()) {
    setenv("DISPLAY", o.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!o.displayCookie.empty()) setenv("XAUTHORITY", o.displayCookie.c_str(), 1);
  }

  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new day::QuietPrinter);
  return RUN_ALL_TESTS();
}
