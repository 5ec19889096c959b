/*
 * Checks the values derived from the counts, which observers are called and in what order, the
 * thread they run on, and that the cancellable flag stands apart from cancelling.
 */
#include "plugin/frame/widgets/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varovuruz {
namespace {

TEST(ProgressTest, FractionAndFlagsFollowTheUnits) {
  // 15 of 10 is capped at a fraction of 1, and 0 of 0 is neither finished nor indeterminate, since
  // finishing needs a positive total.
  struct Case {
    int64_t total, completed;
    double fraction;
    bool finished, indeterminate;
  } cases[] = {
      {10, 3, 0.3, false, false}, {10, 10, 1, true, false}, {10, 15, 1, true, false},
      {0, 0, 0, false, false},    {-1, 0, 0, false, true},  {10, -1, 0, false, true},
      {4, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    Progress p(c.total);
    p.setCompletedUnitCount(c.completed);
    EXPECT_DOUBLE_EQ(p.fractionCompleted(), c.fraction) << c.total << "/" << c.completed;
    EXPECT_EQ(p.isFinished(), c.finished) << c.total << "/" << c.completed;
    EXPECT_EQ(p.isIndeterminate(), c.indeterminate) << c.total << "/" << c.completed;
  }
}

TEST(ProgressTest, ObserversHearOnlyTheirKeyAndOnlyOnChange) {
  Progress p(10);
  std::vector<std::string> heard;
  auto fraction = p.observe(Progress::Key::fractionCompleted, [&] { heard.push_back("f"); });
  auto finished = p.observe(Progress::Key::isFinished, [&] { heard.push_back("done"); });
  auto cancelled = p.observe(Progress::Key::isCancelled, [&] { heard.push_back("x"); });
  auto indeterminate = p.observe(Progress::Key::isIndeterminate, [&] { heard.push_back("?"); });
  p.setCompletedUnitCount(3);
  p.setCompletedUnitCount(3);
  p.setCompletedUnitCount(10);
  p.cancel();
  p.cancel();
  p.setTotalUnitCount(-1);
  // Observers of one change are called in order of registration. The total of -1 drops the
  // fraction from 1 to 0, takes finished back and makes it indeterminate, hence the last three
  // entries.
  EXPECT_EQ(heard, (std::vector<std::string>{"f", "f", "done", "x", "f", "done", "?"}));
  heard.clear();
  fraction.reset();
  p.setTotalUnitCount(20);
  // 10 of 20 is unfinished, as before, so only the indeterminate flag changes for those still
  // registered.
  EXPECT_EQ(heard, (std::vector<std::string>{"?"}));
}

TEST(ProgressTest, ChangesFromAnotherThreadReachObserversOnThatThread) {
  Progress p(100);
  std::atomic<int> calls{0};
  std::thread::id where;
  auto token = p.observe(Progress::Key::fractionCompleted, [&] {
    where = std::this_thread::get_id();
    ++calls;
  });
  std::thread worker([&] {
    for (int i = 1; i <= 50; ++i) p.setCompletedUnitCount(i);
  });
  // Taken before join(), after which get_id() no longer names the thread.
  const std::thread::id workerId = worker.get_id();
  worker.join();
  // Counts 1 to 50 of 100 each give a new fraction, so there is one call apiece.
  EXPECT_EQ(calls.load(), 50);
  EXPECT_EQ(where, workerId);
  EXPECT_DOUBLE_EQ(p.fractionCompleted(), 0.5);
}

TEST(ProgressTest, CancellableIsAFlagOfItsOwn) {
  Progress p(1);
  EXPECT_TRUE(p.isCancellable());
  p.setCancellable(false);
  EXPECT_FALSE(p.isCancellable());
  EXPECT_FALSE(p.isCancelled());
  p.cancel();
  EXPECT_TRUE(p.isCancelled());
}

}  // namespace
}  // namespace varovuruz
