#include "config-app/request_runner.h"

#include <algorithm>
#include <mutex>

namespace diruzivaz {

// Hands replies from request threads to the GUI thread until the window closes it; what is
// handed over after that, or was still queued, is dropped.
class RequestRunner::Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(platform::ui::MainThread& mainThread) : mainThread_(mainThread) {}

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    mainThread_.post([self = shared_from_this(), task = std::move(task)] {
      if (self->open()) task();
    });
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }

 private:
  bool open() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !closed_;
  }
  platform::ui::MainThread& mainThread_;
  std::mutex mutex_;
  bool closed_ = false;
};

std::string valueOf(const Reply& reply, const std::string& key) {
  auto found = reply.find(key);
  return found == reply.end() ? std::string() : found->second;
}

bool succeeded(const Reply& reply) { return valueOf(reply, "ok") == "true"; }

std::string failureMessage(const Reply& reply, const std::string& otherwise) {
  const std::string message = valueOf(reply, "message");
  return message.empty() ? otherwise : message;
}

RequestRunner::RequestRunner(platform::ui::MainThread& mainThread,
                             std::shared_ptr<AdminChannel> admin,
                             platform::dispatch::Queue& requests)
    : admin_(std::move(admin)),
      requests_(requests),
      dispatcher_(std::make_shared<Dispatcher>(mainThread)) {}

RequestRunner::~RequestRunner() { dispatcher_->close(); }

void RequestRunner::run(const std::string& cmd, Args args, bool authorize,
                        std::function<void(const Reply&)> done) {
  // Calls may overlap and may never end: the queue's few threads take them in turn.
  auto arguments = std::make_shared<Args>(std::move(args));
  requests_.async([admin = admin_, dispatcher = dispatcher_, cmd, arguments, authorize,
                   done = std::move(done)] {
    Reply reply = admin->call(cmd, *arguments, authorize);
    // A secret travels in this request only; the request keeps no copy once the daemon answered.
    for (auto& [key, value] : *arguments) std::fill(value.begin(), value.end(), '\0');
    arguments->clear();
    dispatcher->post([done, reply = std::move(reply)] { done(reply); });
  });
}

}  // namespace diruzivaz
