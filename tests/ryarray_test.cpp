/*
 * Exercises RyArray holding int pointers: how its capacity grows, what each storage operation does
 * to contents and spare slots, and what misuse and lack of memory leave behind. Most tests build
 * an array with make_array, apply one operation, then compare size, capacity, the block's address
 * and the elements. Spare slots count as part of the contract: expect_null_from checks that they
 * hold null. Misuse does not throw here; a RecordingHook set up before it collects the reports,
 * whose file name tells which header noticed.
 */
#include "ryarray_t.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <vector>

#include "allocation_failure.h"
#include "recording_hook.h"

namespace {

using Array = RyArray<int*, RyAllocator<int*>>;
using vexaryco_test::RecordingHook;

int values[8];

// Reads through data() because operator[] reports an index at or past size(), and the slots of
// interest here usually lie between size() and capacity().
void expect_null_from(const Array& array, std::uint64_t from) {
  for (std::uint64_t i = from; i < array.capacity(); ++i) EXPECT_EQ(array.data()[i], nullptr) << i;
}

// Growing by append makes small capacities powers of two: 3 elements sit in a capacity of 4, 5 in
// 8, 9 in 16. Tests choose n by this, for a full array or one with spare room. For n = 0 no block
// is allocated.
Array make_array(std::uint64_t n) {
  Array array;
  for (std::uint64_t i = 0; i < n; ++i) array.append(&values[i % 8]);
  return array;
}

TEST(RyArrayTest, NewArrayIsEmptyAndALoopOverItRunsNoStep) {
  Array array;
  EXPECT_EQ(array.size(), 0u);
  EXPECT_EQ(array.capacity(), 0u);
  EXPECT_EQ(array.data(), nullptr);
  int steps = 0;
  for (auto it = array.begin(); it != array.end(); ++it) ++steps;
  EXPECT_EQ(steps, 0);
}

TEST(RyArrayTest, AppendGrowsByDoublingThenBySteps) {
  Array array;
  std::vector<std::uint64_t> capacities;
  // The 65,537th append takes the first step of 4096, to 69,632; the last one, the 69,633rd, takes
  // the second, to 73,728.
  for (int i = 0; i < 65536 + 4096 + 1; ++i) {
    const std::uint64_t before = array.capacity();
    array.append(&values[0]);
    if (array.capacity() != before) capacities.push_back(array.capacity());
    if (i == 16) {
      EXPECT_EQ(array.capacity(), 32u);  // after 17 appends
    }
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t c = 1; c <= 65536; c *= 2) expected.push_back(c);
  expected.push_back(65536 + 4096);
  expected.push_back(65536 + 2 * 4096);
  EXPECT_EQ(capacities, expected);
  expect_null_from(array, array.size());
}

TEST(RyArrayTest, GrowthRuleInItsGeneralForm) {
  struct Case {
    std::uint64_t k, n, capacity;
  };
  // k is the present capacity and n the size wanted. Small sizes double k until it suffices: 3, 6,
  // 12 for n = 7. Large ones add whole steps of 4096 to k: from 1000 to 64,000 there are 63,000
  // missing, which rounds up to 16 steps and gives 66,536, although doubling would have landed on
  // 64,000 exactly.
  for (const Case& c : {Case{0, 5, 8}, Case{3, 5, 6}, Case{3, 7, 12}, Case{0, 63999, 65536},
                        Case{0, 64000, 65536}, Case{1000, 64000, 1000 + 16 * 4096},
                        Case{65536, 65536 + 4096 + 1, 65536 + 2 * 4096}}) {
    EXPECT_EQ(Array::grown_capacity(c.k, c.n), c.capacity) << c.k << " " << c.n;
  }
}

// The largest sizes whose capacity the growth rule can still compute, from
// an empty array, from one of capacity 8 and from one of 70,000 elements
// (capacity 73,728, past the doubling), and the first sizes past them: the
// room left above the capacity decides, so the larger capacity has its own
// boundary. Storage for any of them cannot be had: each is out of memory, and
// the array is left as it was.
TEST(RyArrayTest, SizesPastTheLargestStorageAreOutOfMemory) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t elements;  // before the set_size
    std::uint64_t n;
    bool computes;  // whether the growth rule gives a capacity for n
  };
  // top - 4095 is 2^64 - 4096, a whole number of steps, so it is still representable; one more
  // element rounds up to 2^64 and overflows. Starting from capacity 8 the limit moves up by 8, to
  // top - 4087, while 73,728 is itself 18 steps and keeps the limit of an empty array. For 2^61
  // the capacity is computable, but at 8 bytes a pointer the byte count would be 2^64.
  for (const Case& c : {Case{0, top - 4095, true}, Case{0, top - 4094, false},
                        Case{5, top - 4087, true}, Case{5, top - 4086, false},
                        Case{70000, top - 4095, true}, Case{70000, top - 4094, false},
                        Case{0, top, false},
                        Case{5, top, false}, Case{70000, top, false},
                        Case{0, std::uint64_t{1} << 61, true}}) {
    SCOPED_TRACE(testing::Message() << c.elements << " elements, set_size " << c.n);
    Array array = make_array(c.elements);
    const std::uint64_t capacity = array.capacity();
    if (c.computes) {
      const std::uint64_t grown = Array::grown_capacity(capacity, c.n);
      EXPECT_GE(grown, c.n);
      // Rounding up to a step never leaves a whole step unused.
      EXPECT_LT(grown - c.n, 4096u);
    } else {
      EXPECT_THROW(Array::grown_capacity(capacity, c.n), std::bad_alloc);
    }
    const int* const* const data = array.data();
    EXPECT_THROW(array.set_size(c.n, true), std::bad_alloc);
    EXPECT_EQ(array.size(), c.elements);
    EXPECT_EQ(array.capacity(), capacity);
    EXPECT_EQ(array.data(), data);
    for (std::uint64_t i = 0; i < c.elements; ++i) EXPECT_EQ(array[i], &values[i % 8]);
    array.append(&values[7]);  // still a working array
    EXPECT_EQ(array[c.elements], &values[7]);
  }
}

TEST(RyArrayTest, SetSizeOnAnEmptyArray) {
  struct Case {
    std::uint64_t n, capacity;
  };
  for (const Case& c : {Case{5, 8}, Case{63999, 65536}, Case{64000, 65536}}) {
    Array array;
    array.set_size(c.n, true);
    EXPECT_EQ(array.size(), c.n);
    EXPECT_EQ(array.capacity(), c.capacity);
    expect_null_from(array, 0);
  }
}

TEST(RyArrayTest, SetSizePastTheStepBoundary) {
  Array array;
  array.set_capacity(65536, true);
  // 4097 elements are missing from the capacity of 65,536, one more than a step holds, so two
  // steps are added.
  array.set_size(65536 + 4096 + 1, true);
  EXPECT_EQ(array.capacity(), 65536u + 2 * 4096);
}

TEST(RyArrayTest, SetSizeShrinksWithinTheBlockAndGrowsBackWithNulls) {
  Array array = make_array(5);
  const std::uint64_t capacity = array.capacity();
  array.set_size(2, true);
  EXPECT_EQ(array.size(), 2u);
  EXPECT_EQ(array.capacity(), capacity);
  // Growing back to 5 stays within the same block, so pointers not cleared by the shrink would
  // reappear as elements 2 to 4.
  expect_null_from(array, 2);
  array.set_size(5, true);
  EXPECT_EQ(array[0], &values[0]);
  EXPECT_EQ(array[1], &values[1]);
  for (std::uint64_t i = 2; i < 5; ++i) EXPECT_EQ(array[i], nullptr);
}

TEST(RyArrayTest, SetSizeWithoutKeepingContentsNullsEverything) {
  Array array = make_array(4);  // capacity 4
  // The array is full, so this must move to a larger block; the four old pointers must not come
  // along.
  array.set_size(6, false);
  EXPECT_EQ(array.size(), 6u);
  expect_null_from(array, 0);
}

TEST(RyArrayTest, SetCapacityBelowCountIsReportedAndChangesNothing) {
  RecordingHook hook;
  Array array = make_array(3);
  const int* const* data = array.data();
  // A capacity of 2 cannot hold the 3 elements, so the request is refused with one report, not by
  // cutting the array short.
  array.set_capacity(2, true);
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "ryarray_t.h");
  EXPECT_EQ(array.data(), data);
  EXPECT_EQ(array.size(), 3u);
}

TEST(RyArrayTest, SetCapacityCases) {
  Array empty;
  empty.set_capacity(4, true);
  empty.set_capacity(0, true);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.capacity(), 0u);

  Array array = make_array(3);
  array.set_capacity(3, false);  // a new block even at the same capacity
  EXPECT_EQ(array.size(), 3u);
  expect_null_from(array, 0);
}

TEST(RyArrayTest, AssignmentKeepsTheLargerBlockAndCopiesInOrder) {
  Array source = make_array(3);
  Array target = make_array(5);  // capacity 8
  target = source;
  EXPECT_EQ(target.capacity(), 8u);
  EXPECT_EQ(target.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(target[i], source[i]);
  // Slots 3 and 4 held the target's old elements, and the kept block must not retain them.
  expect_null_from(target, 3);
  // Assigning through a second name for the same object checks that self-assignment does not clear
  // the elements before copying them.
  const Array& same = target;
  target = same;
  EXPECT_EQ(target.size(), 3u);
  Array copy(source);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[2], &values[2]);
}

// Counts the calls that reach the virtual storage operations.
class CountingArray : public Array {
 public:
  // Both overrides forward to Array, so behaviour stays the same and only the counters differ.
  void set_size(std::uint64_t n, bool keep_contents) override {
    ++size_calls;
    Array::set_size(n, keep_contents);
  }
  void set_capacity(std::uint64_t k, bool keep_contents) override {
    ++capacity_calls;
    Array::set_capacity(k, keep_contents);
  }
  int size_calls = 0;
  int capacity_calls = 0;
};

TEST(RyArrayTest, ItsOwnOperationsCallTheStorageOperationsThroughTheVirtualTable) {
  CountingArray array;
  array.set_size(10, true);  // grows through set_capacity
  EXPECT_EQ(array.size_calls, 1);
  EXPECT_EQ(array.capacity_calls, 1);
  Array source = make_array(3);
  // The cast selects Array's assignment operator, which CountingArray's implicit one hides.
  static_cast<Array&>(array) = source;  // assignment goes through set_size
  EXPECT_EQ(array.size_calls, 2);
}

TEST(RyArrayTest, AppendOfItsOwnElementWhileGrowing) {
  Array array = make_array(2);  // full
  // The argument comes from the very block that this append has to replace, yet its value must
  // arrive in the new one.
  array.append(array[0]);
  EXPECT_EQ(array[2], &values[0]);
}

TEST(RyArrayTest, ElementAndIteratorChecksReportFromRyArrayI) {
  RecordingHook hook;
  Array array = make_array(2);
  const Array& read_only = array;
  EXPECT_EQ(read_only[2], nullptr);
  array[5] = &values[7];  // goes nowhere
  EXPECT_EQ(array[1], &values[1]);

  Array other = make_array(2);
  (void)(array.begin() == other.begin());  // different spans

  auto it = array.end();
  EXPECT_EQ(*it, nullptr);  // outside the span
  ++it;                     // past the end
  const auto reports = hook.reports();
  // One report each for the read at 2, the write at 5, the comparison across arrays, the
  // dereference at the end and the step past it. The valid read of array[1] adds none.
  ASSERT_EQ(reports.size(), 5u);
  for (const auto& report : reports) EXPECT_EQ(report.file_name(), "ryarray_i.h");
}

TEST(RyArrayTest, AppendInsideALoopIsReportedAtTheNextComparison) {
  RecordingHook hook;
  Array array = make_array(2);
  int steps = 0;
  for (auto it = array.begin(); it != array.end(); ++it) {
    ++steps;
    if (steps == 1) {
      // The array is full at 2, so this append replaces the block that the iterator walks. The
      // append itself reports nothing; the mismatch shows once the iterator meets a fresh end().
      array.append(&values[3]);
      EXPECT_EQ(hook.count(), 0u);
    } else {
      // Stops the walk in case the comparison lets the loop go on with the outdated iterator.
      break;
    }
  }
  ASSERT_GE(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "ryarray_i.h");
}

TEST(RyArrayTest, OutOfMemoryLeavesTheArrayUnchanged) {
  struct Operation {
    const char* name;
    void (*apply)(Array&);
  };
  const Operation operations[] = {
      {"append", [](Array& a) { a.append(&values[6]); }},
      {"set_capacity", [](Array& a) { a.set_capacity(64, true); }},
      {"set_size", [](Array& a) { a.set_size(100, true); }},
      {"assignment", [](Array& a) { a = make_array(9); }},
      {"copy", [](Array& a) { Array copy(a); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    vexaryco_test::fail_each_allocation([&] {
      Array array;
      {
        // Keeps the setup out of the failures, so that only the operation's own allocations fail.
        // Four elements fill the capacity of 4, which forces append to grow.
        vexaryco_test::AllocationPause pause;
        array = make_array(4);
      }
      const int* const* data = array.data();
      bool threw = false;
      {
        try {
          operation.apply(array);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      // A run in which the operation succeeds has nothing to compare, since the array has then
      // rightly changed.
      if (threw) {
        EXPECT_EQ(array.data(), data);
        EXPECT_EQ(array.size(), 4u);
        EXPECT_EQ(array.capacity(), 4u);
        for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(array[i], &values[i]);
      }
    });
  }
}

}  // namespace
