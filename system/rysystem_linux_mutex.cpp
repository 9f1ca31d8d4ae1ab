// Linux backend of the system layer: the mutex, on a futex word. See
// rysystem.h for the contract.
//
// The word holds its owner's id, 0 when free, with a flag bit that says
// sleepers may be waiting. Ownership is taken and given back by one atomic
// instruction on the word. A recursion depth beside the word is the owner's
// alone.
//
// An owner's id is not its kernel thread id but a number the layer gives each
// thread when it first locks, and never gives again (until 2^31 threads have
// locked): a kernel id is handed out again once its thread is gone, even to
// a thread of a forked child, and would then inherit what the old thread
// owned. A forked child's thread keeps its id, and with it what it owned.
//
// Taking a free mutex and releasing one nobody sleeps on are one atomic
// instruction each, with no system call. A thread that finds the mutex held
// spins for a bounded time, since the holder usually lets go sooner than a
// sleep and a wake-up take, and only then sleeps on the word; a release wakes
// one sleeper, and only when the flag says someone may sleep.
//
// An owner that ends. Each thread keeps the mutexes it owns on a list of its
// own, linked through the mutexes (as robust mutexes are), so that however it
// ends (its routine returns, pthread_exit, a stop) it gives them up on its way
// out: the next thread to lock each one owns it, with the depth reset. A
// thread's end costs what it owns, whatever the number of mutexes in the
// program, and no lock is shared between mutexes.
//
// The list and the word change in two steps: a mutex is listed right after
// it is taken and unlisted right before it is given back. While a thread is
// between the two it is busy, and a stop that lands then is declined, to be
// tried again a moment later (the stop's signal handler reads the flag). A
// waiter stopped in its wait may have taken the mutex just before: the mutex
// it was acquiring is given up on its way out too, and since it may have
// taken a release's only wake-up with it, it wakes another sleeper.
#include <linux/futex.h>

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
constexpr int most_spin_looks = 20;

}  // namespace

// On a cache line of its own: waiters poll the word, and nothing else should
// share the line they pull back and forth.
struct alignas(64) SystemMutex : Object {
  SystemMutex() : Object(Kind::mutex) {}
  std::atomic<std::uint32_t> word{0};
  std::uint32_t depth = 0;  // levels beyond the first; the owner's alone
  std::atomic<std::uint8_t> spin_looks{12};  // the waiters' bound (below), in looks
  // The owner's list of what it owns; the owner's alone.
  SystemMutex* owned_previous = nullptr;
  SystemMutex* owned_next = nullptr;
};

__thread Owner owner_self __attribute__((tls_model("initial-exec"))) = {};

namespace testing {
std::atomic<void (*)()> after_wake_up{nullptr};
std::atomic<bool> endless_spin{false};
}  // namespace testing

namespace {

// The next owner id to give; 0 is no owner, and the top bit is the flag.
std::atomic<std::uint32_t> next_owner_id{1};

std::uint32_t owner_of(std::uint32_t word) { return word & owner_bits; }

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
// At most 20 looks, about 7,700 pause instructions (from tens to a few
// hundred microseconds, depending on the processor): a sleeper costs every
// release a system call, and a waiter that spins that long rarely has to
// sleep while the mutex changes hands quickly.
//
// How many looks a waiter takes adapts to the mutex. A waiter that had to
// sleep, and whose first sleep lasted over a millisecond (the holder kept it
// that long), halves the mutex's bound, down to a few looks
// (about 120 pauses): waiters for a mutex held for long sleep almost at once
// and burn little. One woken sooner than that, or a spin that took the mutex
// near the bound, raises it again. Only the first sleep counts: a waiter
// that loses the race for the word after a wake-up says nothing of how long
// the mutex is held. The bound is a hint, read and written without order by
// every waiter.
constexpr int fewest_spin_looks = 4;
constexpr int first_pause_run = 8;
constexpr int longest_pause_run = 512;

bool spin(SystemMutex* mutex, std::uint32_t mark) {
  int pauses = first_pause_run;
  const bool endless = testing::endless_spin.load(std::memory_order_relaxed);
  const int bound = mutex->spin_looks.load(std::memory_order_relaxed);
  for (int look = 0; endless || look < bound; ++look) {
    for (int pause = 0; pause < pauses; ++pause) cpu_relax();
    if (pauses < longest_pause_run) pauses *= 2;
    std::uint32_t expected = 0;
    if (mutex->word.load(std::memory_order_relaxed) == 0 &&
        mutex->word.compare_exchange_strong(expected, mark, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      const int wanted = look + 3 < most_spin_looks ? look + 3 : most_spin_looks;
      if (wanted > bound) mutex->spin_looks.store(static_cast<std::uint8_t>(wanted), std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// After a first sleep of `slept` nanoseconds: over a millisecond, several
// times what a whole spin takes, the mutex is held for long; shorter, the
// spin was just too short.
void adapt_after_sleep(SystemMutex* mutex, long long slept) {
  constexpr long long long_sleep = 1000000;
  const int bound = mutex->spin_looks.load(std::memory_order_relaxed);
  int next = bound;
  if (slept > long_sleep) {
    next = bound / 2 > fewest_spin_looks ? bound / 2 : fewest_spin_looks;
  } else {
    next = bound + 4 < most_spin_looks ? bound + 4 : most_spin_looks;
  }
  if (next != bound) mutex->spin_looks.store(static_cast<std::uint8_t>(next), std::memory_order_relaxed);
}

// The calling thread's busy flag, which a stop's signal handler on the same
// thread reads; the fences keep the compiler from moving the list's and the
// word's changes out from between the two stores.
void set_busy(Owner& me, bool busy) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  me.busy = busy;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Puts a mutex just taken at the head of its owner's list, and takes one off
// the list just before it is given back. A walk from the head is sound at
// every step of either: the head moves last when a mutex is listed and first
// when the first one is unlisted. The head's link back is not kept (nothing
// reads it), nor are an unlisted mutex's links cleared: the next listing
// writes them.
void list(Owner& me, SystemMutex* mutex) {
  SystemMutex* const first = me.first_owned;
  mutex->owned_next = first;
  if (first != nullptr) first->owned_previous = mutex;
  me.first_owned = mutex;
}

void unlist(Owner& me, SystemMutex* mutex) {
  SystemMutex* const next = mutex->owned_next;
  if (me.first_owned == mutex) {
    me.first_owned = next;
  } else {
    mutex->owned_previous->owned_next = next;
    if (next != nullptr) next->owned_previous = mutex->owned_previous;
  }
}

// Spins, then marks the word and sleeps, and after each wake-up takes it
// marked, since others may still sleep. True once the word names `self`.
bool await_word(SystemMutex* mutex, std::uint32_t self, StopPoint& stop_point) {
  if (spin(mutex, self)) return true;
  bool first_sleep = true;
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
    const long long sleep_began = first_sleep ? monotonic_nanoseconds() : 0;
    const long slept = futex(&mutex->word, FUTEX_WAIT, seen, nullptr, 0);
    // Woken, the word changed before the sleep began, or a signal came.
    if (slept != 0 && errno != EAGAIN && errno != EINTR) return false;
    if (first_sleep && slept == 0) {
      adapt_after_sleep(mutex, monotonic_nanoseconds() - sleep_began);
      first_sleep = false;
    }
    if (void (*const woken)() = testing::after_wake_up.load(std::memory_order_relaxed)) woken();
  }
}

// The slow path of taking the word, entered busy. The wait is a stop point:
// the waiter owns nothing until the word names it, and a stop that lands
// after that but before the stop point ends finds the mutex as the one being
// acquired and gives it up. Kept out of line, so that the fast path around it
// needs no frame.
__attribute__((noinline)) bool take_contended(Owner& me, SystemMutex* mutex, std::uint32_t self) {
  me.acquiring = mutex;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool taken = false;
  {
    StopPoint stop_point;
    taken = await_word(mutex, self, stop_point);
  }
  if (taken) list(me, mutex);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  me.acquiring = nullptr;
  return taken;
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
bool give_back_contended(SystemMutex* mutex) {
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
// An owner that ends gives up every level at once.
void annotate_abandon(SystemMutex* m) {
  (void)__tsan_mutex_pre_unlock(m, __tsan_mutex_recursive_unlock);
  __tsan_mutex_post_unlock(m, __tsan_mutex_recursive_unlock);
}
#else
void annotate_create(SystemMutex*) {}
void annotate_destroy(SystemMutex*) {}
void annotate_pre_lock(SystemMutex*) {}
void annotate_post_lock(SystemMutex*, bool) {}
void annotate_pre_unlock(SystemMutex*) {}
void annotate_post_unlock(SystemMutex*) {}
void annotate_abandon(SystemMutex*) {}
#endif

// Gives up a mutex its owner no longer can: the next waiter, or the next
// thread to lock, owns it.
void give_up(SystemMutex* mutex) {
  mutex->depth = 0;
  if ((mutex->word.exchange(0, std::memory_order_release) & sleepers_flag) != 0) {
    wake_one(&mutex->word);
  }
}

// A thread's first lock: an id of its own, and a watch on its end, so that
// what it owns then is given up.
__attribute__((noinline)) std::uint32_t register_owner(Owner& me) {
  std::uint32_t id = 0;
  while (id == 0) id = next_owner_id.fetch_add(1, std::memory_order_relaxed) & owner_bits;
  (void)watch_thread_end();  // without it, the thread's end gives up nothing
  me.id = id;
  return id;
}

// A thread's first lock registers it, then locks.
__attribute__((noinline)) bool first_lock(Handle handle) {
  (void)register_owner(owner_self);
  return wait_for_mutex(handle);
}

// The rest of a lock whose first exchange found the mutex held, entered
// busy: a lock of a mutex the thread owns already, or a wait. Leaves the
// thread not busy.
__attribute__((noinline)) bool lock_held(Owner& me, SystemMutex* mutex, std::uint32_t self,
                                         std::uint32_t seen) {
  bool taken = true;
  if (owner_of(seen) == self) {
    taken = mutex->depth != UINT32_MAX;
    if (taken) ++mutex->depth;
  } else {
    taken = take_contended(me, mutex, self);
  }
  set_busy(me, false);
  annotate_post_lock(mutex, taken);
  return taken;
}

// The rest of a release that found sleepers flagged, entered busy and
// unlisted. Leaves the thread not busy.
__attribute__((noinline)) bool release_contended(Owner& me, SystemMutex* mutex) {
  const bool released = give_back_contended(mutex);
  set_busy(me, false);
  annotate_post_unlock(mutex);
  return released;
}

}  // namespace

void release_owned_mutexes() {
  Owner& me = owner_self;
  const std::uint32_t self = me.id;
  if (self == 0) return;
  SystemMutex* const acquiring = me.acquiring;
  me.acquiring = nullptr;
  if (acquiring != nullptr && owner_of(acquiring->word.load(std::memory_order_relaxed)) == self) {
    give_up(acquiring);
  }
  SystemMutex* mutex = me.first_owned;
  me.first_owned = nullptr;
  while (mutex != nullptr) {
    SystemMutex* const next = mutex->owned_next;
    annotate_abandon(mutex);
    give_up(mutex);
    mutex = next;
  }
  me.busy = false;
  // Should the thread lock again on its way out, it registers anew.
  me.id = 0;
}

// A stopped sleeper's own wake-up, passed on to another sleeper: a spare one
// costs a sleeper one more look, and should the mutex be gone by now, a
// private futex wake-up on its address reads no memory.
void pass_on_wake_up(std::atomic<std::uint32_t>* word) { wake_one(word); }

// Destroying a mutex that the calling thread still owns takes it off the
// thread's list, which must never name a mutex that is gone.
bool close_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = owner_self;
  if (me.id != 0 && owner_of(mutex->word.load(std::memory_order_relaxed)) == me.id) {
    set_busy(me, true);
    unlist(me, mutex);
    mutex->word.store(0, std::memory_order_relaxed);
    set_busy(me, false);
  }
  annotate_destroy(mutex);
  delete mutex;
  return true;
}

}  // namespace linux_backend

using linux_backend::Owner;
using linux_backend::SystemMutex;

Handle create_mutex() {
  auto* mutex = new (std::nothrow) SystemMutex;
  if (mutex == nullptr) return nullptr;
  linux_backend::annotate_create(mutex);
  return mutex;
}

// Neither call holds stops: a stop that lands while the calling thread is
// busy (between the word and its list) is declined and tried again, one in
// the wait is taken at once, and one anywhere else leaves the word and the
// list agreeing on whether the thread owns the mutex. The fast paths take a
// free mutex and give back one nobody waits for; everything else is out of
// line, so that they need no frame.
bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = linux_backend::owner_self;
  const std::uint32_t self = me.id;
  if (__builtin_expect(self == 0, 0)) return linux_backend::first_lock(handle);
  linux_backend::annotate_pre_lock(mutex);
  linux_backend::set_busy(me, true);
  std::uint32_t seen = 0;
  if (__builtin_expect(mutex->word.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                                           std::memory_order_relaxed),
                       1)) {
    linux_backend::list(me, mutex);
    linux_backend::set_busy(me, false);
    linux_backend::annotate_post_lock(mutex, true);
    return true;
  }
  return linux_backend::lock_held(me, mutex, self, seen);
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = linux_backend::owner_self;
  const std::uint32_t self = me.id;
  if (self == 0 || linux_backend::owner_of(mutex->word.load(std::memory_order_relaxed)) != self) {
    return false;
  }
  linux_backend::annotate_pre_unlock(mutex);
  if (mutex->depth != 0) {
    --mutex->depth;
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  linux_backend::set_busy(me, true);
  linux_backend::unlist(me, mutex);
  std::uint32_t expected = self;
  if (__builtin_expect(mutex->word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                                           std::memory_order_relaxed),
                       1)) {
    linux_backend::set_busy(me, false);
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  return linux_backend::release_contended(me, mutex);
}

}  // namespace rysystem
