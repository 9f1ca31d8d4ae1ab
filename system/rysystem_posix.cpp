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
//  - waiting for a thread's end, and for a stop that another thread sent, is
//    a condition-variable wait under deferred cancellation, whose cleanup
//    lets go of the record's lock;
//  - waiting for a mutex that another thread owns is the system's lock call
//    with asynchronous cancellation enabled around it alone; blocked there,
//    the waiter holds nothing.
// A caller that holds stops off itself (a routine that disabled
// cancellation) stays unstoppable inside the layer too.
#include "rysystem.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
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
  pthread_mutex_t mutex;  // recursive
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

// The blocking step of taking a mutex that another thread owns, at which a
// stop may act when the caller lets stops in: cancellation is asynchronous
// and enabled around the system's lock call alone. Blocked there, a waiter
// holds nothing and has changed nothing that matters (glibc's lock word may
// be left marked contended, which costs one spare wake-up), so a stop leaves
// the mutex as it was; only a stop that lands as the lock is obtained leaves
// it owned by the stopped thread, as a stop just after lock() would. This
// frame has nothing to run on the way out, so a stop unwinds through it.
__attribute__((noinline)) int stoppable_lock(pthread_mutex_t* mutex, int caller_state) {
  if (caller_state != PTHREAD_CANCEL_ENABLE) return pthread_mutex_lock(mutex);
  int type = PTHREAD_CANCEL_DEFERRED;
  (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  const int result = pthread_mutex_lock(mutex);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  (void)pthread_setcanceltype(type, nullptr);
  return result;
}

bool take_mutex(SystemMutex* mutex, int caller_state) {
  const int result = pthread_mutex_trylock(&mutex->mutex);
  if (result == 0) return true;
  return result == EBUSY && stoppable_lock(&mutex->mutex, caller_state) == 0;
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

bool close_object(Handle handle) {
  if (SystemMutex* const mutex = as_mutex(handle)) {
    const bool closed = pthread_mutex_destroy(&mutex->mutex) == 0;
    delete mutex;
    return closed;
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

bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  return mutex != nullptr && with_stops_held([mutex](int stops) { return take_mutex(mutex, stops); });
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  return mutex != nullptr &&
         with_stops_held([mutex](int) { return pthread_mutex_unlock(&mutex->mutex) == 0; });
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
