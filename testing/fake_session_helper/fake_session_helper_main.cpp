// ziruvod-fake-session-helper: the scriptable session helper as a program, for end-to-end tests
// against the running daemon. It connects to the session service (pinning the daemon's code
// requirement), subscribes, and then talks to its test over standard input and output, one JSON
// object per line; every output line is flushed at once.
//
// Output:
//   ready                                       once subscribed (nothing else comes before it)
//   {"event": E, "request": {...}}              each event the daemon sent, in order, as it arrives
//   {"cmd": C, "ok": true}                      a command below is in effect
//   {"cmd": "state", "ok": true, "reply": R}    R: the daemon's answer to "state", or null
//   {"cmd": C, "ok": false, "error": TEXT}      a line that is not a valid command
//
// Commands (E is an event name such as "touchIdSign", "lock" or any other text):
//   {"cmd": "answer", "event": E, "reply": {...}}           answer E with this dictionary of texts
//   {"cmd": "delay", "event": E, "ms": N, "reply": {...}}   answer N ms later; without "reply" the
//                                                           default answer
//   {"cmd": "silent", "event": E}                           never answer E (a "touchIdCancel" still
//                                                           ends a silent "touchIdSign" of its id)
//   {"cmd": "drop", "event": E}                             close the connection when E arrives
//   {"cmd": "default", "event": E}                          the default answer for E again
//   {"cmd": "signResult", "result": W}                      "touchIdSign" answers W ("cancelled",
//                                                           "lockout", ...); "" signs again
//   {"cmd": "fingerprintSet", "value": B}                   the current fingerprint set (Base64)
//   {"cmd": "state"}                                        asks the daemon {"cmd": "state"}
//   {"cmd": "quit"}                                         exits 0, as does the end of input
//
// Exits 1, with a line on standard error, when it cannot subscribe.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_session_helper/fake_session_helper.h"

namespace {

using Json = nlohmann::json;
using testing_support::FakeSessionHelper;

// Standard output, shared by the event thread and the command loop. Events that arrive before
// "ready" is out wait for it.
struct Output {
  std::mutex mutex;
  bool ready = false;
  std::vector<std::string> early;
};
Output output;

void writeLocked(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print(const Json& value) {
  std::lock_guard<std::mutex> guard(output.mutex);
  writeLocked(text(value));
}

void printEvent(const Json& value) {
  std::lock_guard<std::mutex> guard(output.mutex);
  if (output.ready) {
    writeLocked(text(value));
  } else {
    output.early.push_back(text(value));
  }
}

void printReady() {
  std::lock_guard<std::mutex> guard(output.mutex);
  writeLocked("ready");
  for (const auto& line : output.early) writeLocked(line);
  output.early.clear();
  output.ready = true;
}

// A JSON object whose values are all texts.
bool readDict(const Json& value, FakeSessionHelper::Dict& out) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
    out[key] = item.get<std::string>();
  }
  return true;
}

bool readText(const Json& command, const char* key, std::string& out) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Carries out one command line; false when the line asks to quit.
bool run(FakeSessionHelper& helper, const std::string& line) {
  Json command = Json::parse(line, nullptr, false);
  std::string cmd;
  if (command.is_discarded() || !command.is_object() || !readText(command, "cmd", cmd)) {
    print({{"cmd", nullptr}, {"ok", false}, {"error", "not a command"}});
    return true;
  }
  auto fail = [&](const std::string& why) {
    print({{"cmd", cmd}, {"ok", false}, {"error", why}});
    return true;
  };
  std::string event;
  const bool hasEvent = readText(command, "event", event);
  FakeSessionHelper::Dict reply;
  const bool hasReply = command.contains("reply");
  if (hasReply && !readDict(command["reply"], reply)) return fail("\"reply\" must hold texts");

  if (cmd == "quit") {
    print({{"cmd", cmd}, {"ok", true}});
    return false;
  }
  if (cmd == "state") {
    auto state = helper.state();
    print({{"cmd", cmd}, {"ok", true}, {"reply", state ? Json(*state) : Json(nullptr)}});
    return true;
  }
  if (cmd == "signResult") {
    std::string word;
    if (!readText(command, "result", word)) return fail("\"result\" is missing");
    helper.setSignResult(word);
  } else if (cmd == "fingerprintSet") {
    std::string value;
    if (!readText(command, "value", value)) return fail("\"value\" is missing");
    helper.setFingerprintSet(value);
  } else if (!hasEvent) {
    return fail(cmd == "answer" || cmd == "delay" || cmd == "silent" || cmd == "drop" ||
                        cmd == "default"
                    ? "\"event\" is missing"
                    : "unknown command");
  } else if (cmd == "answer") {
    if (!hasReply) return fail("\"reply\" is missing");
    helper.answer(event, reply);
  } else if (cmd == "delay") {
    auto ms = command.find("ms");
    if (ms == command.end() || !ms->is_number_unsigned()) return fail("\"ms\" is missing");
    helper.answerAfter(event, std::chrono::milliseconds(ms->get<uint64_t>()),
                       hasReply ? std::optional(reply) : std::nullopt);
  } else if (cmd == "silent") {
    helper.silence(event);
  } else if (cmd == "drop") {
    helper.dropOn(event);
  } else if (cmd == "default") {
    helper.restore(event);
  } else {
    return fail("unknown command");
  }
  print({{"cmd", cmd}, {"ok", true}});
  return true;
}

}  // namespace

int main() {
  FakeSessionHelper::Options options;
  options.onReceived = [](const FakeSessionHelper::Received& received) {
    printEvent({{"event", received.event}, {"request", received.request}});
  };
  FakeSessionHelper helper(std::move(options));
  if (!helper.connect()) {
    std::cerr << "could not subscribe on the session service" << std::endl;
    return 1;
  }
  printReady();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!run(helper, line)) break;
  }
  return 0;
}
