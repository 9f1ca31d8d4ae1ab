/*
 * Replaces the global operator new and delete families so that one chosen allocation can be made
 * to fail and the release of one chosen block can be noticed. Each form of new ends in allocate or
 * allocate_aligned, which ask should_fail before going to the heap; each form of delete ends in
 * release or free_aligned, which compare the block with the watched address before freeing it. The
 * countdown belongs to one thread, while the watch is shared by all threads.
 */
#include "allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>

#include "module_imports_win32.h"
#endif

namespace {

// 0: disarmed. Otherwise the number of allocations left until the failing one.
thread_local std::uint64_t countdown = 0;
// Kept apart from the countdown, whose zero means both "has fired" and "was never armed".
thread_local bool fired_flag = false;
thread_local bool paused = false;

// Counts one allocation and tells whether it must fail. Armed with 3, the first two calls leave 2
// and 1 and return false; the third reaches 0, sets fired_flag and returns true. The count then
// rests at 0, so later allocations, such as those made while handling the failure, succeed.
bool should_fail() {
  if (countdown == 0 || paused) return false;
  if (--countdown != 0) return false;
  fired_flag = true;
  return true;
}

// Atomic because the block may be freed on another thread than the one that set the watch.
std::atomic<const void*> watched{nullptr};
std::atomic<bool> watched_released{false};

void release(void* block) {
  // Without the null test, deleting a null pointer would match the null that stands for no watch.
  if (block != nullptr && block == watched.load(std::memory_order_relaxed)) watched_released.store(true);
  std::free(block);
}

void* allocate(std::size_t size) {
  if (should_fail()) return nullptr;
  // malloc(0) may return null, which callers would take for a failure, so an empty request asks
  // for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (should_fail()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
#if defined(_WIN32)
  return _aligned_malloc(size == 0 ? 1 : size, align);
#else
  void* block = nullptr;
  // posix_memalign rejects alignments below the size of a pointer: with 8-byte pointers, a request
  // for 4 is raised to 8.
  if (posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return block;
#endif
}

// Separate from release because memory from _aligned_malloc must go back through _aligned_free,
// not free.
void free_aligned(void* block) {
  if (block != nullptr && block == watched.load(std::memory_order_relaxed)) watched_released.store(true);
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

#if defined(_WIN32)
// A DLL brings its own allocation function, which the program's replacement
// does not reach: the toolkit's operator new calls the C runtime's malloc
// through VEXAryco.dll's import table. Pointing that slot here makes the
// shipped DLL's allocations count and fail like the program's own.
// Its free goes the same way, so that a release watch sees the DLL's
// releases too.
void* __cdecl counted_malloc(std::size_t size) { return allocate(size); }
void __cdecl watched_free(void* block) {
  if (block != nullptr && block == watched.load(std::memory_order_relaxed)) watched_released.store(true);
  std::free(block);
}

// Initialised for its side effect; the import of free is redirected only if that of malloc was.
[[maybe_unused]] const bool toolkit_malloc_replaced =
    vexaryco_test::replace_import(L"VEXAryco.dll", "msvcrt.dll", "malloc",
                                  reinterpret_cast<void*>(&counted_malloc)) != nullptr &&
    vexaryco_test::replace_import(L"VEXAryco.dll", "msvcrt.dll", "free",
                                  reinterpret_cast<void*>(&watched_free)) != nullptr;
#endif

void* allocate_or_throw(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment) {
  void* block = allocate_aligned(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace vexaryco_test {

FailingAllocation::FailingAllocation(std::uint64_t k) {
  // Arming overwrites any count already running on this thread, so these objects do not nest; a k
  // of 0 arms nothing.
  fired_flag = false;
  countdown = k;
}

// Drops what is left of a count that was not reached, which would otherwise fail some later
// allocation.
FailingAllocation::~FailingAllocation() { countdown = 0; }

bool FailingAllocation::fired() const { return fired_flag; }

ReleaseWatch::ReleaseWatch(const void* block) {
  // Cleared before the address is published, so that a release seen right afterwards is not wiped
  // out.
  watched_released.store(false);
  watched.store(block);
}

ReleaseWatch::~ReleaseWatch() { watched.store(nullptr); }

bool ReleaseWatch::released() const { return watched_released.load(); }

// Saving the earlier value lets pauses nest: an inner one restores true, and counting resumes when
// the outermost ends.
AllocationPause::AllocationPause() : was_paused_(paused) { paused = true; }

AllocationPause::~AllocationPause() { paused = was_paused_; }

}  // namespace vexaryco_test

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { free_aligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free_aligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { free_aligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { free_aligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { free_aligned(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { free_aligned(block); }
