/*
 * Drives a RequestQueue against a daemon double whose calls can be held, and checks what both
 * sides saw around a close. SlowDaemon::call runs off the test thread and records under one mutex;
 * the test thread waits on those records and runs the GUI thread's posted work by hand through
 * `main`. Tests that need a request in flight set `hold` before they submit it and wait for its
 * start before they close, so the outcome does not hang on thread timing.
 */
#include "plugin/frame/request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace varovuruz {
namespace {

using namespace std::chrono_literals;
using Reply = RequestQueue::Reply;

// The daemon as the queue's thread sees it: commands named in `hold` wait until they are let go
// of (their stop) or released; every request is recorded as it starts and as it ends.
struct SlowDaemon : DaemonChannel {
  std::mutex mutex;
  // The _any kind is needed: its wait takes a stop token, which std::condition_variable has no
  // overload for.
  std::condition_variable_any changed;
  std::set<std::string> hold;
  bool released = false;
  // A call enters `started`, then exactly one of the other two once it is no longer held.
  std::vector<std::string> started, ended, stopped;
  std::function<Reply(const std::string&, const Reply&)> answer = [](const std::string&,
                                                                     const Reply&) {
    return Reply{{"ok", "true"}};
  };

  Reply call(std::string_view command, const Reply& args, double, std::stop_token stop) override {
    const std::string cmd(command);
    std::unique_lock lock(mutex);
    started.push_back(cmd);
    changed.notify_all();
    if (hold.count(cmd)) {
      // Wakes on release() or on the stop. The stop is tested afterwards, so a call both released
      // and stopped counts as stopped and gets the failure reply.
      changed.wait(lock, stop, [&] { return released; });
      if (stop.stop_requested()) {
        stopped.push_back(cmd);
        changed.notify_all();
        return DaemonClient::failureReply();
      }
    }
    ended.push_back(cmd);
    changed.notify_all();
    // Runs with the mutex still held, so an `answer` must not call release(), waitFor() or
    // endedNow().
    return answer(cmd, args);
  }
  // `done` runs under the mutex and may read the lists directly. After 10 s the result is false,
  // so a stuck queue fails its test instead of hanging it.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  void release() {
    std::lock_guard lock(mutex);
    // Stays set: a command that reaches its hold later passes straight through.
    released = true;
    changed.notify_all();
  }
  std::vector<std::string> endedNow() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

struct RequestQueueTest : ::testing::Test {
  platform::ManualClock clock;
  platform::ui::ManualMainThread main{clock};
  std::shared_ptr<SlowDaemon> daemon = std::make_shared<SlowDaemon>();
  // Last member, so destroyed first. The queue gets a plain reference to the daemon and no share
  // in it: replace `daemon` only after resetting the queue.
  std::unique_ptr<RequestQueue> queue = std::make_unique<RequestQueue>("test", main, *daemon);

  void TearDown() override {
    // Released first, so that a call still held after a failed assertion can end. What is left on
    // the GUI list then runs with the queue already gone.
    daemon->release();
    queue.reset();
    main.runPosted();
  }
  bool startedHas(const std::string& cmd) {
    return daemon->waitFor([&] {
      for (auto& c : daemon->started)
        if (c == cmd) return true;
      return false;
    });
  }
  // Measures a close: it must not wait for the daemon's answer.
  std::chrono::steady_clock::duration timedClose() {
    const auto begin = std::chrono::steady_clock::now();
    queue->close();
    return std::chrono::steady_clock::now() - begin;
  }
};

// With "pushCancel", a reply holding id p-7 gives pushCancel with id p-7; a reply without an id
// started nothing and gives none. `cmd` is captured by copy because the Undo outlives this call.
RequestQueue::Undo cancels(const std::string& cmd) {
  return [cmd](const Reply& reply) -> std::optional<RequestQueue::Message> {
    if (!reply.count("id")) return std::nullopt;
    return RequestQueue::Message{cmd, {{"id", reply.at("id")}}};
  };
}

TEST_F(RequestQueueTest, RepliesComeBackOnTheGuiThreadInOrder) {
  std::vector<std::string> handled;
  for (const char* cmd : {"status", "qrStart", "qrPoll"})
    queue->request(cmd, {}, [&handled, cmd](const Reply&) { handled.push_back(cmd); });
  ASSERT_TRUE(main.runUntil([&] { return handled.size() == 3; }));
  EXPECT_EQ(handled, (std::vector<std::string>{"status", "qrStart", "qrPoll"}));
  // The worker lets go of the last request just after its reply was posted.
  EXPECT_TRUE(main.runUntil([&] { return queue->inFlight() == 0; }));
}

// Holding "status" keeps "qrPoll" waiting behind it. Neither request names an undo, so the close
// must not grant them kParting.
TEST_F(RequestQueueTest, ClosingLetsGoOfTheRequestInFlightAndDropsTheRest) {
  daemon->hold = {"status"};
  bool handled = false;
  queue->request("status", {}, [&](const Reply&) { handled = true; });
  queue->request("qrPoll", {}, [&](const Reply&) { handled = true; });
  ASSERT_TRUE(startedHas("status"));
  EXPECT_LT(timedClose(), RequestQueue::kParting);
  // A reply posted by mistake would run here and set `handled`; without this step the next check
  // could not fail.
  main.runPosted();
  EXPECT_FALSE(handled);
  EXPECT_EQ(daemon->stopped, (std::vector<std::string>{"status"}));
  EXPECT_EQ(daemon->started, (std::vector<std::string>{"status"})) << "the poll was never sent";
  EXPECT_EQ(queue->inFlight(), 0);
}

TEST_F(RequestQueueTest, ARequestAfterTheCloseIsNeverSent) {
  queue->close();
  bool ran = false;
  queue->async([&] { ran = true; });
  queue->request("status", {}, [&](const Reply&) { ran = true; });
  queue->notify("pushCancel", {{"id", "p-1"}});
  main.runPosted();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(daemon->started.empty());
  // A handle taken after the close still works and fails at once.
  EXPECT_EQ(queue->handle().call("status", {}), DaemonClient::failureReply());
}

TEST_F(RequestQueueTest, APartingMessageGoesBesideTheRequestInFlightAndOutlivesTheClose) {
  daemon->hold = {"pushPoll"};
  queue->request("pushPoll", {{"id", "p-1"}}, {});
  ASSERT_TRUE(startedHas("pushPoll"));
  queue->notify("pushCancel", {{"id", "p-1"}});
  // Not behind the poll, which still waits for its answer.
  ASSERT_TRUE(
      daemon->waitFor([&] { return daemon->ended == std::vector<std::string>{"pushCancel"}; }));
  // Sent right before the close with no wait between, so only close() itself can ensure that it
  // arrives.
  queue->notify("touchIdCancel", {{"id", "t-1"}});
  EXPECT_LT(timedClose(), RequestQueue::kParting);
  EXPECT_EQ(daemon->endedNow(), (std::vector<std::string>{"pushCancel", "touchIdCancel"}))
      << "sent before close() returned";
}

// Nothing releases the held cancel, so the close uses up its whole 2 s and then stops it. The
// upper bound, 2 * 2 s + 1 s = 5 s, leaves room for a slow machine.
TEST_F(RequestQueueTest, CloseWaitsForAPartingMessageAtMostItsTime) {
  daemon->hold = {"pushCancel"};
  queue->notify("pushCancel", {{"id", "p-1"}});
  ASSERT_TRUE(startedHas("pushCancel"));
  const auto took = timedClose();
  EXPECT_GE(took, RequestQueue::kParting);
  EXPECT_LT(took, 2 * RequestQueue::kParting + 1s);
  EXPECT_EQ(daemon->stopped, (std::vector<std::string>{"pushCancel"}));
}

TEST_F(RequestQueueTest, WhatALateReplyStartedIsEndedWhenNobodyTakesIt) {
  struct Case {
    const char* name;
    bool closeWhileInFlight;  // else: the reply is on the GUI thread's list when the queue closes
  } cases[] = {{"in flight", true}, {"handed back", false}};
  for (const auto& c : cases) {
    queue.reset();  // before the daemon it calls
    daemon = std::make_shared<SlowDaemon>();
    daemon->answer = [](const std::string& cmd, const Reply&) -> Reply {
      if (cmd == "pushStart") return {{"ok", "true"}, {"id", "p-7"}};
      return {{"ok", "true"}};
    };
    queue = std::make_unique<RequestQueue>("test", main, *daemon);
    if (c.closeWhileInFlight) daemon->hold = {"pushStart"};
    bool handled = false;
    queue->request(
        "pushStart", {}, [&](const Reply&) { handled = true; }, cancels("pushCancel"));
    if (c.closeWhileInFlight) {
      ASSERT_TRUE(startedHas("pushStart"));
      // The start answers once the window has begun to go: it is not let go of at once.
      RequestQueue* q = queue.get();
      // close() blocks the test thread, so another thread has to release the daemon. It waits for
      // closed() first, or the reply could come back before the close. The join keeps `q` valid
      // for as long as the thread reads it.
      std::thread answer([d = daemon, q] {
        while (!q->closed()) std::this_thread::yield();
        d->release();
      });
      queue->close();
      answer.join();
    } else {
      // `main` is not run in this branch, so the reply cannot reach its handler before the close.
      ASSERT_TRUE(daemon->waitFor([&] { return daemon->ended.size() == 1; }));
      // Only the reply handed back is left, not yet run on the GUI thread.
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (queue->inFlight() != 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
      // The loop above also ends at its time limit; this tells the two apart.
      ASSERT_EQ(queue->inFlight(), 1);
      queue->close();
    }
    main.runPosted();
    EXPECT_FALSE(handled) << c.name;
    // Exactly one cancel, after the start: a missing one and a repeated one both fail.
    EXPECT_EQ(daemon->endedNow(), (std::vector<std::string>{"pushStart", "pushCancel"})) << c.name;
  }
}

// The reply carries an id, so the undo would give a pushCancel; none may be sent, as the handler
// has already seen the reply.
TEST_F(RequestQueueTest, AReplyTakenByTheWindowIsTheWindowsToEnd) {
  daemon->answer = [](const std::string&, const Reply&) -> Reply {
    return {{"ok", "true"}, {"id", "p-7"}};
  };
  bool handled = false;
  queue->request(
      "pushStart", {}, [&](const Reply&) { handled = true; }, cancels("pushCancel"));
  ASSERT_TRUE(main.runUntil([&] { return handled; }));
  queue->close();
  EXPECT_EQ(daemon->endedNow(), (std::vector<std::string>{"pushStart"}));
}

TEST_F(RequestQueueTest, TasksSeeTheCloseAndNothingReachesTheGuiThreadAfterIt) {
  daemon->hold = {"qrStart"};
  // Atomic because the queue's thread writes it; `posted` would be written only by a task on the
  // GUI thread.
  std::atomic<bool> afterCall{false};
  bool posted = false;
  auto requests = queue->handle();
  queue->async([requests, &afterCall, &posted] {
    Reply reply = requests.call("qrStart", {});
    afterCall = true;
    EXPECT_EQ(reply, DaemonClient::failureReply());
    EXPECT_TRUE(requests.closed());
    requests.toMain([&posted] { posted = true; });
  });
  ASSERT_TRUE(startedHas("qrStart"));
  queue->close();
  EXPECT_TRUE(afterCall) << "close() returns once the task has let go";
  main.runPosted();
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace varovuruz
