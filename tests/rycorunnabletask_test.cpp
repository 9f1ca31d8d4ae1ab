/*
 * Checks deletion through the base pointer and copying of derived data, using a task that logs its
 * runs and its own destruction in a vector.
 */
#include "rycorunnabletask.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RecordingTask : public RyCoRunnableTask {
 public:
  RecordingTask(std::vector<int>* events, int value) : events_(events), payload(value) {}
  ~RecordingTask() override { events_->push_back(payload); }
  void run(std::uint64_t thread_index) override { events_->push_back(static_cast<int>(thread_index)); }

  // Not owned: the vector must outlive every task, copies included, since the destructor writes to
  // it.
  std::vector<int>* events_;
  int payload;
};

TEST(RyCoRunnableTaskTest, DeletingThroughTheBaseRunsTheDerivedDestructor) {
  std::vector<int> events;
  RyCoRunnableTask* task = new RecordingTask(&events, 42);
  task->run(3);
  delete task;
  EXPECT_EQ(events, (std::vector<int>{3, 42}));
}

TEST(RyCoRunnableTaskTest, CopyingCopiesOnlyTheDerivedData) {
  std::vector<int> events;
  {
    RecordingTask source(&events, 1);
    RecordingTask copy(source);
    RecordingTask assigned(&events, 2);
    assigned = source;
    EXPECT_EQ(copy.payload, 1);
    EXPECT_EQ(assigned.payload, 1);
  }
  // Three destructors ran as the inner scope closed; the 2 in `assigned` was overwritten, so each
  // logged 1.
  EXPECT_EQ(events, (std::vector<int>{1, 1, 1}));
}

}  // namespace
