// ziruvod-agent-demo: speaks to the daemon's agent service the way the sign-in plug-in does, for
// demonstrations under a sandbox system root (ZIRUVOD_ROOT / ZIRUVOD_RUN_DIR).
//
//   ziruvod-agent-demo request key=value ...
//       one request; prints the reply as key=value lines (a password is shown only by length)
//   ziruvod-agent-demo signin [seconds]
//       a QR sign-in: prints the QR payload and draws it, polls until the service decides (at
//       most `seconds`, default 120); a link grant is completed with the Mac password read from
//       standard input. Exit status 0 once the person is signed in.
//   ziruvod-agent-demo add-account <name> <uid>
//       makes a Mac account in the local directory; its password is read from standard input
//
// Passwords are only ever read from standard input, never from the argument list.

#include <qrencode.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/directory/directory_node.h"
#include "platform/xpc/xpc.h"
#include "protocol/daemon_client.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/daemon_harness/daemon_harness.h"

namespace {

using Dict = std::map<std::string, std::string>;

std::optional<Dict> request(const Dict& values) {
  return protocol::DaemonClient::call(protocol::Services::agent, values, std::chrono::seconds(30));
}

void print(const Dict& reply) {
  for (const auto& [key, value] : reply) {
    if (key == "password") {
      std::printf("  %s=(%zu characters, not shown)\n", key.c_str(), value.size());
    } else {
      std::printf("  %s=%s\n", key.c_str(), value.c_str());
    }
  }
}

// Draws the code with half-block characters: two modules rows per text line, a quiet zone of two.
void drawQR(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return;
  const int n = code->width;
  const int quiet = 2;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (code->data[y * n + x] & 1) != 0;
  };
  // Light modules are printed as full blocks so the code reads on a dark terminal.
  for (int y = -quiet; y < n + quiet; y += 2) {
    std::string line;
    for (int x = -quiet; x < n + quiet; ++x) {
      bool top = dark(x, y), bottom = dark(x, y + 1);
      if (!top && !bottom)
        line += "\u2588";
      else if (!top)
        line += "\u2580";
      else if (!bottom)
        line += "\u2584";
      else
        line += " ";
    }
    std::printf("%s\n", line.c_str());
  }
  QRcode_free(code);
}

std::string readSecretLine() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

int signin(int seconds) {
  auto started = request({{"cmd", "qrStart"}, {"mode", "login"}});
  if (!started) {
    std::fprintf(stderr, "no answer from the agent service\n");
    return 1;
  }
  if ((*started)["ok"] != "true") {
    std::printf("qrStart refused:\n");
    print(*started);
    return 1;
  }
  std::printf("QR payload: %s\n", (*started)["payload"].c_str());
  drawQR((*started)["payload"]);
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = request({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    if (!polled) {
      std::fprintf(stderr, "no answer from the agent service\n");
      return 1;
    }
    const std::string state = (*polled)["state"];
    if (state == "pending") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    std::printf("qrPoll: %s\n", state.c_str());
    print(*polled);
    if (state == "approved") return 0;
    if (state != "enroll") return 1;
    if ((*polled)["kind"] != "link") {
      std::printf("this demo completes link grants only\n");
      return 1;
    }
    const std::string password = readSecretLine();
    auto enrolled = request({{"cmd", "enroll"},
                             {"grant", (*polled)["grant"]},
                             {"user", (*polled)["user"]},
                             {"password", password}});
    if (!enrolled) return 1;
    std::printf("enroll (link with the Mac password):\n");
    print(*enrolled);
    return (*enrolled)["ok"] == "true" ? 0 : 1;
  }
  std::printf("no decision within %d s\n", seconds);
  return 1;
}

int addAccount(const std::string& name, const std::string& uid) {
  platform::directory::UserRecord user;
  user.name = name;
  user.uid = static_cast<uint32_t>(std::stoul(uid));
  user.gid = 20;
  user.realName = name;
  user.home = "/Users/" + name;
  user.shell = "/bin/zsh";
  user.guid = "00000000-0000-4000-8000-" + std::string(12 - uid.size(), '0') + uid;
  auto status = platform::directory::LocalDirectoryNode().createUser(user, readSecretLine());
  if (!status.ok()) {
    std::fprintf(stderr, "cannot create %s\n", name.c_str());
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: ziruvod-agent-demo request key=value ... | signin [seconds] | add-account "
               "<name> <uid>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "request") {
    Dict values;
    for (int i = 2; i < argc; ++i) {
      std::string pair = argv[i];
      auto eq = pair.find('=');
      if (eq != std::string::npos) values[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    auto reply = request(values);
    if (!reply) {
      std::fprintf(stderr, "no answer from the agent service\n");
      return 1;
    }
    print(*reply);
    return 0;
  }
  if (command == "signin") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    return signin(seconds > 0 ? seconds : 120);
  }
  if (command == "add-account" && argc == 4) {
    const std::string uid = argv[3];
    if (uid.empty() || uid.size() > 10 ||
        uid.find_first_not_of("0123456789") != std::string::npos) {
      return usage();
    }
    return addAccount(argv[2], uid);
  }
  return usage();
}
