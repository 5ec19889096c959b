// A model of the agent host ending under a window whose request is still under way: the window is
// shown on the real GUI thread, and the moment its request is `drawing` the QR code (the daemon
// has just answered "qrStart") or `asking` the daemon (which holds its answer), the host takes the
// mechanism down (the window goes) and ends its application and the process. Exits 0 when the
// window took all of its work with it; 3 when a thread of the window was still there once it had
// gone (it would run on into the process's end, where what it touches is being destroyed).
//
//   host_end_model panel|signin drawing|asking

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "plugin/frame/daemon_client.h"
#include "plugin/frame/fake_engine.h"
#include "plugin/screens/approval_panel.h"
#include "plugin/screens/signin_window.h"

namespace {

using varovuruz::DaemonClient;

std::function<void()> takeDown;

// The host's end as authd brings it about, posted from any thread: the mechanism goes first,
// then the application.
void endHost() {
  QMetaObject::invokeMethod(
      qApp,
      [] {
        if (takeDown) takeDown();
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
}

// The daemon answers "qrStart" as the host ends (the code is then drawn), or never (the call waits
// until it is let go of, as the real client's does).
class EndingDaemon final : public varovuruz::DaemonChannel {
 public:
  explicit EndingDaemon(bool asking) : asking_(asking) {}
  Reply call(std::string_view cmd, const Reply&, double, std::stop_token stop) override {
    if (cmd != "qrStart") return {{"ok", "true"}, {"configured", "true"}, {"online", "true"}};
    endHost();
    if (!asking_) return {{"ok", "true"}, {"id", "qr-1"}, {"payload", "rorezov://passwordless/x"}};
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [] { return false; });
    return DaemonClient::failureReply();
  }

 private:
  const bool asking_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
};

// The threads of this process.
std::set<std::string> threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_end_model panel|signin drawing|asking\n");
    return 64;
  }
  const std::string window = argv[1];
  const bool asking = std::string(argv[2]) == "asking";
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  platform::ui::QtMainThread main;
  varovuruz::testing::FakeEngine engine;
  engine.setHint("client-path", "/usr/bin/sudo");

  EndingDaemon daemon(asking);
  const std::set<std::string> before = threads();

  std::unique_ptr<varovuruz::ApprovalController> panel;
  std::unique_ptr<varovuruz::SignInController> signIn;
  if (window == "panel") {
    varovuruz::ApprovalEnvironment env;
    env.main = &main;
    env.daemon = &daemon;
    env.consoleUserName = [] { return std::optional<std::string>("ayse"); };
    env.processUserName = [] { return std::string("root"); };
    panel = std::make_unique<varovuruz::PrivilegePrompt>(*engine.callbacks(), engine.ref(),
                                                         std::move(env));
    panel->show();
  } else {
    varovuruz::SignInEnvironment env;
    env.main = &main;
    env.daemon = &daemon;
    auto made = std::make_unique<varovuruz::RorezovSignInEx>(std::move(env));
    made->setPrivilegeMode(false);
    made->setMechCallbacks(*engine.callbacks());
    made->setMechEngine(engine.ref());
    made->showWindow();
    signIn = std::move(made);
  }
  int left = 0;
  takeDown = [&] {
    panel.reset();
    signIn.reset();
    for (const auto& id : threads()) {
      if (before.count(id)) continue;
      std::ifstream comm("/proc/self/task/" + id + "/comm");
      std::string name;
      std::getline(comm, name);
      // Qt's own pool (smooth scaling of images), which the application waits for as it ends.
      if (name == "Thread (pooled)") continue;
      std::fprintf(stderr, "left: %s\n", name.c_str());
      ++left;
    }
  };
  QApplication::exec();
  if (left > 0) {
    std::fprintf(stderr, "%d thread(s) of the window outlived it\n", left);
    return 3;
  }
  return 0;
}
