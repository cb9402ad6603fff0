/*
 * Checks how a list of timed tasks orders, replaces, cancels and releases its entries. No real
 * clock is involved: the tests pass plain numbers as due times and as the current time. Tasks
 * built by Named append their name to ran_, so after RunDue that vector shows what ran and in
 * which order.
 */
#include "vdk/scheduledtasklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::vdk {
namespace {

// Runs everything due at now, in order, as the housekeeper's tick does.
void RunDue(ScheduledTaskList& list, int64_t now) {
  // Taking one task at a time lets the next PopDue see whatever the task just run has scheduled.
  std::function<void()> task;
  while (list.PopDue(now, task)) task();
}

class ScheduledTaskListTest : public ::testing::Test {
 protected:
  std::function<void()> Named(const std::string& name) {
    return [this, name] { ran_.push_back(name); };
  }
  ScheduledTaskList list_;
  std::vector<std::string> ran_;
};

TEST_F(ScheduledTaskListTest, AnIdHasOneEntryAtTheLaterCallsDueTime) {
  list_.Schedule(Named("first"), 100, 5);
  list_.Schedule(Named("second"), 300, 5);
  EXPECT_EQ(list_.Size(), 1u);
  EXPECT_EQ(list_.DueOf(5), 300);
  // The replaced entry was due at 100, so an empty ran_ at 299 shows that it is gone, not merely
  // postponed.
  RunDue(list_, 299);
  EXPECT_TRUE(ran_.empty());
  RunDue(list_, 300);
  EXPECT_EQ(ran_, std::vector<std::string>{"second"});
  EXPECT_TRUE(list_.Empty());
}

TEST_F(ScheduledTaskListTest, EqualDueTimesRunNewestFirstOtherwiseByDue) {
  list_.Schedule(Named("late"), 500, 1);
  list_.Schedule(Named("old"), 200, 2);
  list_.Schedule(Named("new"), 200, 3);
  list_.Schedule(Named("early"), 100, 4);
  EXPECT_EQ(list_.Ids(), (std::vector<int>{4, 3, 2, 1}));
  RunDue(list_, 1000);
  EXPECT_EQ(ran_, (std::vector<std::string>{"early", "new", "old", "late"}));
}

TEST_F(ScheduledTaskListTest, NothingRunsBeforeItsDueTime) {
  list_.Schedule(Named("a"), 1000, 1);
  list_.Schedule(Named("b"), 2000, 2);
  RunDue(list_, 999);
  EXPECT_TRUE(ran_.empty());
  RunDue(list_, 1500);
  EXPECT_EQ(ran_, std::vector<std::string>{"a"});
  EXPECT_EQ(list_.Ids(), std::vector<int>{2});
}

TEST_F(ScheduledTaskListTest, TasksScheduledWhileRunningRunInTheSamePassWhenDue) {
  list_.Schedule(
      [this] {
        ran_.push_back("a");
        list_.Schedule(Named("a-again"), 5000, 1);  // re-arms itself, not due yet
        // Due 10 sorts before the waiting "b" at 20, hence the order a, c, b.
        list_.Schedule(Named("c"), 10, 3);          // due already
      },
      10, 1);
  list_.Schedule(Named("b"), 20, 2);
  RunDue(list_, 100);
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(list_.Ids(), std::vector<int>{1});
}

TEST_F(ScheduledTaskListTest, CancelRemovesOnlyThatId) {
  list_.Schedule(Named("a"), 10, 1);
  list_.Schedule(Named("b"), 20, 2);
  list_.Cancel(1);
  // Id 7 was never scheduled, and cancelling it must leave the list as it is.
  list_.Cancel(7);
  EXPECT_EQ(list_.Ids(), std::vector<int>{2});
  EXPECT_EQ(list_.DueOf(1), -1);
}

}  // namespace
}  // namespace qv::vdk
