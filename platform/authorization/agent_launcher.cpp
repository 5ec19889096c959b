#include "platform/authorization/agent_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/authorization/clock_alarm.h"
#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/engine_wire.h"
#include "platform/authorization/ui_script.h"
#include "platform/base/json.h"
#include "platform/base/spawn.h"
#include "platform/log/log.h"

namespace platform::authorization {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("authd");
  return instance;
}

// How long a host gets to take its mechanism down and leave before it is killed.
constexpr std::chrono::seconds kEndGrace{5};
// After "end" a host may keep a window a while (its own limit is 20 s); it is killed after this.
constexpr std::chrono::seconds kRetireGrace{25};
// The host's end of the socket pair.
constexpr int kChannelFd = 3;
constexpr short kGoneEvents = POLLIN | POLLHUP | POLLERR | POLLRDHUP;

// The mechanisms the host answers with its own prompts, which a scripted answer may drive.
bool hostPrompt(std::string_view mechanism) {
  return mechanism == "builtin:authenticate" || mechanism == "loginwindow:login";
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Only one evaluation of a lane waits for its turn.
constexpr size_t kMaxWaiting = 1;

InteractiveSlot::Lane laneOf(const AgentRequest& request) {
  return {request.loginWindow, request.client.uid};
}

// Waits up to `grace` for the host to leave, reading and dropping what it still says, then kills
// it if it has not; a readable `stopFd` cuts the wait short. The host is reaped and its
// descriptors closed.
void reapHost(pid_t& pid, int& fd, int& pidFd, std::chrono::milliseconds grace, int stopFd) {
  if (pid <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool exited = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      wire::Frame ignored;
      if (wire::readFrame(fd, ignored) != wire::Io::Ok) {
        ::close(fd);
        fd = -1;
        if (pidFd < 0) break;
      }
    }
    if (fds[1].revents != 0) exited = true;
  }
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
    logger().error("the agent host ended with signal %d", {WTERMSIG(status)});
  }
  pid = -1;
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (pidFd >= 0) ::close(pidFd);
  pidFd = -1;
}

class AgentProcess final : public AgentSession {
 public:
  AgentProcess(ProcessAgentLauncher& launcher, AgentRequest request, Account account)
      : launcher_(launcher), request_(std::move(request)), account_(account) {}

  ~AgentProcess() override { end(); }

  MechanismOutcome run(std::string_view mechanism, Context& context, int awayFd) override {
    // Nobody holds a prompt open for ever, whoever asked for it; the login window's waits for
    // whoever comes to the console.
    std::optional<ClockAlarm> expiry;
    if (!request_.loginWindow) {
      expiry.emplace(launcher_.clock(), launcher_.clock().now() + kPromptLimit);
    }
    // A host that ended itself after its last mechanism (a plug-in may do that once it has
    // allowed) is replaced; one that has not run anything yet is not given a second chance.
    wire::Frame frame = runFrame(mechanism, context);
    for (int attempt = 0; attempt < 2; ++attempt) {
      drain();
      if (fd_ < 0 && !spawn()) return MechanismOutcome::Failed;
      bool retry = false;
      MechanismOutcome outcome =
          runOnce(frame, mechanism, context, expiry ? expiry->fd() : -1, awayFd, retry);
      if (!retry) return outcome;
    }
    return MechanismOutcome::Failed;
  }

 private:
  bool spawn() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    ProcessSpec spec;
    spec.program = launcher_.hostPath();
    spec.arguments = {spec.program, "--channel", std::to_string(kChannelFd)};
    spec.descriptors = {{kChannelFd, pair[1]}};
    if (account_.uid != 0) spec.credentials = ChildCredentials{account_.uid, account_.gid, {}};
    spec.directories = {"/"};
    spec.defaultSignals = {SIGPIPE};
    SpawnResult started = spawnProcess(spec);
    ::close(pair[1]);
    if (!started.started()) {
      logger().error("the agent host %{public}s could not start: %{public}s",
                     {spec.program, std::string(std::strerror(started.error))});
      ::close(pair[0]);
      return false;
    }
    fd_ = pair[0];
    pid_ = started.pid;
    script_ = launcher_.uiScript() != nullptr ? launcher_.uiScript()->next() : std::nullopt;
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ranMechanism_ = false;
    return true;
  }

  wire::Frame runFrame(std::string_view mechanism, const Context& context) {
    wire::Frame frame(protocol::kRun);
    frame.add("mechanism", mechanism);
    frame.add("hint", wire::packItem(protocol::kHintRight, 0, request_.right));
    frame.add("hint", wire::packItem(protocol::kHintClientPath, 0, request_.client.path));
    for (const auto& [key, value] : context) {
      frame.add("context", wire::packItem(key, value.flags, value.bytes));
    }
    if (hostPrompt(mechanism) && launcher_.responder() != nullptr) {
      if (auto answer = launcher_.responder()->next()) {
        frame.add(protocol::kAnswerAction, answer->ok ? "ok" : "cancel");
        frame.add(protocol::kAnswerUser, answer->user);
        frame.add(protocol::kAnswerPassword, answer->password);
      }
    }
    return frame;
  }

  MechanismOutcome runOnce(const wire::Frame& runRequest, std::string_view mechanism,
                           Context& context, int expiryFd, int awayFd, bool& retry) {
    bool heardFromRun = false;
    auto hostEnded = [&] {
      reap(false);
      retry = ranMechanism_ && !heardFromRun;
      return MechanismOutcome::Failed;
    };
    wire::Frame request = runRequest;
    if (script_) {
      request.add(protocol::kUiScript, *script_);
      script_.reset();
    }
    if (wire::writeFrame(fd_, request) != wire::Io::Ok) return hostEnded();
    while (true) {
      pollfd fds[4] = {{fd_, POLLIN, 0},
                       {request_.clientFd, POLLIN | POLLRDHUP, 0},
                       {expiryFd, POLLIN, 0},
                       {awayFd, POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return MechanismOutcome::Failed;
      }
      if ((fds[1].revents & kGoneEvents) != 0) {
        logger().notice("the client of %{public}s went away; its evaluation ends",
                        {request_.right});
        return MechanismOutcome::Aborted;
      }
      // Whatever the host said meanwhile is dropped: the host is told to end with the prompt.
      if (fds[3].revents != 0) return MechanismOutcome::Away;
      if (fds[2].revents != 0) {
        logger().notice("nobody answered the prompt for %{public}s in %d s; it ends",
                        {request_.right, static_cast<int64_t>(kPromptLimit.count())});
        return MechanismOutcome::Expired;
      }
      if (fds[0].revents == 0) continue;
      wire::Frame frame;
      if (wire::readFrame(fd_, frame) != wire::Io::Ok) {
        MechanismOutcome outcome = hostEnded();
        if (!retry) {
          logger().error("the agent host ended before %{public}s set a result", {mechanism});
        }
        return outcome;
      }
      heardFromRun = true;
      std::string_view op = frame.op();
      if (op == protocol::kContext) {
        auto item = wire::unpackItem(frame.get("item").value_or(""));
        if (item) context[item->key] = ContextValue{item->flags, std::move(item->value)};
      } else if (op == protocol::kResult) {
        ranMechanism_ = true;
        switch (frame.getInt("result").value_or(-1)) {
          case 0:
            return MechanismOutcome::Allow;
          case 1:
            return MechanismOutcome::Deny;
          case 3:
            return MechanismOutcome::Cancel;
          default:
            logger().error("%{public}s gave no usable result", {mechanism});
            return MechanismOutcome::Failed;
        }
      } else if (op == protocol::kFailed) {
        ranMechanism_ = true;
        logger().error("%{public}s could not run: %d",
                       {mechanism, frame.getInt("status").value_or(errAuthorizationInternal)});
        return MechanismOutcome::Failed;
      }
    }
  }

  // Reads what a host said after its mechanism ended, and notices a host that is gone.
  void drain() {
    while (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
      wire::Frame ignored;
      if (wire::readFrame(fd_, ignored) != wire::Io::Ok) reap(false);
    }
  }

  // Waits for the host to leave; with `grace` it is given kEndGrace, else it is already leaving.
  void reap(bool grace) { reapHost(pid_, fd_, pidFd_, grace ? kEndGrace : kEndGrace / 5, -1); }

  // The host is told to end and left to leave on its own: the evaluation's client hears its
  // outcome meanwhile, and a window the host keeps past its mechanism (the success screen waiting
  // for the person's desktop) can stay until it is done. The slot is handed on once it has left.
  void end() {
    if (fd_ >= 0) wire::writeFrame(fd_, wire::Frame(protocol::kEnd));
    if (pid_ <= 0) {
      launcher_.slot().release(laneOf(request_));
      return;
    }
    launcher_.retire(pid_, fd_, pidFd_, laneOf(request_));
    pid_ = -1;
    fd_ = -1;
    pidFd_ = -1;
  }

  ProcessAgentLauncher& launcher_;
  AgentRequest request_;
  Account account_;
  int fd_ = -1;
  int pidFd_ = -1;
  pid_t pid_ = -1;
  bool ranMechanism_ = false;          // this host finished a mechanism and may end itself
  std::optional<std::string> script_;  // the UI script part for this host's first run
};

// The contents of a file that only root can have written or can read: owned by root, mode
// without any group or other bits, not a link, at most 1 MiB.
std::optional<std::string> readRootOnlyFile(const std::string& what, const std::string& path,
                                            std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<std::string> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open the " + what + " " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                 (st.st_mode & 077) == 0 && st.st_size <= (1 << 20);
  if (trusted) {
    text.resize(static_cast<size_t>(st.st_size));
    trusted = ::read(fd, text.data(), text.size()) == st.st_size;
  }
  ::close(fd);
  if (!trusted) {
    return fail("the " + what + " " + path + " must be a root-owned file only root can read");
  }
  return text;
}

}  // namespace

InteractiveSlot::Turn InteractiveSlot::acquire(const Lane& lane, int watchFd) {
  int wake = -1;
  {
    std::lock_guard lock(mutex_);
    Queue& queue = lanes_[lane];
    if (!queue.busy) {
      queue.busy = true;
      return Turn::Taken;
    }
    if (queue.waiters.size() >= kMaxWaiting) return Turn::Busy;
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return Turn::Busy;
    queue.waiters.push_back(wake);
  }
  pollfd fds[2] = {{wake, POLLIN, 0}, {watchFd, POLLIN | POLLRDHUP, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  bool clientGone = (fds[1].revents & kGoneEvents) != 0;
  bool handedOver = false;
  {
    // The lane is in use until this waiter is gone: someone holds it or hands it over to us.
    std::lock_guard lock(mutex_);
    std::deque<int>& waiters = lanes_[lane].waiters;
    auto it = std::find(waiters.begin(), waiters.end(), wake);
    if (it == waiters.end()) {
      handedOver = true;
    } else {
      waiters.erase(it);
    }
    ::close(wake);
  }
  if (!handedOver) return Turn::ClientGone;
  if (clientGone) {
    release(lane);
    return Turn::ClientGone;
  }
  return Turn::Taken;
}

void InteractiveSlot::release(const Lane& lane) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  if (it->second.waiters.empty()) {
    lanes_.erase(it);
    return;
  }
  int wake = it->second.waiters.front();
  it->second.waiters.pop_front();
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

size_t InteractiveSlot::waiting(const Lane& lane) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.waiters.size();
}

Responder::Responder(std::vector<ScriptedAnswer> answers)
    : answers_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())) {}

std::shared_ptr<Responder> Responder::load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& text) -> std::shared_ptr<Responder> {
    if (error != nullptr) *error = text;
    return nullptr;
  };
  auto text = readRootOnlyFile("answers", path, error);
  if (!text) return nullptr;
  auto root = json::parseObject(*text);
  const json::Json* list = root ? json::getArray(*root, "answers") : nullptr;
  if (list == nullptr) return fail("the answers " + path + " hold no list \"answers\"");
  std::vector<ScriptedAnswer> answers;
  for (const json::Json& item : *list) {
    auto action = json::getString(item, "action");
    if (!action || (*action != "ok" && *action != "cancel")) {
      return fail("every answer needs \"action\" \"ok\" or \"cancel\"");
    }
    answers.push_back({*action == "ok", json::getString(item, "user").value_or(""),
                       json::getString(item, "password").value_or("")});
  }
  return std::make_shared<Responder>(std::move(answers));
}

std::optional<ScriptedAnswer> Responder::next() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  ScriptedAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

UiScript::UiScript(std::vector<std::string> parts)
    : parts_(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())) {}

std::shared_ptr<UiScript> UiScript::load(const std::string& path, std::string* error) {
  auto text = readRootOnlyFile("UI script", path, error);
  if (!text) return nullptr;
  std::string why;
  auto parts = splitUiScript(*text, &why);
  if (!parts) {
    if (error != nullptr) *error = "the UI script " + path + " does not parse: " + why;
    return nullptr;
  }
  return std::make_shared<UiScript>(std::move(*parts));
}

std::optional<std::string> UiScript::next() {
  std::lock_guard lock(mutex_);
  if (parts_.empty()) return std::nullopt;
  std::string part = std::move(parts_.front());
  parts_.pop_front();
  return part;
}

ProcessAgentLauncher::ProcessAgentLauncher(std::string hostPath,
                                           const directory::DirectoryNode& directory,
                                           std::shared_ptr<Responder> responder,
                                           std::shared_ptr<UiScript> uiScript, Clock& clock)
    : hostPath_(std::move(hostPath)),
      directory_(directory),
      responder_(std::move(responder)),
      uiScript_(std::move(uiScript)),
      clock_(clock),
      stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

ProcessAgentLauncher::~ProcessAgentLauncher() {
  // authd stops: hosts still leaving are not waited for.
  uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  std::vector<Retiring> retiring;
  {
    std::lock_guard lock(retiringMutex_);
    retiring.swap(retiring_);
  }
  for (Retiring& host : retiring) host.thread.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void ProcessAgentLauncher::retire(pid_t pid, int fd, int pidFd, const InteractiveSlot::Lane& lane) {
  std::lock_guard lock(retiringMutex_);
  // Hosts that have left are done with.
  for (Retiring& host : retiring_)
    if (*host.done) host.thread.join();
  std::erase_if(retiring_, [](const Retiring& host) { return !host.thread.joinable(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  retiring_.push_back({std::thread([this, pid, fd, pidFd, lane, done]() mutable {
                         reapHost(pid, fd, pidFd, kRetireGrace, stopFd_);
                         slot_.release(lane);
                         *done = true;
                       }),
                       done});
}

std::unique_ptr<AgentSession> ProcessAgentLauncher::start(const AgentRequest& request,
                                                          StartRefusal& refusal) {
  refusal = StartRefusal::Failed;
  Account account;
  if (request.loginWindow) {
    auto agent = directory_.findUser(kAgentAccount);
    if (!agent || agent->uid == 0) {
      logger().error("the agent account %{public}s is missing", {kAgentAccount});
      return nullptr;
    }
    account = {agent->uid, agent->gid};
  }
  switch (slot_.acquire(laneOf(request), request.clientFd)) {
    case InteractiveSlot::Turn::Taken:
      break;
    case InteractiveSlot::Turn::ClientGone:
      refusal = StartRefusal::ClientGone;
      return nullptr;
    case InteractiveSlot::Turn::Busy:
      refusal = StartRefusal::Busy;
      return nullptr;
  }
  refusal = StartRefusal::None;
  return std::make_unique<AgentProcess>(*this, request, account);
}

}  // namespace platform::authorization
