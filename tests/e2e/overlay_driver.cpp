// The login-window overlay's window and daemon client, driven over standard input for the
// end-to-end tests: the real client talks to the real daemon and the real login framework is
// used, while the 5 s refresh runs on a manual clock that the test moves.
//   tick     the refresh interval passes
//   click    the button is clicked
//   save F   saves what the window shows as the picture file F
//   quit     ends the program
// After start and after each command, once every daemon call has come back, it prints
// "shown=<0|1> enabled=<0|1>".

#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "overlay/app_delegate.h"
#include "overlay/login_switch.h"
#include "overlay/overlay_client.h"
#include "platform/ui/main_thread.h"

namespace {

using namespace std::chrono_literals;

class CountingBackground final : public duzevizuvu::Background {
 public:
  void run(std::function<void()> work) override {
    ++unfinished;
    inner_.run([this, work = std::move(work)] {
      work();
      --unfinished;
    });
  }
  std::atomic<int> unfinished{0};

 private:
  duzevizuvu::GlobalQueueBackground inner_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  platform::ManualClock clock;
  platform::ui::ManualMainThread mainThread(clock);
  CountingBackground background;
  duzevizuvu::OverlayDaemonChannel daemon(platform::Clock::real());
  duzevizuvu::FrameworkLoginSwitch loginSwitch;
  duzevizuvu::AppDelegate delegate(mainThread, background, daemon, loginSwitch);

  // Runs the daemon calls' results, and the calls they start, until nothing is left; each call
  // ends within its 5 s limit.
  auto settle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (background.unfinished > 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (mainThread.runPosted() == 0 && background.unfinished == 0) return true;
    }
    return false;
  };
  auto report = [&] {
    if (!settle()) {
      std::printf("error=unsettled\n");
    } else {
      auto& overlay = *delegate.checkAD()->signIn;
      std::printf("shown=%d enabled=%d\n", overlay.window()->isVisible() ? 1 : 0,
                  overlay.authChangebtn->isEnabled() ? 1 : 0);
    }
    std::fflush(stdout);
  };

  delegate.applicationDidFinishLaunching();
  report();
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "tick") {
      mainThread.advance(duzevizuvu::kRefreshInterval);
    } else if (line == "click") {
      delegate.checkAD()->signIn->authChangebtn->click();
    } else if (line.rfind("save ", 0) == 0) {
      QWidget* window = delegate.checkAD()->signIn->window();
      if (!window->grab().save(QString::fromStdString(line.substr(5)))) {
        std::printf("error=not saved\n");
        std::fflush(stdout);
        continue;
      }
    } else if (line == "quit") {
      break;
    }
    report();
  }
  delegate.applicationWillTerminate();
  return settle() ? 0 : 1;
}
