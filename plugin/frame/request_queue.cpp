#include "plugin/frame/request_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace varovuruz {
namespace {

// Overwrites the password of a request or reply before its memory goes.
void wipe(RequestQueue::Reply& entries) {
  for (auto& [key, text] : entries)
    if (key == "password") std::fill(text.begin(), text.end(), '\0');
}

}  // namespace

struct RequestQueue::State {
  struct Count;
  platform::ui::MainThread* main = nullptr;
  DaemonChannel* daemon = nullptr;
  std::atomic<int> inFlight{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  // close() has given up waiting: nothing more is started, not even on parting.
  bool ended = false;

  // The queue's thread and what waits for it.
  std::thread worker;
  bool workerBusy = false;
  bool workerDone = false;
  std::deque<Task> tasks;
  // The call in flight on the queue's thread, and whether it may answer on parting.
  std::stop_source* call = nullptr;
  bool callMayFinish = false;

  // The thread of the parting messages, one at a time, beside the queue's.
  std::thread parting;
  bool partingBusy = false;
  bool partingDone = false;
  // Each counted from the moment it is queued.
  std::deque<std::pair<Message, std::shared_ptr<Count>>> partingMessages;
  std::stop_source* partingCall = nullptr;

  // What replies started that `done` has not seen yet, by ticket.
  std::map<uint64_t, Message> unclaimed;
  uint64_t nextTicket = 1;

  // Counts one task, request or parting message for as long as it lives.
  struct Count {
    explicit Count(State& s) : state(s) { ++state.inFlight; }
    ~Count() { --state.inFlight; }
    State& state;
  };

  Reply send(const std::string& cmd, const Reply& args, double timeout, bool mayFinish) {
    std::stop_source stop;
    {
      std::lock_guard lock(mutex);
      if (closed && !(mayFinish && !ended)) return DaemonClient::failureReply();
      call = &stop;
      callMayFinish = mayFinish;
    }
    Reply reply = daemon->call(cmd, args, timeout, stop.get_token());
    std::lock_guard lock(mutex);
    call = nullptr;
    return reply;
  }

  void partLocked(Message message, const std::shared_ptr<State>& self) {
    if (ended) return;
    partingMessages.emplace_back(std::move(message), std::make_shared<Count>(*this));
    if (!parting.joinable()) parting = std::thread([self] { self->runParting(); });
    changed.notify_all();
  }

  void runWorker() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return closed || !tasks.empty(); });
      if (closed) break;
      Task task = std::move(tasks.front());
      tasks.pop_front();
      workerBusy = true;
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // its captures go before the queue counts as idle
      lock.lock();
      workerBusy = false;
      changed.notify_all();
    }
    workerDone = true;
    changed.notify_all();
  }

  void runParting() {
    std::unique_lock lock(mutex);
    while (true) {
      // Until close() gives up: a reply still on its way may yet start something to end.
      changed.wait(lock, [&] { return ended || !partingMessages.empty(); });
      if (ended) break;
      auto [message, counted] = std::move(partingMessages.front());
      partingMessages.pop_front();
      partingBusy = true;
      std::stop_source stop;
      partingCall = &stop;
      lock.unlock();
      try {
        daemon->call(message.first, message.second, std::chrono::duration<double>(kParting).count(),
                     stop.get_token());
      } catch (...) {
      }
      counted.reset();
      lock.lock();
      partingCall = nullptr;
      partingBusy = false;
      changed.notify_all();
    }
    partingDone = true;
    changed.notify_all();
  }

  bool quietLocked() const { return !workerBusy && !partingBusy && partingMessages.empty(); }
};

RequestQueue::Reply RequestQueue::Handle::call(const std::string& cmd, const Reply& args,
                                               double timeout) const {
  Reply reply = state_->send(cmd, args, timeout, false);
  return closed() ? DaemonClient::failureReply() : reply;
}

void RequestQueue::Handle::toMain(Task task) const {
  auto state = state_;
  auto counted = std::make_shared<State::Count>(*state);
  state->main->post([state, counted, task = std::move(task)] {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
    }
    task();
  });
}

bool RequestQueue::Handle::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

RequestQueue::RequestQueue(std::string, platform::ui::MainThread& main, DaemonChannel& daemon)
    : state_(std::make_shared<State>()) {
  state_->main = &main;
  state_->daemon = &daemon;
}

RequestQueue::~RequestQueue() { close(); }

void RequestQueue::async(Task task) {
  auto counted = std::make_shared<State::Count>(*state_);
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->tasks.push_back([counted, task = std::move(task)] { task(); });
  if (!state_->worker.joinable()) {
    auto state = state_;
    state_->worker = std::thread([state] { state->runWorker(); });
  }
  state_->changed.notify_all();
}

void RequestQueue::request(const std::string& cmd, Reply args,
                           std::function<void(const Reply&)> done, Undo undo) {
  std::weak_ptr<State> weak = state_;
  async([weak, cmd, args = std::move(args), done = std::move(done),
         undo = std::move(undo)]() mutable {
    auto state = weak.lock();
    if (!state) return;
    Reply reply = state->send(cmd, args, kTimeout, static_cast<bool>(undo));
    wipe(args);
    std::optional<Message> started = undo ? undo(reply) : std::nullopt;
    uint64_t ticket = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) {
        if (started) state->partLocked(std::move(*started), state);
        return;
      }
      if (started) {
        ticket = state->nextTicket++;
        state->unclaimed.emplace(ticket, std::move(*started));
      }
    }
    auto counted = std::make_shared<State::Count>(*state);
    state->main->post([state, counted, ticket, reply = std::move(reply), done]() mutable {
      bool open;
      {
        std::lock_guard lock(state->mutex);
        // A closed queue has sent what the reply started on parting.
        open = !state->closed;
        if (open) state->unclaimed.erase(ticket);
      }
      if (open && done) done(reply);
      wipe(reply);
    });
  });
}

void RequestQueue::notify(const std::string& cmd, Reply args) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->partLocked({cmd, std::move(args)}, state_);
}

void RequestQueue::close() {
  State& s = *state_;
  std::deque<Task> dropped;
  std::unique_lock lock(s.mutex);
  if (s.closed) return;
  s.closed = true;
  dropped.swap(s.tasks);
  if (s.call != nullptr && !s.callMayFinish) s.call->request_stop();
  for (auto& [ticket, message] : s.unclaimed) s.partLocked(std::move(message), state_);
  s.unclaimed.clear();
  s.changed.notify_all();
  lock.unlock();
  dropped.clear();
  lock.lock();

  // What may still reach the daemon gets its time; then everything still under way is let go,
  // and the threads are given a moment to notice.
  const auto deadline = std::chrono::steady_clock::now() + kParting;
  s.changed.wait_until(lock, deadline, [&] { return s.quietLocked(); });
  s.ended = true;
  if (s.call != nullptr) s.call->request_stop();
  if (s.partingCall != nullptr) s.partingCall->request_stop();
  s.partingMessages.clear();
  s.changed.notify_all();
  s.changed.wait_until(lock, std::chrono::steady_clock::now() + kParting, [&] {
    return (!s.worker.joinable() || s.workerDone) && (!s.parting.joinable() || s.partingDone);
  });
  std::thread worker = std::move(s.worker);
  std::thread parting = std::move(s.parting);
  const bool workerDone = s.workerDone;
  const bool partingDone = s.partingDone;
  lock.unlock();
  // A thread still inside a daemon seam that ignores its stop holds only the shared state.
  auto finish = [](std::thread& t, bool done) {
    if (!t.joinable()) return;
    if (done && t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  };
  finish(worker, workerDone);
  finish(parting, partingDone);
}

bool RequestQueue::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

int RequestQueue::inFlight() const { return state_->inFlight.load(); }

}  // namespace varovuruz
