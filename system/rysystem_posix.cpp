// POSIX backend of the system layer, on pthreads. See rysystem.h for the
// contract.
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
//  - waiting for a thread's end is a condition-variable wait under deferred
//    cancellation, whose cleanup lets go of the record's lock;
//  - waiting for a mutex sleeps in a futex system call, the only instruction
//    range with cancellation enabled, holding nothing.
// A caller that has held stops off itself (a foreign thread, or a routine
// that disabled cancellation) is not made stoppable by the layer.
#include "rysystem.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

namespace rysystem {
namespace {

enum class Kind : std::uint32_t { mutex = 0x4d555458, thread = 0x54485244 };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};

struct SystemMutex : Object {
  SystemMutex() : Object(Kind::mutex) {}
  pthread_mutex_t mutex;
  // A waiter sleeps on `releases` and is woken when it changes; `contended`
  // tells a releaser that someone may be asleep.
  std::atomic<std::uint32_t> releases{0};
  std::atomic<std::uint32_t> contended{0};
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

// The record of the layer thread that runs on this thread; null on threads
// the layer did not create.
thread_local const SystemThread* calling_thread = nullptr;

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

// Sleeps while `word` holds `expected` (or until a spurious wake-up), at a
// point where a stop may act when the caller lets stops in. Cancellation is
// asynchronous and enabled around the system call alone, and nothing is held
// meanwhile, so a stop here leaves no state behind. This frame has nothing to
// run on the way out, so a stop unwinds through it untouched; a waiter that
// keeps bookkeeping must make it valid before calling this. A stopped waiter
// may have taken a wake-up with it: wakers wake every sleeper.
__attribute__((noinline)) void stoppable_futex_wait(std::atomic<std::uint32_t>* word,
                                                    std::uint32_t expected, int caller_state) {
  const bool stoppable = caller_state == PTHREAD_CANCEL_ENABLE;
  int type = PTHREAD_CANCEL_DEFERRED;
  if (stoppable) {
    (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  }
  // EAGAIN (the word changed) and EINTR are ordinary returns: the caller
  // looks at the word again.
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
  if (stoppable) {
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    (void)pthread_setcanceltype(type, nullptr);
  }
}

void wake_all(std::atomic<std::uint32_t>* word) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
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

Handle new_mutex() {
  auto* mutex = new (std::nothrow) SystemMutex;
  if (mutex == nullptr) return nullptr;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    delete mutex;
    return nullptr;
  }
  const bool created = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                       pthread_mutex_init(&mutex->mutex, &attributes) == 0;
  (void)pthread_mutexattr_destroy(&attributes);
  if (!created) {
    delete mutex;
    return nullptr;
  }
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

}  // namespace

Handle create_mutex() {
  const int stops = hold_stops();
  const Handle mutex = new_mutex();
  allow_stops(stops);
  return mutex;
}

// The mutex is the system's recursive one; a waiter that finds it owned by
// another thread sleeps on the mutex's release count instead of in the
// system's lock, so that a stop can reach it there.
bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  const int stops = hold_stops();
  int result = pthread_mutex_trylock(&mutex->mutex);
  while (result == EBUSY) {
    const std::uint32_t seen = mutex->releases.load(std::memory_order_acquire);
    mutex->contended.store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    result = pthread_mutex_trylock(&mutex->mutex);
    if (result == EBUSY) stoppable_futex_wait(&mutex->releases, seen, stops);
  }
  allow_stops(stops);
  return result == 0;
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  const int stops = hold_stops();
  const bool released = pthread_mutex_unlock(&mutex->mutex) == 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (released && mutex->contended.exchange(0, std::memory_order_seq_cst) != 0) {
    mutex->releases.fetch_add(1, std::memory_order_release);
    wake_all(&mutex->releases);
  }
  allow_stops(stops);
  return released;
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  if (routine == nullptr) return nullptr;
  const int stops = hold_stops();
  const Handle thread = new_thread(routine, parameter);
  allow_stops(stops);
  return thread;
}

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  const int stops = hold_stops();
  const bool waited = wait_until_ended(thread, stops);
  allow_stops(stops);
  return waited;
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
  if (thread == nullptr) return false;
  const int stops = hold_stops();
  const bool terminated = terminate(thread, stops);
  allow_stops(stops);
  return terminated;
}

bool close_handle(Handle handle) {
  const int stops = hold_stops();
  bool closed = false;
  if (SystemMutex* const mutex = as_mutex(handle)) {
    closed = pthread_mutex_destroy(&mutex->mutex) == 0;
    delete mutex;
  } else if (SystemThread* const thread = as_thread(handle)) {
    release_reference(thread);
    closed = true;
  }
  allow_stops(stops);
  return closed;
}

}  // namespace rysystem
