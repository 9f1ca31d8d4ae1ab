// Random sequences of operations on the containers, each step checked
// against a standard container and the containers' invariants. A failure
// names the seed and the step, so it can be replayed.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "ryarray_t.h"
#include "rylist_t.h"

namespace {

// Only the addresses matter: the tests store and compare these pointers and never read the ints
// behind them.
int pool[16];

// Draws 0 to 16: 0 to 15 pick an address in the pool, 16 gives null, so a stored null is tested as
// an ordinary element too.
int* random_value(std::mt19937& random) {
  const int pick = static_cast<int>(random() % 17);
  return pick == 16 ? nullptr : &pool[pick];
}

TEST(ContainersModelTest, ArrayAgainstVector) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    RyArray<int*, RyAllocator<int*>> array;
    std::vector<int*> model;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      switch (random() % 5) {
        case 0:
        case 1: {
          int* v = random_value(random);
          array.append(v);
          model.push_back(v);
          break;
        }
        case 2: {
          const std::uint64_t n = random() % 40;
          const bool keep = random() % 2 == 0;
          // Taken before the call, since set_size may change the capacity it is compared with.
          const bool reallocates = n > array.capacity();
          array.set_size(n, keep);
          // Values are lost only when the block is replaced without keep. With size 5 and capacity
          // 8, set_size(20, false) leaves 20 nulls, while set_size(6, false) keeps the 5 values
          // and adds one null.
          if (reallocates && !keep) model.assign(model.size(), nullptr);
          model.resize(n, nullptr);
          break;
        }
        case 3: {
          // Never below the current size, so no step asks for a capacity that would cut elements
          // off: at size 5, k is 5 to 12.
          const std::uint64_t k = model.size() + random() % 8;
          const bool keep = random() % 2 == 0;
          array.set_capacity(k, keep);
          // Unlike set_size, dropping the values here does not depend on whether the capacity
          // grows; the size stays as it was.
          if (!keep) model.assign(model.size(), nullptr);
          break;
        }
        case 4: {
          RyArray<int*, RyAllocator<int*>> other;
          const std::uint64_t n = random() % 10;
          std::vector<int*> values;
          for (std::uint64_t i = 0; i < n; ++i) values.push_back(random_value(random));
          for (int* v : values) other.append(v);
          const std::uint64_t capacity = array.capacity();
          array = other;
          model = values;
          ASSERT_GE(array.capacity(), capacity) << "assignment lowered the capacity";
          break;
        }
      }
      ASSERT_EQ(array.size(), model.size());
      ASSERT_LE(array.size(), array.capacity());
      ASSERT_EQ(array.capacity() == 0, array.data() == nullptr);
      for (std::uint64_t i = 0; i < model.size(); ++i) ASSERT_EQ(array[i], model[i]) << i;
      // Spare slots must be null, as growth within the capacity is expected to expose nulls.
      for (std::uint64_t i = array.size(); i < array.capacity(); ++i) ASSERT_EQ(array.data()[i], nullptr);
    }
  }
}

TEST(ContainersModelTest, QueueAndListAgainstDeque) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    RyQueue<int*> queue;
    std::deque<int*> model;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      switch (random() % 6) {
        case 0:
        case 1:
        case 2: {
          int* v = random_value(random);
          queue.enqueue(v);
          model.push_back(v);
          break;
        }
        case 3:
          // An empty queue is left alone, so dequeue is never called without an element.
          if (queue.queue_count != 0) {
            ASSERT_EQ(queue.dequeue(), model.front());
            model.pop_front();
          }
          break;
        case 4: {
          // The copy dies at the end of this case, so the checks below also show that the queue
          // does not depend on its nodes.
          RyQueue<int*> copy(queue);
          queue = copy;
          break;
        }
        case 5: {
          RyQueue<int*> other;
          std::deque<int*> values;
          // The count is drawn once, before the values; 0 makes this an assignment from an empty
          // queue.
          for (std::uint64_t i = random() % 6; i > 0; --i) values.push_back(random_value(random));
          for (int* v : values) other.enqueue(v);
          queue = other;
          model = values;
          break;
        }
      }
      ASSERT_EQ(queue.queue_count, model.size());
      ASSERT_EQ(queue.elements().size(), model.size());
      ASSERT_TRUE(queue.elements().is_consistent());
      std::deque<int*> seen;
      for (auto it = queue.elements().begin(); it != queue.elements().end(); ++it) seen.push_back(*it);
      ASSERT_EQ(seen, model);
    }
  }
}

}  // namespace
