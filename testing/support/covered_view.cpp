/*
 * Gives one thread a mount namespace in which chosen directories are hidden, and runs callers'
 * work on that thread. The constructor starts serve(), which calls cover() once, publishes its
 * error text (empty on success) and then takes tasks from a queue until the destructor stops it.
 * The mutex and the single condition variable carry every signal: ready, new work, work done and
 * stopping.
 */
#include "testing/support/covered_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// True only for paths strictly below `dir`. The separator check keeps "/opt/ab" from counting as
// inside "/opt/a".
bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir.back() == '/' || path[dir.size()] == '/');
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sets up the calling thread's own mount namespace; the reason when it could not.
std::string cover(std::vector<std::string> dirs, std::vector<std::string> keep) {
  // inside() compares text only, so links and ".." have to be resolved first.
  for (auto& dir : dirs) dir = fs::weakly_canonical(dir).string();
  for (auto& file : keep) file = fs::weakly_canonical(file).string();
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> outermost;
  for (const auto& dir : dirs) {
    if (outermost.empty() || (dir != outermost.back() && !inside(dir, outermost.back()))) {
      outermost.push_back(dir);
    }
  }

  // This thread alone moves into the new namespace (its own file-system context comes with it);
  // nothing mounted here reaches the rest of the machine.
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare");
  // The copied mounts keep their propagation type, so shared ones would pass later mounts on; this
  // must precede the first mount below.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("cannot make the mounts private");
  }
  for (const auto& dir : outermost) {
    // What is kept comes from a second view of the directory, taken before the cover hides it.
    char staging[] = "/tmp/zr-cover-XXXXXX";
    if (::mkdtemp(staging) == nullptr) return failure("mkdtemp");
    auto unstage = [&] {
      ::umount2(staging, MNT_DETACH);
      ::rmdir(staging);
    };
    // MS_REC brings along mounts nested in the directory, so a kept file on one of them can still
    // be found.
    if (::mount(dir.c_str(), staging, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return unstage(), failure("cannot see " + dir);
    }
    if (::mount("covered", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
      return unstage(), failure("cannot cover " + dir);
    }
    for (const auto& path : keep) {
      if (!inside(path, dir)) continue;
      std::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
      // A bind mount needs an existing target. If creating it fails, the mount below fails and
      // reports it.
      const int placeholder = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
      if (placeholder >= 0) ::close(placeholder);
      // With "/opt/a" staged at "/tmp/zr-cover-Ab12Cd", "/opt/a/bin/x" is taken from
      // "/tmp/zr-cover-Ab12Cd/bin/x".
      const std::string source = staging + path.substr(dir.size());
      if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return unstage(), failure("cannot keep " + path);
      }
    }
    unstage();
    // Read-only comes last because the placeholders had to be written first.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0) {
      return failure("cannot make the cover of " + dir + " read-only");
    }
  }
  // A working directory inside a covered one would still reach what lies under the cover.
  if (::chdir("/") != 0) return failure("chdir /");
  return {};
}

}  // namespace

CoveredView::CoveredView(std::vector<std::string> dirs, std::vector<std::string> keep) {
  thread_ = std::thread(&CoveredView::serve, this, std::move(dirs), std::move(keep));
  std::unique_lock<std::mutex> lock(mutex_);
  // error_ is not written again after this wait, so ok() and error() can read it without the lock.
  changed_.wait(lock, [&] { return ready_; });
}

CoveredView::~CoveredView() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CoveredView::run(const std::function<void()>& work) {
  std::function<void()> task = work;
  std::unique_lock<std::mutex> lock(mutex_);
  // The queue points at this call's local copy, which stays alive because the call waits for
  // serve() to remove it. Work must not call run() itself: the thread would wait for its own task
  // to end.
  work_.push_back(&task);
  changed_.notify_all();
  changed_.wait(lock, [&] { return std::find(work_.begin(), work_.end(), &task) == work_.end(); });
}

void CoveredView::serve(std::vector<std::string> dirs, std::vector<std::string> keep) {
  std::string error = cover(std::move(dirs), std::move(keep));
  std::unique_lock<std::mutex> lock(mutex_);
  error_ = std::move(error);
  ready_ = true;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    // Stopping counts only once the queue is empty, so queued work is still finished.
    if (work_.empty()) return;
    std::function<void()>* task = work_.front();
    lock.unlock();
    // Runs unlocked so that others can queue meanwhile. If the view failed, the task is dropped
    // and run() still returns, so callers must check ok().
    if (error_.empty()) (*task)();
    lock.lock();
    work_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace testing_support
