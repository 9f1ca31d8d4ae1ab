// Linux backend of the system layer: the mutex, on a futex word. See
// rysystem.h for the contract.
//
// The word holds its owner's id, 0 when free, and two bits on top that the
// waiters keep:
//  - the designated waker (as abseil's kMuDesig, Go's mutexWoken): a waiter
//    is awake and on its way to the word (a spinner, or a sleeper that a
//    release woke), so a release wakes nobody;
//  - sleepers: waiters may be asleep on the word, so a release that finds no
//    designated waker wakes one and makes it the designated waker.
// Beside the word, on the same cache line, a count of the sleepers (those
// asleep or about to be), which only waiters touch, and a recursion depth,
// which is the owner's alone.
//
// Everything a release decides is in the one atomic instruction that frees
// the word: after it, the release touches nothing of the mutex but makes the
// futex wake-up call on the word's address, which reads no memory. So a
// mutex may be destroyed as soon as its last unlock has returned in the
// destroying thread, while the thread that gave it to that one is still in
// its own release (as a POSIX mutex may).
//
// An owner's id is not its kernel thread id but a number the layer gives each
// thread when it first locks, and never gives again (until 2^30 threads have
// locked): a kernel id is handed out again once its thread is gone, even to
// a thread of a forked child, and would then inherit what the old thread
// owned. A forked child's thread keeps its id, and with it what it owned;
// the waiting bookkeeping of the parent's waiters, who are not in the child,
// is forgotten there (see the fork generation below).
//
// Taking a free mutex is one atomic instruction (two when a waiter's bit is
// up), and releasing one that no sleeper waits for, or whose designated
// waker is up, is one atomic instruction: no system call. A thread that finds the mutex held spins for a
// bounded time (adaptive spinning, mutex_spin_policy.h), since the holder
// usually lets go sooner than a sleep and a wake-up take, and only then
// sleeps on the word. A free mutex goes to whoever takes it first: a thread
// that releases and locks again at once keeps it, which keeps its cache line
// where it is; waiters get it when they catch it free, and a sleeper is
// woken now and then to try (starvation mode gives the sleepers a turn).
//
// An owner that ends. Each thread keeps the mutexes it owns on a robust list
// of its own, linked through the mutexes (as glibc's robust mutexes are), so
// that however it ends (its routine returns, pthread_exit, a stop) it gives
// them up on its way out: the next thread to lock each one owns it, with the
// depth reset. A thread's end costs what it owns, whatever the number of
// mutexes in the program, and no lock is shared between mutexes.
//
// The list and the word change in two steps: a mutex is listed right after
// it is taken and unlisted right before it is given back. A stop that lands
// while a thread is between the two is declined, to be tried again a moment
// later, as C libraries decline a cancellation by the address it lands at:
// the lock and the release, and the functions they have inlined, are in a
// section of their own (RYSYSTEM_MUTEX_CODE), which the stop's signal
// handler compares the interrupted address with. The fast paths write
// nothing for it. A slow path, which calls out of that code (the futex, the
// clock), marks its thread busy for its whole length, from its first
// instruction on, and the handler declines a busy thread too. A waiter is
// busy, but its spin and its sleep are stop points, where a stop acts at
// once. Its count among the sleepers changes outside them, and the thread
// notes it, so that a stop knows it exactly. A waiter stopped in
// its wait may have taken the mutex just before: the mutex it was acquiring
// is given up on its way out too, its count is taken back, and if it may be
// the designated waker, the bit is lowered and the sleepers it stood for
// are handed on (a wake-up, or the sleepers bit for the owner's release).
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/mutex_spin_policy.h"

#if defined(RYSYSTEM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace rysystem {
namespace linux_backend {
namespace {

namespace policy = spin_policy;

constexpr std::uint32_t owner_bits = 0x3fffffffu;
constexpr std::uint32_t designated_waker = 0x40000000u;
constexpr std::uint32_t sleepers_bit = 0x80000000u;

// A mutex's fork generation while a thread of a forked child forgets the
// parent's waiters (below).
constexpr std::uint32_t forgetting = 0x80000000u;

// Whether the fast paths mark the thread busy besides being in the mutex's
// code: where their window may call out of that code, as under
// ThreadSanitizer (its atomics are calls into its runtime), under
// AddressSanitizer (its fake stack frames) and in a build that does not
// optimise (the atomics' checks of their memory orders are calls then).
#if defined(RYSYSTEM_TSAN) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool fast_paths_mark_busy = true;
#else
constexpr bool fast_paths_mark_busy = false;
#endif

}  // namespace

// The extents of the mutex's code, which the linker gives every section
// whose name is an identifier; hidden, so that each module that holds the
// layer has its own, and weak: a program that never locks may have no such
// code left (both are then null, and the extent empty).
extern "C" const char __start_rysystem_mutex_code[] __attribute__((weak, visibility("hidden")));
extern "C" const char __stop_rysystem_mutex_code[] __attribute__((weak, visibility("hidden")));

bool in_mutex_code(std::uintptr_t address) {
  return address >= reinterpret_cast<std::uintptr_t>(__start_rysystem_mutex_code) &&
         address < reinterpret_cast<std::uintptr_t>(__stop_rysystem_mutex_code);
}

// On a cache line of its own: waiters poll the word, and nothing else should
// share the line they pull back and forth.
struct alignas(64) SystemMutex : Object {
  SystemMutex();
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> sleepers{0};  // the waiters' alone
  std::uint32_t depth = 0;  // levels beyond the first; the owner's alone
  std::atomic<std::uint8_t> spin_looks{policy::first_bound};  // the waiters' bound
  std::atomic<std::uint32_t> queue_moved_at{0};  // for starvation mode
  // The fork generation whose waiters the bookkeeping counts (below).
  std::atomic<std::uint32_t> generation;
  // The owner's robust list of what it owns; the owner's alone.
  SystemMutex* owned_previous = nullptr;
  SystemMutex* owned_next = nullptr;
};

__thread Owner owner_self __attribute__((tls_model("initial-exec"))) = {};

namespace testing {
std::atomic<void (*)()> after_wake_up{nullptr};
std::atomic<bool> endless_spin{false};
// Called by a spinning waiter right after it took the word, still at its
// stop point (the layer's own tests declare it).
std::atomic<void (*)()> after_spin_took_word{nullptr};
}  // namespace testing

namespace {

// The next owner id to give; 0 is no owner, and the top bits are the
// waiters'.
std::atomic<std::uint32_t> next_owner_id{1};

// The fork generation. A forked child has only the thread that forked, but
// its mutexes carry the parent's waiting bookkeeping: sleepers counted and
// bits raised for threads the child does not have, a designated waker that
// will never come. The child's fork handler moves the generation on; the
// first thread of the child that takes a slow path of a mutex (every waiter
// and every release that finds a bit up does) forgets the parent's waiters
// on it first. The thread that forked was in no wait of its own. Mutexes are
// made in the current generation; it never has the top bit.
std::atomic<std::uint32_t> fork_generation{0};

extern "C" void forget_waiters_in_child() {
  fork_generation.store((fork_generation.load(std::memory_order_relaxed) + 1) & ~forgetting,
                        std::memory_order_release);
}

// Installed with the first owner: no mutex has waiters before a thread has
// locked one. Fails only when memory runs out; a child would then keep the
// parent's waiting bookkeeping.
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
extern "C" void install_fork_handler() { (void)pthread_atfork(nullptr, nullptr, &forget_waiters_in_child); }

// Brings the mutex's waiting bookkeeping to the current fork generation: in
// a forked child, the first thread here clears the parent's, while any other
// waits for it to be done.
void forget_parents_waiters(SystemMutex* mutex);

}  // namespace

SystemMutex::SystemMutex()
    : Object(Kind::mutex), generation(fork_generation.load(std::memory_order_acquire)) {}

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

__attribute__((noinline)) void clear_parents_waiters(SystemMutex* mutex, std::uint32_t now) {
  std::uint32_t seen = mutex->generation.load(std::memory_order_acquire);
  while (seen != now) {
    if ((seen & forgetting) == 0 &&
        mutex->generation.compare_exchange_weak(seen, now | forgetting, std::memory_order_acquire,
                                                std::memory_order_acquire)) {
      mutex->sleepers.store(0, std::memory_order_relaxed);
      (void)mutex->word.fetch_and(owner_bits, std::memory_order_relaxed);
      mutex->generation.store(now, std::memory_order_release);
      return;
    }
    cpu_relax();
    seen = mutex->generation.load(std::memory_order_acquire);
  }
}

void forget_parents_waiters(SystemMutex* mutex) {
  const std::uint32_t now = fork_generation.load(std::memory_order_acquire);
  if (__builtin_expect(mutex->generation.load(std::memory_order_acquire) != now, 0)) {
    clear_parents_waiters(mutex, now);
  }
}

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

void wake_one(std::atomic<std::uint32_t>* word) { (void)futex(word, FUTEX_WAKE, 1, nullptr, 0); }

// The waiter's notes for a stop, which its tidying reads on the same thread;
// the fences keep the compiler from moving the mutex's changes across them.
void note(bool& field, bool value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  field = value;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Frees the word of a mutex its owner gives back (a release, or an owner
// that ends), in one atomic instruction that also says whether to wake a
// sleeper: when the sleepers bit is up and no designated waker is, the
// instruction lowers the one and raises the other, for the sleeper it then
// wakes. After it, nothing of the mutex is touched: the wake-up is on the
// word's address.
void free_word(SystemMutex* mutex, std::uint32_t seen) {
  bool wakes = false;
  do {
    wakes = (seen & sleepers_bit) != 0 && (seen & designated_waker) == 0;
  } while (!mutex->word.compare_exchange_weak(seen, wakes ? designated_waker : seen & ~owner_bits,
                                              std::memory_order_release, std::memory_order_relaxed));
  if (wakes) wake_one(&mutex->word);
}

// Takes the word, seen free as `seen`; the bits stay as they are, but for a
// waiter that may be the designated waker: it lowers that bit as it takes
// the word, and raises the sleepers bit for the sleepers it stood for, so
// that its own release wakes one.
bool take_free(Owner& me, SystemMutex* mutex, std::uint32_t self, std::uint32_t seen) {
  std::uint32_t taken = self | (seen & ~owner_bits);
  if (me.waking) {
    taken &= ~designated_waker;
    if (mutex->sleepers.load(std::memory_order_relaxed) != 0) taken |= sleepers_bit;
  }
  if (!mutex->word.compare_exchange_strong(seen, taken, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    return false;
  }
  note(me.waking, false);
  return true;
}

RYSYSTEM_MUTEX_SECTION bool is_free(std::uint32_t word) { return (word & owner_bits) == 0; }

// Raises the designated waker unless another waiter stands for it: true when
// this waiter now does.
bool raise_waking(Owner& me, SystemMutex* mutex) {
  std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
  if ((seen & designated_waker) != 0) return false;
  // Noted before the bit goes up, so that a stop in between finds it.
  const bool was_waking = me.waking;
  note(me.waking, true);
  if (mutex->word.compare_exchange_strong(seen, seen | designated_waker, std::memory_order_relaxed,
                                          std::memory_order_relaxed)) {
    return true;
  }
  note(me.waking, was_waking);
  return false;
}

// Lowers the designated waker, for a waiter that may stand for it and
// neither takes the word nor goes to sleep (a sleep refused, a stop): the
// sleepers it stood for are handed on, to the owner's release by the
// sleepers bit, or, with the word free, to a sleeper woken to look.
void lower_waking(Owner& me, SystemMutex* mutex) {
  const bool sleepers = mutex->sleepers.load(std::memory_order_relaxed) != 0;
  std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
  std::uint32_t lowered = 0;
  do {
    lowered = seen & ~designated_waker;
    if (sleepers && !is_free(seen)) lowered |= sleepers_bit;
  } while (!mutex->word.compare_exchange_weak(seen, lowered, std::memory_order_relaxed,
                                              std::memory_order_relaxed));
  note(me.waking, false);
  if (sleepers && is_free(lowered)) wake_one(&mutex->word);
}

// The spin before a sleep: looks at the word with exponentially growing
// pauses between them, taking it as soon as it is seen free. Looks are few
// and plain reads, because each one pulls the word's cache line away from
// the holder, which then waits to get it back, and because a waiter that
// catches the word free takes the mutex over from a holder that would have
// gone on with it, its cache lines warm: the fewer such hand-overs, the more
// the mutex does in a second. At most 16 looks, about 14,000 pauses (from a
// few hundred microseconds down, depending on the processor): a sleeper
// costs a release a system call, and a waiter that spins that long rarely
// has to sleep while the mutex changes hands quickly.
//
// A spinning waiter raises the designated waker, unless another has:
// releases then leave the sleepers be, for this waiter to take the word, and
// a waiter that comes while the bit is up queues instead of spinning beside
// it. It lowers the bit as it takes the word, or as it goes to sleep.
bool spin(Owner& me, SystemMutex* mutex, std::uint32_t self, bool woken) {
  int pauses = woken ? 0 : policy::first_pause_run;
  const bool endless = testing::endless_spin.load(std::memory_order_relaxed);
  const int bound = mutex->spin_looks.load(std::memory_order_relaxed);
  for (int look = 0; endless || look < bound; ++look) {
    for (int pause = 0; pause < pauses; ++pause) cpu_relax();
    pauses = policy::next_pause_run(pauses);
    const std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
    if (is_free(seen) && take_free(me, mutex, self, seen)) {
      if (void (*const took)() = testing::after_spin_took_word.load(std::memory_order_relaxed)) took();
      const int next = policy::bound_after_win(bound, look);
      if (!woken && next != bound) {
        mutex->spin_looks.store(static_cast<std::uint8_t>(next), std::memory_order_relaxed);
      }
      return true;
    }
    (void)raise_waking(me, mutex);
  }
  return false;
}

std::uint32_t now_microseconds() {
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(monotonic_nanoseconds()) / 1000u);
}

void note_queue_moved(SystemMutex* mutex) {
  mutex->queue_moved_at.store(now_microseconds(), std::memory_order_relaxed);
}

// The calling thread's busy flag, which a stop's signal handler on the same
// thread reads; the fences keep the compiler from moving the list's and the
// word's changes out from between the two stores.
RYSYSTEM_MUTEX_SECTION void set_busy(Owner& me, bool busy) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  me.busy = busy;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Puts a mutex just taken at the head of its owner's robust list, and takes
// one off the list just before it is given back. A walk from the head is
// sound at every step of either: the head moves last when a mutex is listed
// and first when the first one is unlisted. The head's link back is not kept
// (nothing reads it), nor are an unlisted mutex's links cleared: the next
// listing writes them.
RYSYSTEM_MUTEX_SECTION void list(Owner& me, SystemMutex* mutex) {
  SystemMutex* const first = me.first_owned;
  mutex->owned_next = first;
  if (first != nullptr) first->owned_previous = mutex;
  me.first_owned = mutex;
}

RYSYSTEM_MUTEX_SECTION void unlist(Owner& me, SystemMutex* mutex) {
  SystemMutex* const next = mutex->owned_next;
  // Mutexes are given back in the reverse order of their taking, as a rule.
  if (__builtin_expect(me.first_owned == mutex, 1)) {
    me.first_owned = next;
  } else {
    mutex->owned_previous->owned_next = next;
    if (next != nullptr) next->owned_previous = mutex->owned_previous;
  }
}

// One sleep of a waiter, entered busy and counted among the sleepers, a stop
// point: raises the sleepers bit on the word, lowering the designated waker
// if it may stand for it, and sleeps while the word is as it left it.
// Whatever ends the sleep, the waiter may be the one a release woke and
// raised the designated waker for: it takes the bit over, noted before the
// sleep begins. A word that a sleeper left with the sleepers bit up changes
// before a sleeper could miss a wake-up for it: every release lowers the bit
// or finds a designated waker up.
enum class Sleep { refused, word_free, ended };

Sleep sleep_once(Owner& me, SystemMutex* mutex, bool& first_sleep) {
  StopPoint stop_point;
  // The waiter may take a release's wake-up; stopped before it has the
  // word, it passes the wake-up on.
  stop_point.sleep_on(&mutex->word);
  std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
  std::uint32_t asleep = 0;
  for (;;) {
    if (is_free(seen)) return Sleep::word_free;
    asleep = (seen & ~(me.waking ? designated_waker : 0u)) | sleepers_bit;
    if (asleep == seen || mutex->word.compare_exchange_weak(seen, asleep, std::memory_order_relaxed,
                                                            std::memory_order_relaxed)) {
      break;
    }
  }
  note(me.waking, true);
  const long long sleep_began = first_sleep ? monotonic_nanoseconds() : 0;
  const long slept = futex(&mutex->word, FUTEX_WAIT, asleep, nullptr, 0);
  // Woken, the word changed before the sleep began, or a signal came.
  if (slept != 0 && errno != EAGAIN && errno != EINTR) return Sleep::refused;
  if (slept == 0) note_queue_moved(mutex);
  // A first sleep that the word's change ended before it began was as short
  // as a sleep gets: the mutex changed hands while the spin had just given up.
  if (first_sleep && (slept == 0 || errno == EAGAIN)) {
    const int bound = mutex->spin_looks.load(std::memory_order_relaxed);
    const int next = policy::bound_after_first_sleep(bound, monotonic_nanoseconds() - sleep_began);
    if (next != bound) mutex->spin_looks.store(static_cast<std::uint8_t>(next), std::memory_order_relaxed);
    first_sleep = false;
  }
  if (void (*const woken)() = testing::after_wake_up.load(std::memory_order_relaxed)) woken();
  return Sleep::ended;
}

// Whether a waiter that finds the mutex held spins: when it can raise the
// designated waker, so that one waiter at a time spins (each look of another
// would pull the line from the holder, and hand the mutex over once more),
// and starvation mode does not give the sleepers their turn.
bool may_spin(Owner& me, SystemMutex* mutex) {
  return policy::may_spin_past_sleepers(mutex->sleepers.load(std::memory_order_relaxed),
                                        now_microseconds(),
                                        mutex->queue_moved_at.load(std::memory_order_relaxed)) &&
         raise_waking(me, mutex);
}

// Takes a free word, or spins, or queues, then counts itself among the
// sleepers and sleeps; after each wake-up spins again, since the release
// that woke it left the word free. A waiter that finds the word free as it
// is about to sleep takes it, or decides anew. True once the word names
// `self`. The count changes only outside the stop points, while a stop is
// declined, and is noted.
bool await_word(Owner& me, SystemMutex* mutex, std::uint32_t self) {
  bool first_sleep = true;
  bool woken = false;
  bool spins = false;
  for (;;) {
    const std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
    if (is_free(seen) && take_free(me, mutex, self, seen)) return true;
    spins = woken || may_spin(me, mutex);
    if (spins) {
      StopPoint stop_point;
      if (spin(me, mutex, self, woken)) return true;
    }
    if (mutex->sleepers.fetch_add(1, std::memory_order_relaxed) == 0) note_queue_moved(mutex);
    note(me.counted, true);
    // Counted, it may be the one a release raises the designated waker for.
    note(me.waking, true);
    const Sleep sleep = sleep_once(me, mutex, first_sleep);
    (void)mutex->sleepers.fetch_sub(1, std::memory_order_relaxed);
    note(me.counted, false);
    if (sleep == Sleep::refused) return false;
    woken = sleep == Sleep::ended;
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
  forget_parents_waiters(mutex);
  const bool taken = await_word(me, mutex, self);
  if (taken) list(me, mutex);
  if (me.waking) lower_waking(me, mutex);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  me.acquiring = nullptr;
  return taken;
}

#if defined(RYSYSTEM_TSAN)
// ThreadSanitizer cannot see a futex as a lock: tell it. Inside these
// annotations it ignores the word's atomics and takes lock and unlock as the
// synchronisation. A release's synchronisation is its first annotation; the
// second only ends the thread's ignoring, and reads nothing of the mutex,
// which may be gone by then.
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
  forget_parents_waiters(mutex);
  free_word(mutex, mutex->word.load(std::memory_order_relaxed));
}

// A thread's first lock: an id of its own, and a watch on its end, so that
// what it owns then is given up.
__attribute__((noinline)) std::uint32_t register_owner(Owner& me) {
  std::uint32_t id = 0;
  while (id == 0) id = next_owner_id.fetch_add(1, std::memory_order_relaxed) & owner_bits;
  (void)watch_thread_end();  // without it, the thread's end gives up nothing
  (void)pthread_once(&fork_handler_once, &install_fork_handler);  // fails only on a bad argument
  me.id = id;
  return id;
}

// A thread's first lock registers it, then locks.
__attribute__((noinline)) bool first_lock(Handle handle) {
  (void)register_owner(owner_self);
  return wait_for_mutex(handle);
}

// The rest of a lock whose first exchange found the mutex held (or free with
// a waiter's bit up): a lock of a mutex the thread owns already, or a wait,
// busy throughout. Leaves the thread not busy.
RYSYSTEM_MUTEX_CODE bool lock_held(Owner& me, SystemMutex* mutex, std::uint32_t self, std::uint32_t seen) {
  set_busy(me, true);
  bool taken = true;
  if ((seen & owner_bits) == self) {
    taken = mutex->depth != UINT32_MAX;
    if (taken) ++mutex->depth;
  } else {
    taken = take_contended(me, mutex, self);
  }
  set_busy(me, false);
  annotate_post_lock(mutex, taken);
  return taken;
}

// Whether a release that saw `seen` frees the word with nobody to wake: no
// bit up, or no sleepers bit without the designated waker, in the mutex's
// current fork generation (in a forked child, the bits may be the parent's).
RYSYSTEM_MUTEX_SECTION bool frees_quietly(SystemMutex* mutex, std::uint32_t seen) {
  return (seen & ~owner_bits) == 0 ||
         (((seen & sleepers_bit) == 0 || (seen & designated_waker) != 0) &&
          mutex->generation.load(std::memory_order_relaxed) ==
              fork_generation.load(std::memory_order_relaxed));
}

// The rest of a release that found a sleeper to wake on the word (or the
// word changed under it, or the bookkeeping is a forked parent's), entered
// with the mutex unlisted and the word still its own: busy from its first
// instruction, in the mutex's code until then. Leaves the thread not busy.
RYSYSTEM_MUTEX_CODE bool release_contended(Owner& me, SystemMutex* mutex) {
  set_busy(me, true);
  forget_parents_waiters(mutex);
  free_word(mutex, mutex->word.load(std::memory_order_relaxed));
  set_busy(me, false);
  annotate_post_unlock(mutex);
  return true;
}

}  // namespace

void release_owned_mutexes() {
  Owner& me = owner_self;
  const std::uint32_t self = me.id;
  if (self == 0) return;
  SystemMutex* const acquiring = me.acquiring;
  me.acquiring = nullptr;
  if (acquiring != nullptr) {
    if (me.counted) (void)acquiring->sleepers.fetch_sub(1, std::memory_order_relaxed);
    me.counted = false;
    if ((acquiring->word.load(std::memory_order_relaxed) & owner_bits) == self) give_up(acquiring);
    // The sleepers it may have stood for are handed on.
    if (me.waking) lower_waking(me, acquiring);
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
// thread's robust list, which must never name a mutex that is gone.
bool close_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = owner_self;
  if (me.id != 0 && (mutex->word.load(std::memory_order_relaxed) & owner_bits) == me.id) {
    set_busy(me, true);
    unlist(me, mutex);
    annotate_abandon(mutex);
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

// Neither call holds stops: a stop that lands inside the mutex's code, or
// while the calling thread is busy in a slow path, is declined and tried
// again, one in the wait is taken at once, and one anywhere else leaves the
// word and the list agreeing on whether the thread owns the mutex. The fast
// paths take a free mutex with no bit up and give back one with no bit up;
// everything else is out of line, so that they need no frame. Their window
// (the word changed, the list not yet, or the other way round) is their
// code's address alone; where the window may call out of that code (under
// the sanitizers, or unoptimised), they mark the thread busy as well.
//
// Every change of the word is one atomic instruction that reads what it
// changes: a sleeper raises the sleepers bit by a compare-and-swap on the
// word it then sleeps on, so a release either sees the bit or makes the
// sleeper's wait find the word changed.
bool wait_for_mutex(Handle handle) {
  linux_backend::prefetch_for_writing(handle);
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = linux_backend::owner_self;
  const std::uint32_t self = me.id;
  if (__builtin_expect(self == 0, 0)) return linux_backend::first_lock(handle);
  linux_backend::annotate_pre_lock(mutex);
  if (linux_backend::fast_paths_mark_busy) linux_backend::set_busy(me, true);
  std::uint32_t seen = 0;
  if (__builtin_expect(!mutex->word.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                                            std::memory_order_relaxed),
                       0)) {
    // Free with a waiter's bit up: taken at once all the same, the bits kept,
    // so that a thread that lets go and locks again keeps the mutex.
    if (!linux_backend::is_free(seen) ||
        !mutex->word.compare_exchange_strong(seen, seen | self, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return linux_backend::lock_held(me, mutex, self, seen);
    }
  }
  linux_backend::list(me, mutex);
  if (linux_backend::fast_paths_mark_busy) linux_backend::set_busy(me, false);
  linux_backend::annotate_post_lock(mutex, true);
  return true;
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = linux_backend::as_mutex(handle);
  if (mutex == nullptr) return false;
  Owner& me = linux_backend::owner_self;
  const std::uint32_t self = me.id;
  const std::uint32_t seen = mutex->word.load(std::memory_order_relaxed);
  if (self == 0 || (seen & linux_backend::owner_bits) != self) return false;
  linux_backend::annotate_pre_unlock(mutex);
  if (mutex->depth != 0) {
    --mutex->depth;
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  if (linux_backend::fast_paths_mark_busy) linux_backend::set_busy(me, true);
  linux_backend::unlist(me, mutex);
  // The word is freed last: from then on the mutex may be gone. With a
  // waiter's bit up, the rest of the release decides what to leave.
  std::uint32_t expected = seen;
  if (__builtin_expect(linux_backend::frees_quietly(mutex, seen) &&
                           mutex->word.compare_exchange_strong(expected, seen & ~linux_backend::owner_bits,
                                                               std::memory_order_release,
                                                               std::memory_order_relaxed),
                       1)) {
    if (linux_backend::fast_paths_mark_busy) linux_backend::set_busy(me, false);
    linux_backend::annotate_post_unlock(mutex);
    return true;
  }
  return linux_backend::release_contended(me, mutex);
}

}  // namespace rysystem
