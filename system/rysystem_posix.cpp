// POSIX backend of the system layer, on pthreads and, for the mutex, Linux
// futexes. See rysystem.h for the contract.
//
// A mutex is a futex word (free, held, or held with sleepers possibly
// waiting) plus the owner's thread id and a recursion depth that only the
// owner touches. Taking a free mutex and releasing one nobody sleeps on are
// one atomic instruction each, with no system call. A thread that finds the
// mutex held spins for a bounded time, since the holder usually lets go
// sooner than a sleep and a wake-up take, and only then sleeps on the word; a
// release wakes one sleeper, and only when the word says someone may sleep. Every step is
// safe against a forced stop at any instruction: a waiter registers nothing
// but the "sleepers" state, which costs at worst one needless wake-up, and a
// contended release frees the word and wakes in a single system call, so no
// stop can fall between the two. The sleep itself is where a stop acts on a
// waiting thread, which then holds nothing of the mutex.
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
  std::atomic<int> references{2};  // the handle and the thread
};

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
  // Deferred cancellation cannot act before this call: nothing earlier is a
  // cancellation point. Once disabled, a stop requested from now on stays
  // pending until the routine starts, and then acts at once.
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  run_routine(thread);
  return nullptr;
}

// Joins a thread this caller has sent a stop, then does for it what a
// cancelled thread no longer does itself.
bool join_stopped(SystemThread* thread) {
  if (pthread_join(thread->id, nullptr) != 0) return false;
  if (pthread_mutex_lock(&thread->lock) != 0) return false;
  const bool ended_normally = thread->ended;  // finish() came first
  thread->ended = true;
  (void)pthread_cond_broadcast(&thread->ended_cv);
  const bool unlocked = pthread_mutex_unlock(&thread->lock) == 0;
  if (!ended_normally) release_reference(thread);
  return unlocked;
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

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           std::uint32_t value2, std::uint32_t operation_argument) {
  // The kernel works on the word itself; std::atomic<uint32_t> is that word.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "");
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG,
                   value, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value2)),
                   reinterpret_cast<std::uint32_t*>(word), operation_argument);
}

// Sleeps while the word is still contended. The sleep is a point where a stop
// acts, whatever cancellation type the thread otherwise runs with; nothing is
// held across it. False only for an error other than an early return.
bool sleep_while_contended(SystemMutex* mutex) {
  int old_type = PTHREAD_CANCEL_DEFERRED;
  const bool type_set = pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type) == 0;
  const long result = futex(&mutex->word, FUTEX_WAIT, mutex_contended, 0, 0);
  const int error = errno;
  if (type_set) (void)pthread_setcanceltype(old_type, nullptr);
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

// The slow path of taking the word: spin, sleep, and after each wake-up spin
// again before sleeping once more. A thread that has slept takes the word
// marked contended, since others may still sleep; one that never slept takes
// it plainly held, as the sleepers' own mark is renewed by whoever they wake.
__attribute__((noinline)) bool take_contended(SystemMutex* mutex) {
  if (spin(mutex, mutex_held)) return true;
  while (mutex->word.exchange(mutex_contended, std::memory_order_acquire) != mutex_free) {
    if (!sleep_while_contended(mutex)) return false;
    if (spin(mutex, mutex_contended)) return true;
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
  // A kernel without the combined call: the same in two steps.
  mutex->word.store(mutex_free, std::memory_order_release);
  return futex(&mutex->word, FUTEX_WAKE, 1, 0, 0) >= 0;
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

}  // namespace

Handle create_mutex() {
  auto* mutex = new (std::nothrow) SystemMutex;
  if (mutex != nullptr) annotate_create(mutex);
  return mutex;
}

bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  const pid_t self = thread_id();
  annotate_pre_lock(mutex);
  if (mutex->owner.load(std::memory_order_relaxed) == self) {
    const bool counted = mutex->depth != UINT32_MAX;
    if (counted) ++mutex->depth;
    annotate_post_lock(mutex, counted);
    return counted;
  }
  const bool taken = try_take(mutex, mutex_held) || take_contended(mutex);
  if (taken) mutex->owner.store(self, std::memory_order_relaxed);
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

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr || pthread_mutex_lock(&thread->lock) != 0) return false;
  bool ok = true;
  while (ok && !thread->ended) ok = pthread_cond_wait(&thread->ended_cv, &thread->lock) == 0;
  return pthread_mutex_unlock(&thread->lock) == 0 && ok;
}

bool terminate_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr || pthread_mutex_lock(&thread->lock) != 0) return false;
  if (thread->ended) return pthread_mutex_unlock(&thread->lock) == 0;
  if (pthread_equal(thread->id, pthread_self()) != 0) {
    // Waiting for ourselves to stop would never return.
    (void)pthread_mutex_unlock(&thread->lock);
    return false;
  }
  if (thread->cancel_sent) {
    // Another stop is under way: wait for it to finish.
    bool ok = true;
    while (ok && !thread->ended) ok = pthread_cond_wait(&thread->ended_cv, &thread->lock) == 0;
    return pthread_mutex_unlock(&thread->lock) == 0 && ok;
  }
  // Not ended and not detached, so the id still names the live thread.
  const bool sent = pthread_cancel(thread->id) == 0;
  thread->cancel_sent = sent;
  const bool unlocked = pthread_mutex_unlock(&thread->lock) == 0;
  return sent && unlocked && join_stopped(thread);
}

bool close_handle(Handle handle) {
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

}  // namespace rysystem
