// POSIX backend of the system layer, on pthreads and, for the mutex, Linux
// futexes. See rysystem.h for the contract.
//
// A mutex is a futex word (free, held, or held with sleepers possibly
// waiting) plus the owner's thread id and a recursion depth that only the
// owner touches. Taking a free mutex and releasing one nobody sleeps on are
// one atomic instruction each, with no system call. A thread that finds the
// mutex held spins for a bounded time, since the holder usually lets go
// sooner than a sleep and a wake-up take, and only then sleeps on the word; a
// release wakes one sleeper, and only when the word says someone may sleep.
//
// A thread handle is a reference-counted record shared by the handle and the
// thread itself. Waiting is done on the record's condition variable, so a
// handle can be waited on any number of times and closed at any time.
//
// A forced stop is asynchronous cancellation. The thread runs with
// cancellation disabled except around the routine, so the layer's own
// bookkeeping is never cut half-way. A cancelled thread does nothing more of
// its own: on glibc its stack unwinds through the frames here, which let the
// unwind pass without running anything. The thread that cancelled it joins it
// and does its bookkeeping for it. A thread that ends normally detaches itself
// unless a stop is already on its way, in which case the stopper joins it all
// the same; so every thread is either joined or detached, exactly once.
//
// Stops inside the layer. A routine may call the layer itself, and may be
// stopped while it does. Every entry point holds stops off (cancellation
// disabled) and lets them in again only on its way out, once its bookkeeping
// is done and its locks are released; a stop that arrived meanwhile acts
// there. The waits without a time limit are the only places inside where a
// stop acts, and each is written so that nothing is held when it does:
//  - waiting for a thread's end, and for a stop that another thread sent, is
//    a condition-variable wait under deferred cancellation, whose cleanup
//    lets go of the record's lock;
//  - waiting for a mutex that another thread owns is the spin and the futex
//    sleep, with asynchronous cancellation enabled around each alone; there
//    the waiter holds nothing (the word may be left marked contended, which
//    costs one spare wake-up), and the stopper of a sleeper wakes another
//    sleeper in its stead, since the stopped one may have taken a release's
//    only wake-up with it.
// The mutex's two fast paths are the exception to holding stops off, since
// that would cost two atomic operations per call, as many as the mutex
// itself: each is a single atomic instruction, so a stop around it leaves
// the mutex as a stop just before or just after the call would. A contended
// release frees the word and wakes a sleeper in one system call, so no stop
// falls between the two.
// A caller that holds stops off itself (a routine that disabled
// cancellation) stays unstoppable inside the layer too.
#include "rysystem.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define RYSYSTEM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RYSYSTEM_TSAN 1
#endif
#endif
#if defined(RYSYSTEM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace rysystem {
namespace {

enum class Kind : std::uint32_t { mutex = 0x4d555458, thread = 0x54485244 };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};

// The futex word's states.
enum : std::uint32_t { mutex_free = 0, mutex_held = 1, mutex_contended = 2 };

// On a cache line of its own: waiters poll the word, and nothing else should
// share the line they pull back and forth.
struct alignas(64) SystemMutex : Object {
  SystemMutex() : Object(Kind::mutex) {}
  std::atomic<std::uint32_t> word{mutex_free};
  // The owner's thread id, 0 when free. Other threads read it only to see
  // that it is not theirs, which needs no ordering.
  std::atomic<pid_t> owner{0};
  std::uint32_t depth = 0;  // levels beyond the first; the owner's alone
};


struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}
  ThreadRoutine routine;
  void* parameter;
  pthread_t id{};
  pthread_mutex_t lock;     // guards ended and cancel_sent
  pthread_cond_t ended_cv;  // signalled when ended becomes true
  bool ended = false;
  bool cancel_sent = false;  // once set, the thread that sent it joins the thread
  std::atomic<int> references{2};  // its handles (duplicates count) and the thread
  // The futex word of the mutex the thread sleeps on, while it sleeps; its
  // stopper wakes another sleeper there in its stead.
  std::atomic<std::atomic<std::uint32_t>*> asleep_on{nullptr};
};

// The record of the layer thread that runs on this thread; null on threads
// the layer did not create.
thread_local SystemThread* calling_thread = nullptr;

// Holds stops off for the rest of a layer call; returns the caller's state.
int hold_stops() {
  int state = PTHREAD_CANCEL_DISABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);  // fails only on a bad argument
  return state;
}

// Gives the caller back its state; a stop that came meanwhile acts here, with
// the call's work done and nothing of the layer held.
void allow_stops(int state) { (void)pthread_setcancelstate(state, nullptr); }

extern "C" void unlock_on_stop(void* lock) {
  (void)pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock));
}

// pthread_cond_wait, at which a stop may act when the caller lets stops in.
// A stop leaves here with `lock` released. Kept out of line: its cleanup must
// not become part of a frame that asynchronous cancellation can hit.
__attribute__((noinline)) int stoppable_cond_wait(pthread_cond_t* cv, pthread_mutex_t* lock,
                                                  int caller_state) {
  if (caller_state != PTHREAD_CANCEL_ENABLE) return pthread_cond_wait(cv, lock);
  int type = PTHREAD_CANCEL_DEFERRED;
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  int result = 0;
  pthread_cleanup_push(unlock_on_stop, lock);
  result = pthread_cond_wait(cv, lock);
  pthread_cleanup_pop(0);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  (void)pthread_setcanceltype(type, nullptr);
  return result;
}

SystemMutex* as_mutex(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::mutex ? static_cast<SystemMutex*>(object)
                                                          : nullptr;
}

SystemThread* as_thread(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::thread ? static_cast<SystemThread*>(object)
                                                           : nullptr;
}

void destroy(SystemThread* thread) {
  // Both are unused once the last reference goes; nothing is left to report to.
  (void)pthread_cond_destroy(&thread->ended_cv);
  (void)pthread_mutex_destroy(&thread->lock);
  delete thread;
}

void release_reference(SystemThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(thread);
}

// The normal end of a thread: marks it ended, wakes its waiters and drops the
// thread's reference. Runs with cancellation disabled.
void finish(SystemThread* thread) {
  if (pthread_mutex_lock(&thread->lock) == 0) {
    // Nobody joins a thread that no stop is coming for.
    if (!thread->cancel_sent) (void)pthread_detach(pthread_self());
    thread->ended = true;
    (void)pthread_cond_broadcast(&thread->ended_cv);
    (void)pthread_mutex_unlock(&thread->lock);
  }
  release_reference(thread);
}

// Runs the routine with asynchronous cancellation enabled. Neither this frame
// nor the start routine below is noexcept and neither has anything to run on
// the way out, so a forced stop unwinds through them untouched.
void run_routine(SystemThread* thread) {
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  (void)thread->routine(thread->parameter);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  finish(thread);
}

extern "C" void* thread_start(void* parameter) {
  auto* thread = static_cast<SystemThread*>(parameter);
  calling_thread = thread;
  // Deferred cancellation cannot act before this call: nothing earlier is a
  // cancellation point. Once disabled, a stop requested from now on stays
  // pending until the routine starts, and then acts at once.
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  run_routine(thread);
  return nullptr;
}

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           std::uint32_t value2, std::uint32_t operation_argument);

// Joins a thread this caller has sent a stop, then does for it what a
// cancelled thread no longer does itself. A thread stopped while asleep on a
// mutex may have taken with it the one wake-up that a release sent: wake
// another sleeper there, so none is left asleep on a free mutex. A spare
// wake-up costs a sleeper one more look; and should the mutex be gone by now,
// a private futex wake-up on its address reads no memory.
bool join_stopped(SystemThread* thread) {
  if (pthread_join(thread->id, nullptr) != 0) return false;
  if (std::atomic<std::uint32_t>* const word = thread->asleep_on.load(std::memory_order_acquire)) {
    (void)futex(word, FUTEX_WAKE, 1, 0, 0);
  }
  if (pthread_mutex_lock(&thread->lock) != 0) return false;
  const bool ended_normally = thread->ended;  // finish() came first
  thread->ended = true;
  (void)pthread_cond_broadcast(&thread->ended_cv);
  const bool unlocked = pthread_mutex_unlock(&thread->lock) == 0;
  if (!ended_normally) release_reference(thread);
  return unlocked;
}

// Blocks until `thread` has ended; a stop may act while it blocks.
bool wait_until_ended(SystemThread* thread, int caller_state) {
  if (pthread_mutex_lock(&thread->lock) != 0) return false;
  bool ok = true;
  while (ok && !thread->ended) {
    ok = stoppable_cond_wait(&thread->ended_cv, &thread->lock, caller_state) == 0;
  }
  return pthread_mutex_unlock(&thread->lock) == 0 && ok;
}

bool init_thread_sync(SystemThread* thread) {
  if (pthread_mutex_init(&thread->lock, nullptr) != 0) return false;
  if (pthread_cond_init(&thread->ended_cv, nullptr) != 0) {
    (void)pthread_mutex_destroy(&thread->lock);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Mutex

// The calling thread's kernel id, asked once per thread. Unlike the pthread_t
// value, whose storage the next thread may reuse, it is not handed to another
// thread while this one lives, nor soon after: a thread started after one
// was stopped while owning a mutex does not inherit the ownership. A forked
// child's thread keeps its parent's id, and with it what that thread owned.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local pid_t current_thread_id = 0;

pid_t thread_id() {
  if (current_thread_id == 0) current_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  return current_thread_id;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Runs work() with asynchronous cancellation enabled around it alone when the
// caller lets stops in, so that a stop may act anywhere in it; it must hold
// nothing that a stop would leave behind, and the frame that runs it must
// have nothing to run on the way out.
template <typename Work>
auto with_stops_let_in(int caller_state, Work work) {
  if (caller_state != PTHREAD_CANCEL_ENABLE) return work();
  int type = PTHREAD_CANCEL_DEFERRED;
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  const auto result = work();
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  (void)pthread_setcanceltype(type, nullptr);
  return result;
}

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           std::uint32_t value2, std::uint32_t operation_argument) {
  // The kernel works on the word itself; std::atomic<uint32_t> is that word.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "");
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG,
                   value, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value2)),
                   reinterpret_cast<std::uint32_t*>(word), operation_argument);
}

// Sleeps while the word is still contended; false only for an error other
// than an early return. Called with stops held off; when the caller lets
// stops in, the sleep is where one may act: cancellation is asynchronous and
// enabled around the system call alone, and asleep there the waiter holds
// nothing. This frame has nothing to run on the way out, so a stop unwinds
// through it.
__attribute__((noinline)) bool sleep_while_contended(SystemMutex* mutex, int caller_state) {
  SystemThread* const self = calling_thread;  // only layer threads can be stopped
  if (self != nullptr) self->asleep_on.store(&mutex->word, std::memory_order_release);
  int error = 0;
  const long result = with_stops_let_in(caller_state, [mutex, &error] {
    const long slept = futex(&mutex->word, FUTEX_WAIT, mutex_contended, 0, 0);
    error = errno;
    return slept;
  });
  if (self != nullptr) self->asleep_on.store(nullptr, std::memory_order_relaxed);
  // Woken, the word changed before the sleep began, or a signal came.
  return result == 0 || error == EAGAIN || error == EINTR;
}

bool try_take(SystemMutex* mutex, std::uint32_t mark) {
  std::uint32_t expected = mutex_free;
  return mutex->word.compare_exchange_strong(expected, mark, std::memory_order_acquire,
                                             std::memory_order_relaxed);
}

// The spin before a sleep: a few looks at the word with exponentially growing
// pauses between them, taking it as soon as it is seen free. Looks are few,
// and the first comes only after some pauses, because each one pulls the
// word's cache line away from the holder, which then waits to get it back;
// waiters that stay out of the holder's way let it take and release the word
// many times over in its own cache. The pauses add up to about 3,600 pause
// instructions (from some to about a hundred microseconds, depending on the
// processor), after which the waiter sleeps.
constexpr int spin_looks = 12;
constexpr int first_pause_run = 8;
constexpr int longest_pause_run = 512;

bool spin(SystemMutex* mutex, std::uint32_t mark) {
  int pauses = first_pause_run;
  for (int look = 0; look < spin_looks; ++look) {
    for (int pause = 0; pause < pauses; ++pause) cpu_relax();
    if (pauses < longest_pause_run) pauses *= 2;
    if (mutex->word.load(std::memory_order_relaxed) == mutex_free && try_take(mutex, mark)) {
      return true;
    }
  }
  return false;
}

// The spin, at which a stop may act when the caller lets stops in: it holds
// nothing until the word is taken, so a stop that comes while the holder
// still has the mutex ends the waiter there, instead of waiting for the spin
// to end, by which time the waiter may own the mutex. Cancellation is
// asynchronous and enabled around the spin alone; only a stop that lands as
// the word is taken leaves the mutex owned by the stopped thread, as a stop
// just after the call would. This frame has nothing to run on the way out.
__attribute__((noinline)) bool stoppable_spin(SystemMutex* mutex, std::uint32_t mark,
                                              int caller_state) {
  return with_stops_let_in(caller_state, [mutex, mark] { return spin(mutex, mark); });
}

// The slow path of taking the word: spin, sleep, and after each wake-up spin
// again before sleeping once more. A thread that has slept takes the word
// marked contended, since others may still sleep; one that never slept takes
// it plainly held, as the sleepers' own mark is renewed by whoever they wake.
// Runs with stops held off; caller_state is the caller's own.
bool take_contended(SystemMutex* mutex, int caller_state) {
  if (stoppable_spin(mutex, mutex_held, caller_state)) return true;
  while (mutex->word.exchange(mutex_contended, std::memory_order_acquire) != mutex_free) {
    if (!sleep_while_contended(mutex, caller_state)) return false;
    if (stoppable_spin(mutex, mutex_contended, caller_state)) return true;
  }
  return true;
}

// Contended release: one system call sets the word free and wakes one
// sleeper, so a stop cannot fall between the two and leave sleepers asleep on
// a free word. The kernel's exchange on the word orders it after everything
// the holder wrote, which the compiler cannot move past the opaque call.
__attribute__((noinline)) bool give_back_contended(SystemMutex* mutex) {
  constexpr std::uint32_t set_free = FUTEX_OP(FUTEX_OP_SET, mutex_free, FUTEX_OP_CMP_LT, 0);
  if (futex(&mutex->word, FUTEX_WAKE_OP, 1, 0, set_free) >= 0) return true;
  // A kernel without the combined call: the same in two steps, with stops
  // held off between them.
  const int stops = hold_stops();
  mutex->word.store(mutex_free, std::memory_order_release);
  const bool woken = futex(&mutex->word, FUTEX_WAKE, 1, 0, 0) >= 0;
  allow_stops(stops);
  return woken;
}

// Frees the word, waking one sleeper only if the word says there may be one.
bool give_back(SystemMutex* mutex) {
  std::uint32_t expected = mutex_held;
  return mutex->word.compare_exchange_strong(expected, mutex_free, std::memory_order_release,
                                             std::memory_order_relaxed) ||
         give_back_contended(mutex);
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

Handle new_mutex() {
  auto* mutex = new (std::nothrow) SystemMutex;
  if (mutex != nullptr) annotate_create(mutex);
  return mutex;
}

Handle new_thread(ThreadRoutine routine, void* parameter) {
  auto* thread = new (std::nothrow) SystemThread(routine, parameter);
  if (thread == nullptr) return nullptr;
  if (!init_thread_sync(thread)) {
    delete thread;
    return nullptr;
  }
  if (pthread_create(&thread->id, nullptr, thread_start, thread) != 0) {
    destroy(thread);
    return nullptr;
  }
  return thread;
}

bool terminate(SystemThread* thread, int caller_state) {
  if (pthread_mutex_lock(&thread->lock) != 0) return false;
  if (thread->ended) return pthread_mutex_unlock(&thread->lock) == 0;
  if (thread == calling_thread) {
    // Waiting for ourselves to stop would never return.
    (void)pthread_mutex_unlock(&thread->lock);
    return false;
  }
  if (thread->cancel_sent) {
    // Another stop is under way: wait for it to finish.
    bool ok = true;
    while (ok && !thread->ended) {
      ok = stoppable_cond_wait(&thread->ended_cv, &thread->lock, caller_state) == 0;
    }
    return pthread_mutex_unlock(&thread->lock) == 0 && ok;
  }
  // Not ended and not detached, so the id still names the live thread.
  const bool sent = pthread_cancel(thread->id) == 0;
  thread->cancel_sent = sent;
  const bool unlocked = pthread_mutex_unlock(&thread->lock) == 0;
  return sent && unlocked && join_stopped(thread);
}

// Runs work(the caller's stop state) with stops held off, and lets them in
// again once it is done: every entry point below runs this way. Nothing here
// has to run on the way out, so a stop acting at the end leaves through it.
template <typename Work>
auto with_stops_held(Work work) {
  const int stops = hold_stops();
  const auto result = work(stops);
  allow_stops(stops);
  return result;
}

// Taking a mutex that is held: spin, then sleep, with stops held off except
// in the sleep. Out of line, so that the fast path stays short.
__attribute__((noinline)) bool take_held_mutex(SystemMutex* mutex, pid_t self) {
  return with_stops_held([mutex, self](int stops) {
    if (!take_contended(mutex, stops)) return false;
    mutex->owner.store(self, std::memory_order_relaxed);
    return true;
  });
}

bool close_object(Handle handle) {
  if (SystemMutex* const mutex = as_mutex(handle)) {
    annotate_destroy(mutex);
    delete mutex;
    return true;
  }
  if (SystemThread* const thread = as_thread(handle)) {
    release_reference(thread);
    return true;
  }
  return false;
}

}  // namespace

Handle create_mutex() {
  return with_stops_held([](int) { return new_mutex(); });
}

// Both mutex calls run their fast paths without holding stops off (see the
// top of this file); their slow paths hold them off like every other call.
bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  const pid_t self = thread_id();
  annotate_pre_lock(mutex);
  bool taken = false;
  if (mutex->owner.load(std::memory_order_relaxed) == self) {
    taken = mutex->depth != UINT32_MAX;
    if (taken) ++mutex->depth;
  } else if (try_take(mutex, mutex_held)) {
    mutex->owner.store(self, std::memory_order_relaxed);
    taken = true;
  } else {
    taken = take_held_mutex(mutex, self);
  }
  annotate_post_lock(mutex, taken);
  return taken;
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr || mutex->owner.load(std::memory_order_relaxed) != thread_id()) return false;
  annotate_pre_unlock(mutex);
  bool released = true;
  if (mutex->depth != 0) {
    --mutex->depth;
  } else {
    mutex->owner.store(0, std::memory_order_relaxed);
    released = give_back(mutex);
  }
  annotate_post_unlock(mutex);
  return released;
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  if (routine == nullptr) return nullptr;
  return with_stops_held([=](int) { return new_thread(routine, parameter); });
}

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  return thread != nullptr &&
         with_stops_held([thread](int stops) { return wait_until_ended(thread, stops); });
}

// One more reference to the thread's record: a single atomic instruction,
// so no stop can come in between.
Handle duplicate_thread_handle(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return nullptr;
  thread->references.fetch_add(1, std::memory_order_relaxed);
  return thread;
}

bool is_calling_thread(Handle handle) {
  const SystemThread* const thread = as_thread(handle);
  return thread != nullptr && thread == calling_thread;
}

// A stop that reaches the caller while it stops another thread acts once the
// other thread has been joined and its bookkeeping done; only the wait for a
// stop sent by someone else lets it in earlier.
bool terminate_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  return thread != nullptr &&
         with_stops_held([thread](int stops) { return terminate(thread, stops); });
}

bool close_handle(Handle handle) {
  return with_stops_held([handle](int) { return close_object(handle); });
}

}  // namespace rysystem
