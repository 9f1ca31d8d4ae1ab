// Allocation-failure injection for tests.
//
// The test executables replace every form of the global allocation and
// deallocation functions (plain, array, nothrow, sized and aligned) on top of
// malloc and free. A FailingAllocation armed with k makes the k-th allocation
// made afterwards on the arming thread fail: the throwing forms throw
// std::bad_alloc and the nothrow forms return null. Allocations on other
// threads are not counted, so the sanitizers' and the toolkit's worker
// threads are left alone. On Windows the toolkit DLL allocates through its own
// copy of the allocation functions; the executable points that DLL's import
// of the C runtime's malloc at the same counter, so the DLL's allocations
// count and fail as well.
#ifndef VEXARYCO_TEST_ALLOCATION_FAILURE_H
#define VEXARYCO_TEST_ALLOCATION_FAILURE_H

#include <cstdint>

namespace vexaryco_test {

class FailingAllocation {
 public:
  explicit FailingAllocation(std::uint64_t k);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the k-th allocation has happened (and failed) yet.
  bool fired() const;
};

// While one lives, allocations on this thread are neither counted nor failed:
// for setting up the state an attempt starts from.
class AllocationPause {
 public:
  AllocationPause();
  ~AllocationPause();
  AllocationPause(const AllocationPause&) = delete;
  AllocationPause& operator=(const AllocationPause&) = delete;

 private:
  bool was_paused_;
};

// While one lives, notes whether the block at `block` is freed through the
// program's global deallocation functions (on Windows the toolkit DLL frees
// through its own, which are not watched). One watch at a time.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(const void* block);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  bool released() const;
};

// Runs attempt() once with the first allocation it makes failing, then with
// the second, and so on, until a run makes fewer allocations than the one
// meant to fail. The attempt catches what it expects and checks the state it
// is left in. Returns the number of allocation points reached.
template <typename Attempt>
std::uint64_t fail_each_allocation(Attempt attempt) {
  for (std::uint64_t k = 1;; ++k) {
    bool fired = false;
    {
      FailingAllocation failure(k);
      attempt();
      fired = failure.fired();
    }
    if (!fired) return k - 1;
  }
}

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_ALLOCATION_FAILURE_H
