// Linux backend of the system layer: the mutex, on a futex word. See
// rysystem.h for the contract.
//
// The word holds its owner's id, 0 when free. Ownership is taken and given
// back by one atomic instruction on the word. Beside it, on the same cache
// line, a second word counts the waiters that sleep or are about to, and
// carries the waking flag (below). A recursion depth beside the words is the
// owner's alone.
//
// An owner's id is not its kernel thread id but a number the layer gives each
// thread when it first locks, and never gives again (until 2^31 threads have
// locked): a kernel id is handed out again once its thread is gone, even to
// a thread of a forked child, and would then inherit what the old thread
// owned. A forked child's thread keeps its id, and with it what it owned.
//
// Taking a free mutex is one atomic instruction, and releasing one that no
// sleeper waits for, or whose waking flag is up, is one atomic instruction
// and a read of the line it already holds: no system call. A thread that
// finds the mutex held spins for a bounded time, since the holder usually
// lets go sooner than a sleep and a wake-up take, and only then sleeps on the
// word. A release wakes one sleeper, and only when sleepers are counted and
// no waiter is awake on its way to the word: the waking flag says one is (a
// spinner, or the sleeper a release woke), and that one takes the word, or
// lowers the flag as it goes back to sleep. A free mutex goes to whoever
// takes it first: a thread that releases and locks again at once keeps it,
// which keeps its cache line where it is; waiters get it when they catch it
// free, and a sleeper is woken now and then to try.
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
// waiter is busy too, but its spin and its sleep are stop points, where a
// stop acts at once. Its count among the sleepers changes outside them, and
// the thread notes it, so that a stop knows it exactly. A waiter stopped in
// its wait may have taken the mutex just before: the mutex it was acquiring
// is given up on its way out too, and its count and any waking flag it may
// stand for are taken back; since it may have taken a release's only wake-up
// with it, it wakes another sleeper.
#include <linux/futex.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "rysystem.h"
#include "linux/backend.h"

#if defined(RYSYSTEM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace rysystem {
namespace linux_backend {
namespace {

constexpr std::uint32_t owner_bits = 0x7fffffffu;
// The waiters word: the sleepers' count, and the waking flag on top.
constexpr std::uint32_t waking_flag = 0x80000000u;
constexpr std::uint32_t sleeper_bits = ~waking_flag;
constexpr int most_spin_looks = 16;

}  // namespace

// On a cache line of its own: waiters poll the word, and nothing else should
// share the line they pull back and forth.
struct alignas(64) SystemMutex : Object {
  SystemMutex() : Object(Kind::mutex) {}
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> waiters{0};
  std::uint32_t depth = 0;  // levels beyond the first; the owner's alone
  std::atomic<std::uint8_t> spin_looks{2};  // the waiters' bound (below), in looks
  std::atomic<std::uint32_t> queue_moved_at{0};  // the sleepers' turn (below)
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

// The next owner id to give; 0 is no owner, and the top bit is never used.
std::atomic<std::uint32_t> next_owner_id{1};

// Whether a release that saw `waiters` must wake a sleeper: some are
// counted, and the waking flag is down.
bool wants_wake_up(std::uint32_t waiters) { return waiters - 1 < waking_flag - 1; }

// Asks for the mutex's cache line for writing before a lock reads its kind
// and word: a line that another processor wrote comes over once, ready for
// the exchange, rather than once to be read and again to be written. A
// prefetch never faults, whatever the handle. (A release finds the line
// its own, as a rule.)
// (prefetchw, which processors without it run as a no-op.)
void prefetch_for_writing(Handle handle) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__("prefetchw %0" : : "m"(*static_cast<const char*>(handle)));
#else
  __builtin_prefetch(handle, 1, 3);
#endif
}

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

// The waiter's notes for a stop, which its tidying reads on the same thread;
// the fences keep the compiler from moving the mutex's changes across them.
void note(bool& field, bool value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  field = value;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The spin before a sleep: looks at the word with exponentially growing
// pauses between them, from 128 pause instructions up to 1,024, taking it as
// soon as it is seen free. Looks are few and plain reads, because each one
// pulls the word's cache line away from the holder, which then waits to get
// it back, and because a waiter that catches the word free takes the mutex
// over from a holder that would have gone on with it, its cache lines warm:
// the fewer such hand-overs, the more the mutex does in a second. A waiter
// back from a sleep looks at once, since a release woke it. At most 16
// looks, about 14,000 pauses (from a few hundred microseconds down,
// depending on the processor): a sleeper costs a release a system call, and
// a waiter that spins that long rarely has to sleep while the mutex changes
// hands quickly.
//
// A spinning waiter raises the waking flag, unless another has: releases
// then leave the sleepers be, for this waiter to take the word, and a waiter
// that comes while the flag is up queues instead of spinning beside it
// (below). It lowers the flag as it takes the word, or as it goes to sleep.
//
// How many looks a waiter takes adapts to the mutex, from 2 to begin with.
// A waiter that had to sleep, and whose first sleep lasted over a
// millisecond (the holder kept it that long), halves the mutex's bound, down
// to one look (128 pauses): waiters for a mutex held for long sleep
// almost at once and burn little. One woken sooner than that, or a spin
// that took the mutex near the bound, raises it again. Only the first sleep
// counts: a waiter that loses the race for the word after a wake-up says
// nothing of how long the mutex is held. The bound is a hint, read and
// written without order by every waiter.
constexpr int fewest_spin_looks = 1;
constexpr int first_pause_run = 128;
constexpr int longest_pause_run = 1024;

// Raises the waking flag unless another waiter has: true when this waiter
// now stands for it.
bool raise_waking(Owner& me, SystemMutex* mutex) {
  std::uint32_t waiters = mutex->waiters.load(std::memory_order_relaxed);
  if ((waiters & waking_flag) != 0) return false;
  // Noted before the flag goes up, so that a stop in between finds it.
  const bool was_waking = me.waking;
  note(me.waking, true);
  if (mutex->waiters.compare_exchange_strong(waiters, waiters | waking_flag, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
    return true;
  }
  note(me.waking, was_waking);
  return false;
}

bool spin(Owner& me, SystemMutex* mutex, std::uint32_t self, bool woken) {
  int pauses = woken ? 0 : first_pause_run;
  const bool endless = testing::endless_spin.load(std::memory_order_relaxed);
  const int bound = mutex->spin_looks.load(std::memory_order_relaxed);
  for (int look = 0; endless || look < bound; ++look) {
    for (int pause = 0; pause < pauses; ++pause) cpu_relax();
    pauses = pauses == 0 ? first_pause_run : pauses < longest_pause_run ? pauses * 2 : pauses;
    std::uint32_t expected = 0;
    if (mutex->word.load(std::memory_order_relaxed) == 0 &&
        mutex->word.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      // A woken waiter's look says nothing of how long the mutex is held.
      const int wanted = look + 3 < most_spin_looks ? look + 3 : most_spin_looks;
      if (!woken && wanted > bound) {
        mutex->spin_looks.store(static_cast<std::uint8_t>(wanted), std::memory_order_relaxed);
      }
      return true;
    }
    (void)raise_waking(me, mutex);
  }
  return false;
}

// The sleepers' turn. A thread that finds the mutex held, with sleepers
// counted, spins and may take the mutex before them, which keeps the mutex
// with the threads already running, and spares releases their wake-ups;
// but once the sleepers have waited over half a millisecond since a
// sleeper was last woken (or the first one went to sleep), it queues behind
// them instead, and the release that finds no waiter awake wakes the
// longest asleep. The time is in microseconds, kept to 32 bits: what
// matters is the difference, taken modulo 2^32.
constexpr std::uint32_t overdue_microseconds = 500;

std::uint32_t now_microseconds() {
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(monotonic_nanoseconds()) / 1000u);
}

void note_queue_moved(SystemMutex* mutex) {
  mutex->queue_moved_at.store(now_microseconds(), std::memory_order_relaxed);
}

bool sleepers_overdue(SystemMutex* mutex) {
  return now_microseconds() - mutex->queue_moved_at.load(std::memory_order_relaxed) > overdue_microseconds;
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

// Lowers the waking flag, for a waiter that may stand for it and now has the
// word, goes to sleep, or is stopped.
void lower_waking(Owner& me, SystemMutex* mutex) {
  (void)mutex->waiters.fetch_and(sleeper_bits, std::memory_order_relaxed);
  note(me.waking, false);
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

// One sleep of a waiter, entered busy and counted among the sleepers: sleeps
// while the word is held as it was seen, a stop point. Whatever ends the
// sleep, the waiter may be the one a release woke and raised the waking flag
// for: it takes the flag over, noted before the sleep begins.
enum class Sleep { refused, word_free, ended };

Sleep sleep_once(Owner& me, SystemMutex* mutex, bool& first_sleep) {
  note(me.waking, true);
  StopPoint stop_point;
  // The waiter may take a release's wake-up; stopped before it has the
  // word, it passes the wake-up on.
  stop_point.sleep_on(&mutex->word);
  // Read after the count went up: a release that frees the word after this
  // read sees the count, and wakes a sleeper or finds the flag up.
  const std::uint32_t seen = mutex->word.load(std::memory_order_seq_cst);
  if (seen == 0) return Sleep::word_free;
  const long long sleep_began = first_sleep ? monotonic_nanoseconds() : 0;
  const long slept = futex(&mutex->word, FUTEX_WAIT, seen, nullptr, 0);
  // Woken, the word changed before the sleep began, or a signal came.
  if (slept != 0 && errno != EAGAIN && errno != EINTR) return Sleep::refused;
  if (first_sleep && slept == 0) {
    adapt_after_sleep(mutex, monotonic_nanoseconds() - sleep_began);
    first_sleep = false;
  }
  if (void (*const woken)() = testing::after_wake_up.load(std::memory_order_relaxed)) woken();
  return Sleep::ended;
}

// Whether a waiter that finds the mutex held spins: when it can raise the
// waking flag, so that one waiter at a time spins (each look of another
// would pull the line from the holder, and hand the mutex over once more),
// and the sleepers are not overdue.
bool may_spin(Owner& me, SystemMutex* mutex) {
  return ((mutex->waiters.load(std::memory_order_relaxed) & sleeper_bits) == 0 ||
          !sleepers_overdue(mutex)) &&
         raise_waking(me, mutex);
}

// Spins, or queues, then counts itself among the sleepers, lowering the
// waking flag if it stands for it, and sleeps; after each wake-up spins
// again, since the release that woke it left the word free. A waiter that
// finds the word free as it is about to sleep takes it, or decides anew.
// True once the word names `self`. The counts change only outside the stop
// points, while a stop is declined, and are noted.
bool await_word(Owner& me, SystemMutex* mutex, std::uint32_t self) {
  bool first_sleep = true;
  bool spins = may_spin(me, mutex);
  bool woken = false;
  for (;;) {
    if (spins) {
      StopPoint stop_point;
      if (spin(me, mutex, self, woken)) return true;
    }
    const std::uint32_t kept = me.waking ? sleeper_bits : ~0u;
    std::uint32_t waiters = mutex->waiters.load(std::memory_order_relaxed);
    while (!mutex->waiters.compare_exchange_weak(waiters, (waiters & kept) + 1,
                                                 std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
    }
    if ((waiters & sleeper_bits) == 0) note_queue_moved(mutex);
    note(me.counted, true);
    const Sleep sleep = sleep_once(me, mutex, first_sleep);
    (void)mutex->waiters.fetch_sub(1, std::memory_order_relaxed);
    note(me.counted, false);
    if (sleep == Sleep::refused) return false;
    woken = sleep == Sleep::ended;
    if (!woken) {
      std::uint32_t expected = 0;
      if (mutex->word.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return true;
      }
    }
    spins = woken || may_spin(me, mutex);
  }
}

// The slow path of taking the word, entered busy. The wait is made of stop
// points: the waiter owns nothing until the word names it, and a stop that
// lands after that but before the stop point ends finds the mutex as the one
// being acquired and gives it up. Kept out of line, so that the fast path
// around it needs no frame.
__attribute__((noinline)) bool take_contended(Owner& me, SystemMutex* mutex, std::uint32_t self) {
  me.acquiring = mutex;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const bool taken = await_word(me, mutex, self);
  if (taken) list(me, mutex);
  if (me.waking) lower_waking(me, mutex);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  me.acquiring = nullptr;
  return taken;
}

// Wakes a sleeper for a word just freed, when the release saw sleepers
// counted and the waking flag down: raises the flag, for the sleeper to take
// over, unless another waiter raised it meanwhile. A wake-up that finds
// nobody asleep (those counted had not gone to sleep yet, and find the word
// changed) lowers it again: a sleeper later would otherwise sleep under a
// flag that nobody stands for.
bool wake_for_release(SystemMutex* mutex) {
  std::uint32_t waiters = mutex->waiters.load(std::memory_order_relaxed);
  do {
    if (!wants_wake_up(waiters)) return true;
  } while (!mutex->waiters.compare_exchange_weak(waiters, waiters | waking_flag,
                                                 std::memory_order_relaxed,
                                                 std::memory_order_relaxed));
  const long woken = futex(&mutex->word, FUTEX_WAKE, 1, nullptr, 0);
  if (woken <= 0) (void)mutex->waiters.fetch_and(sleeper_bits, std::memory_order_relaxed);
  if (woken > 0) note_queue_moved(mutex);
  return woken >= 0;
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
  mutex->word.store(0, std::memory_order_seq_cst);
  if (wants_wake_up(mutex->waiters.load(std::memory_order_seq_cst))) (void)wake_for_release(mutex);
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
  if (seen == self) {
    taken = mutex->depth != UINT32_MAX;
    if (taken) ++mutex->depth;
  } else {
    taken = take_contended(me, mutex, self);
  }
  set_busy(me, false);
  annotate_post_lock(mutex, taken);
  return taken;
}

// The rest of a release that found a sleeper to wake, entered busy with the
// word free and the mutex unlisted. Leaves the thread not busy.
__attribute__((noinline)) bool release_contended(Owner& me, SystemMutex* mutex) {
  const bool released = wake_for_release(mutex);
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
  if (acquiring != nullptr) {
    if (me.counted) (void)acquiring->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (acquiring->word.load(std::memory_order_relaxed) == self) give_up(acquiring);
    if (me.waking) {
      // Nobody may be left to release the word: a sleeper is woken to look.
      (void)acquiring->waiters.fetch_and(sleeper_bits, std::memory_order_seq_cst);
      if (acquiring->waiters.load(std::memory_order_relaxed) != 0) wake_one(&acquiring->word);
    }
  }
  me.counted = false;
  me.waking = false;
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
  if (me.id != 0 && mutex->word.load(std::memory_order_relaxed) == me.id) {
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
// free mutex and give back one nobody needs woken; everything else is out of
// line, so that they need no frame.
//
// The release's exchange and its read of the waiters are both sequentially
// consistent, as are a sleeper's count and its read of the word: either the
// release sees the sleeper counted, or the sleeper sees the word freed.
bool wait_for_mutex(Handle handle) {
  linux_backend::prefetch_for_writing(handle);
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
  if (self == 0 || mutex->word.load(std::memory_order_relaxed) != self) return false;
  linux_backend::annotate_pre_unlock(mutex);
  if (mutex->depth != 0) {
    --mutex->depth;
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  linux_backend::set_busy(me, true);
  linux_backend::unlist(me, mutex);
  mutex->word.exchange(0, std::memory_order_seq_cst);
  if (__builtin_expect(!linux_backend::wants_wake_up(mutex->waiters.load(std::memory_order_seq_cst)), 1)) {
    linux_backend::set_busy(me, false);
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  return linux_backend::release_contended(me, mutex);
}

}  // namespace rysystem
