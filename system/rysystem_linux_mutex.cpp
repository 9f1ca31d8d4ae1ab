// Linux backend of the system layer: the mutex, on a futex word. See
// rysystem.h for the contract.
//
// The word holds the owner's kernel thread id, 0 when free, with a flag bit
// that says sleepers may be waiting. Ownership is taken and given back by one
// atomic instruction on the word, and the word names the owner, so a stop can
// never fall between taking the mutex and recording who took it: whatever
// instruction a thread is stopped at, the word tells whether it owned the
// mutex. A recursion depth beside the word is the owner's alone.
//
// Taking a free mutex and releasing one nobody sleeps on are one atomic
// instruction each, with no system call and no stop hold. A thread that finds
// the mutex held spins for a bounded time, since the holder usually lets go
// sooner than a sleep and a wake-up take, and only then sleeps on the word; a
// release wakes one sleeper, and only when the flag says someone may sleep.
//
// A stopped owner. Every mutex is listed in one registry, so that a thread
// that was stopped can give up, on its way out, every mutex whose word still
// names it: the next thread to lock it owns it, with the depth reset. The
// list is touched only when a mutex is created or closed and when a thread
// is stopped. A waiter stopped while it sleeps may have taken a release's
// only wake-up with it; it wakes another sleeper on its way out.
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "rysystem.h"
#include "rysystem_linux.h"

#if defined(RYSYSTEM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace rysystem {
namespace linux_backend {
namespace {

constexpr std::uint32_t sleepers_flag = 0x80000000u;
constexpr std::uint32_t owner_bits = ~sleepers_flag;

// On a cache line of its own: waiters poll the word, and nothing else should
// share the line they pull back and forth.
struct alignas(64) SystemMutex : Object {
  SystemMutex() : Object(Kind::mutex) {}
  std::atomic<std::uint32_t> word{0};
  std::uint32_t depth = 0;  // levels beyond the first; the owner's alone
  // The registry's links, under registry_lock.
  SystemMutex* previous = nullptr;
  SystemMutex* next = nullptr;
};

}  // namespace

namespace testing {
std::atomic<void (*)()> after_wake_up{nullptr};
std::atomic<bool> endless_spin{false};
}  // namespace testing

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
SystemMutex* registry = nullptr;

std::uint32_t owner_of(std::uint32_t word) { return word & owner_bits; }

std::uint32_t as_word(pid_t thread) { return static_cast<std::uint32_t>(thread); }

SystemMutex* as_mutex(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::mutex ? static_cast<SystemMutex*>(object)
                                                          : nullptr;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

void wake_one(std::atomic<std::uint32_t>* word) { (void)futex(word, FUTEX_WAKE, 1, nullptr, 0); }

// The spin before a sleep: a few looks at the word with exponentially growing
// pauses between them, taking it as soon as it is seen free. Looks are few,
// and the first comes only after some pauses, because each one pulls the
// word's cache line away from the holder, which then waits to get it back.
// The pauses add up to about 7,700 pause instructions (from tens to a few
// hundred microseconds, depending on the processor), after which the waiter
// sleeps: a sleeper costs every release a system call, and a waiter that
// spins that long rarely has to sleep while the mutex changes hands quickly.
constexpr int spin_looks = 20;
constexpr int first_pause_run = 8;
constexpr int longest_pause_run = 512;

bool spin(SystemMutex* mutex, std::uint32_t mark) {
  int pauses = first_pause_run;
  const bool endless = testing::endless_spin.load(std::memory_order_relaxed);
  for (int look = 0; endless || look < spin_looks; ++look) {
    for (int pause = 0; pause < pauses; ++pause) cpu_relax();
    if (pauses < longest_pause_run) pauses *= 2;
    std::uint32_t expected = 0;
    if (mutex->word.load(std::memory_order_relaxed) == 0 &&
        mutex->word.compare_exchange_strong(expected, mark, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The slow path of taking the word: spin, then mark the word and sleep, and
// after each wake-up take it marked, since others may still sleep. The whole
// of it is a stop point: the waiter owns nothing until the word names it.
// Kept out of line, so that the fast path around it needs no frame.
__attribute__((noinline)) bool take_contended(SystemMutex* mutex, std::uint32_t self) {
  StopPoint stop_point;
  if (spin(mutex, self)) return true;
  for (;;) {
    std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (mutex->word.compare_exchange_weak(seen, self | sleepers_flag, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if ((seen & sleepers_flag) == 0) {
      if (!mutex->word.compare_exchange_weak(seen, seen | sleepers_flag, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
        continue;
      }
      seen |= sleepers_flag;
    }
    // From the first sleep on, the waiter may take a release's wake-up;
    // stopped before it has the word, it passes the wake-up on.
    stop_point.sleep_on(&mutex->word);
    const long slept = futex(&mutex->word, FUTEX_WAIT, seen, nullptr, 0);
    // Woken, the word changed before the sleep began, or a signal came.
    if (slept != 0 && errno != EAGAIN && errno != EINTR) return false;
    if (void (*const woken)() = testing::after_wake_up.load(std::memory_order_relaxed)) woken();
  }
}

// Frees a word that says sleepers may wait and wakes one of them, in one
// system call, so that nothing falls between the two and leaves sleepers
// asleep on a free word. The kernel's exchange on the word orders it after
// everything the holder wrote, which the compiler cannot move past the
// opaque call.
//
// The combined call wakes a second waiter when its comparison of the word's
// old value holds (even when asked to wake none more), so the comparison is
// one that a word with the sleepers flag, negative as a signed value, never
// passes.
__attribute__((noinline)) bool give_back_contended(SystemMutex* mutex) {
  constexpr std::uint32_t set_free = FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GT, 2047);
  if (futex(&mutex->word, FUTEX_WAKE_OP, 1, nullptr, set_free) >= 0) return true;
  // A kernel without the combined call: the same in two steps.
  mutex->word.store(0, std::memory_order_release);
  return futex(&mutex->word, FUTEX_WAKE, 1, nullptr, 0) >= 0;
}

#if defined(RYSYSTEM_TSAN)
// ThreadSanitizer cannot see a futex as a lock: tell it. Inside these
// annotations it ignores the word's atomics and takes lock and unlock as the
// synchronisation.
void annotate_create(SystemMutex* m) { __tsan_mutex_create(m, __tsan_mutex_write_reentrant); }
void annotate_destroy(SystemMutex* m) { __tsan_mutex_destroy(m, 0); }
void annotate_pre_lock(SystemMutex* m) { __tsan_mutex_pre_lock(m, 0); }
void annotate_post_lock(SystemMutex* m, bool locked) {
  __tsan_mutex_post_lock(m, locked ? 0 : __tsan_mutex_try_lock_failed, 0);
}
void annotate_pre_unlock(SystemMutex* m) { (void)__tsan_mutex_pre_unlock(m, 0); }
void annotate_post_unlock(SystemMutex* m) { __tsan_mutex_post_unlock(m, 0); }
#else
void annotate_create(SystemMutex*) {}
void annotate_destroy(SystemMutex*) {}
void annotate_pre_lock(SystemMutex*) {}
void annotate_post_lock(SystemMutex*, bool) {}
void annotate_pre_unlock(SystemMutex*) {}
void annotate_post_unlock(SystemMutex*) {}
#endif

// Both fail only on a lock that is not initialised or is already ours, which
// a statically initialised lock taken by nothing else cannot be.
void lock_registry() { (void)pthread_mutex_lock(&registry_lock); }
void unlock_registry() { (void)pthread_mutex_unlock(&registry_lock); }

}  // namespace

void release_mutexes_of(pid_t owner) {
  lock_registry();
  for (SystemMutex* mutex = registry; mutex != nullptr; mutex = mutex->next) {
    if (owner_of(mutex->word.load(std::memory_order_relaxed)) != as_word(owner)) continue;
    mutex->depth = 0;
    if ((mutex->word.exchange(0, std::memory_order_release) & sleepers_flag) != 0) {
      wake_one(&mutex->word);
    }
  }
  unlock_registry();
}

// A stopped sleeper's own wake-up, passed on to another sleeper: a spare one
// costs a sleeper one more look, and should the mutex be gone by now, a
// private futex wake-up on its address reads no memory.
void pass_on_wake_up(std::atomic<std::uint32_t>* word) { wake_one(word); }

bool close_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  lock_registry();
  (mutex->previous != nullptr ? mutex->previous->next : registry) = mutex->next;
  if (mutex->next != nullptr) mutex->next->previous = mutex->previous;
  unlock_registry();
  annotate_destroy(mutex);
  delete mutex;
  return true;
}

}  // namespace linux_backend

using linux_backend::SystemMutex;

Handle create_mutex() {
  StopHold hold;
  auto* mutex = new (std::nothrow) SystemMutex;
  if (mutex == nullptr) return nullptr;
  annotate_create(mutex);
  linux_backend::lock_registry();
  mutex->next = linux_backend::registry;
  if (mutex->next != nullptr) mutex->next->previous = mutex;
  linux_backend::registry = mutex;
  linux_backend::unlock_registry();
  return mutex;
}

// Neither call holds stops: a stop at any instruction of either leaves the
// word naming the stopped thread or not, and a stopped owner's mutexes are
// given up on its way out.
bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  const std::uint32_t self = linux_backend::as_word(linux_backend::thread_id());
  linux_backend::annotate_pre_lock(mutex);
  std::uint32_t seen = 0;
  bool taken = true;
  if (mutex->word.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
  } else if (linux_backend::owner_of(seen) == self) {
    taken = mutex->depth != UINT32_MAX;
    if (taken) ++mutex->depth;
  } else {
    taken = linux_backend::take_contended(mutex, self);
  }
  linux_backend::annotate_post_lock(mutex, taken);
  return taken;
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  const std::uint32_t self = linux_backend::as_word(linux_backend::thread_id());
  if (linux_backend::owner_of(mutex->word.load(std::memory_order_relaxed)) != self) return false;
  linux_backend::annotate_pre_unlock(mutex);
  bool released = true;
  if (mutex->depth != 0) {
    --mutex->depth;
  } else {
    std::uint32_t expected = self;
    released = mutex->word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                                   std::memory_order_relaxed) ||
               linux_backend::give_back_contended(mutex);
  }
  linux_backend::annotate_post_unlock(mutex);
  return released;
}

}  // namespace rysystem
