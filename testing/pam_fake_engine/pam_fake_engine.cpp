/*
 * Forks a child that serves the engine's socket one connection at a time and sends a stream of
 * report frames up a pipe; a reader thread in the parent turns that stream into the list of
 * connections, under the mutex. Report ops starting with '#' mark events, and the other frames are
 * copies of what a client sent. Because the pipe keeps order, a sync that has come back as a
 * report proves that everything served before it is already recorded.
 */
#include "testing/pam_fake_engine/pam_fake_engine.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

namespace testing_support {
namespace {

namespace wire = platform::authorization::wire;

// Report frames of the engine process that are not frames it read.
constexpr const char* kReady = "#ready";
constexpr const char* kAccept = "#accept";
constexpr const char* kClose = "#close";
// A test's own request: answered once every earlier connection has been reported.
constexpr const char* kSync = "#sync";
constexpr const char* kSynced = "#synced";

wire::Frame reply(OSStatus status) {
  wire::Frame frame;
  frame.addInt("status", status);
  return frame;
}

void report(int fd, const wire::Frame& frame) {
  // The child ignores SIGPIPE, so a test that has gone shows up as a failed write, and the child
  // ends with it.
  if (wire::writeFrame(fd, frame) != wire::Io::Ok) _exit(0);
}

// The engine process: never returns.
[[noreturn]] void serve(int reports, const std::vector<OSStatus>& copyRightsStatuses,
                        std::optional<uid_t> listenAs) {
  size_t next = 0;
  signal(SIGPIPE, SIG_IGN);
  std::string path = platform::runDir() + "/authd";
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = platform::unix_socket::addressOf(path);
  if (server < 0 || !address) _exit(2);
  unlink(path.c_str());
  // Bound before the uid change below, so the target user needs no write access to the run
  // directory.
  if (bind(server, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) _exit(2);
  // Peer credentials are those of the process that listens.
  if (listenAs &&
      (setgroups(0, nullptr) != 0 || setgid(*listenAs) != 0 || setuid(*listenAs) != 0)) {
    _exit(3);
  }
  if (listen(server, 8) != 0) _exit(4);
  report(reports, wire::Frame(kReady));

  while (true) {
    int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      _exit(5);
    }
    // Connections are served one after the other, so a sync answers only after every client
    // before it has gone.
    wire::Frame request;
    // The first frame is read before anything is reported, so a sync leaves no connection entry. A
    // client that hangs up without sending a frame still yields an accept and a close.
    wire::Io io = wire::readFrame(client, request);
    if (io == wire::Io::Ok && request.op() == kSync) {
      wire::writeFrame(client, reply(errAuthorizationSuccess));
      close(client);
      report(reports, wire::Frame(kSynced));
      continue;
    }
    report(reports, wire::Frame(kAccept));
    while (io == wire::Io::Ok) {
      report(reports, request);
      OSStatus status = errAuthorizationInternal;
      if (request.op() == "create" || request.op() == "free") status = errAuthorizationSuccess;
      if (request.op() == "copyRights" && !copyRightsStatuses.empty()) {
        // With statuses {A, B} the index goes 0, 1, then min(2, 1) = 1, so the third and later
        // requests get B.
        status = copyRightsStatuses[std::min(next++, copyRightsStatuses.size() - 1)];
      }
      if (wire::writeFrame(client, reply(status)) != wire::Io::Ok) break;
      io = wire::readFrame(client, request);
    }
    close(client);
    report(reports, wire::Frame(kClose));
  }
}

}  // namespace

PamFakeEngine::PamFakeEngine(std::vector<OSStatus> copyRightsStatuses,
                             std::optional<uid_t> listenAs) {
  int reports[2];
  if (pipe2(reports, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(reports[0]);
    serve(reports[1], copyRightsStatuses, listenAs);
  }
  // If the parent kept its copy of the write end, the reader would see no end of file when the
  // child dies.
  close(reports[1]);
  if (pid_ < 0) {
    close(reports[0]);
    return;
  }
  reader_ = std::thread([this, fd = reports[0]] { readReports(fd); });
  std::unique_lock lock(mutex_);
  // An engine that exits during setup closes the pipe, so readerDone_ ends the wait early and
  // ready_ stays false.
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return readyReported_ || readerDone_; });
  ready_ = readyReported_;
}

PamFakeEngine::~PamFakeEngine() {
  // pid_ is -1 when the pipe or the fork failed, and kill() with -1 would signal every process the
  // test may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The engine's end closes the report pipe, which ends the reader.
  if (reader_.joinable()) reader_.join();
}

void PamFakeEngine::readReports(int fd) {
  wire::Frame frame;
  while (wire::readFrame(fd, frame) == wire::Io::Ok) {
    std::lock_guard lock(mutex_);
    if (frame.op() == kReady) {
      readyReported_ = true;
    } else if (frame.op() == kAccept) {
      connections_.emplace_back();
    } else if (frame.op() == kSynced) {
      ++synced_;
    } else if (frame.op() == kClose) {
      // Clients are served in turn, so the last entry is the one that this close, or a frame
      // below, belongs to.
      if (!connections_.empty()) connections_.back().closed = true;
    } else if (!connections_.empty()) {
      connections_.back().frames.push_back(frame);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

std::vector<PamFakeEngine::Connection> PamFakeEngine::connections() {
  int expected;
  {
    std::lock_guard lock(mutex_);
    // Taken before the request goes out: with synced_ at 2, the wait below is for 3, the report of
    // this call's own sync.
    expected = synced_ + 1;
  }
  std::string path = platform::runDir() + "/authd";
  platform::UniqueFd fd = platform::unix_socket::connectTo(path);
  timeval limit{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  wire::Frame answer;
  bool synced = fd.ok() && wire::writeFrame(fd.get(), wire::Frame(kSync)) == wire::Io::Ok &&
                wire::readFrame(fd.get(), answer) == wire::Io::Ok;
  fd.reset();
  std::unique_lock lock(mutex_);
  // The answer on the socket can arrive before the reader has worked through the pipe, hence this
  // second wait. Without an answer the list is returned as it stands.
  if (synced) {
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return synced_ >= expected || readerDone_; });
  }
  return connections_;
}

std::string describe(const wire::Frame& frame) {
  std::string text;
  for (const wire::Field& field : frame.fields()) {
    text += (text.empty() ? "" : " ") + field.key + "=" + field.value;
  }
  return text;
}

}  // namespace testing_support
