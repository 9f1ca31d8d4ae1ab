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
#include "rysystem.h"

#include <pthread.h>

#include <atomic>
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


}  // namespace

Handle create_mutex() {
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

bool wait_for_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  return mutex != nullptr && pthread_mutex_lock(&mutex->mutex) == 0;
}

bool release_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  return mutex != nullptr && pthread_mutex_unlock(&mutex->mutex) == 0;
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
    const bool destroyed = pthread_mutex_destroy(&mutex->mutex) == 0;
    delete mutex;
    return destroyed;
  }
  if (SystemThread* const thread = as_thread(handle)) {
    release_reference(thread);
    return true;
  }
  return false;
}

}  // namespace rysystem
