/*
 * Checks the queue on three clocks: a manual one, where order and times are exact, the real one,
 * with work posted from a second thread, and the helper's own monotonic one. The latter two tests
 * run the real loop and depend on a timer calling stop() to return.
 */
#include "session-helper/main_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dudadoza {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, DelayedItemsRunAtTheirTimesInOrderAndCanBeCancelled) {
  platform::ManualClock clock;
  MainQueue main(clock);
  const auto start = clock.now();
  std::vector<std::pair<std::string, platform::Clock::Duration>> ran;
  auto note = [&](std::string what) {
    return [&, what] { ran.emplace_back(what, clock.now() - start); };
  };
  main.after(3s, note("3 s"));
  main.after(30s, note("30 s"));
  auto cancelled = main.after(5s, note("cancelled"));
  // Shares the 3 s deadline with the first item but has a later id, so it runs second; its own 2 s
  // item then falls due at 3 + 2 = 5 s.
  main.after(3s, [&] {
    ran.emplace_back("3 s, second", clock.now() - start);
    main.after(2s, note("posted at 3 s for 5 s"));
    main.async(note("posted at 3 s"));
  });
  main.cancel(cancelled);
  main.advance(clock, 2999ms);
  EXPECT_TRUE(ran.empty());
  // 2999 + 27001 = 30000 ms, which lands exactly on the last item's deadline and must include it.
  main.advance(clock, 27001ms);
  const std::vector<std::pair<std::string, platform::Clock::Duration>> expected = {
      {"3 s", 3s},
      {"3 s, second", 3s},
      {"posted at 3 s", 3s},
      {"posted at 3 s for 5 s", 5s},
      {"30 s", 30s}};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(main.pendingItems(), 0u);
  EXPECT_EQ(clock.now() - start, 30s);
}

TEST(MainQueue, RunsTasksFromOtherThreadsOnTheThreadThatRunsIt) {
  MainQueue main(platform::Clock::real());
  std::thread::id ranOn;
  bool timerRan = false;
  std::thread other([&] {
    main.async([&] {
      ranOn = std::this_thread::get_id();
      main.after(1ms, [&] {
        timerRan = true;
        main.stop();
      });
    });
  });
  main.run();  // returns once the timer stopped it
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(timerRan);
}

// The helper's steps are measured on the monotonic clock: the wall clock may be set (or jump) by
// hours without moving them.
TEST(MainQueue, TheHelpersDelaysRunOnTheMonotonicClock) {
  using std::chrono::steady_clock;
  const auto before = steady_clock::now().time_since_epoch();
  const auto read = helperClock().now().time_since_epoch();
  const auto after = steady_clock::now().time_since_epoch();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);

  MainQueue queue(helperClock());
  // Taken before after() computes the deadline, so the measured span cannot come out below 50 ms.
  const auto asked = steady_clock::now();
  steady_clock::time_point ran;
  queue.after(50ms, [&] {
    ran = steady_clock::now();
    queue.stop();
  });
  queue.run();
  EXPECT_GE(ran - asked, 50ms);
}

}  // namespace
}  // namespace dudadoza
