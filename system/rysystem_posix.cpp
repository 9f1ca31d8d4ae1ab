// POSIX backend of the system layer, on pthreads. See rysystem.h for the
// contract.
//
// A thread handle is a reference-counted record shared by the handle and the
// thread itself. Threads are detached: waiting is done on the record's
// condition variable, so a handle can be waited on any number of times and
// closed at any time. A forced stop is asynchronous cancellation. The thread
// runs with cancellation disabled except around the routine, so the layer's
// own bookkeeping is never cut half-way; on glibc the cancelled routine's stack
// unwinds, and the frames here let that unwind pass, doing their bookkeeping
// on the way.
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
  pthread_mutex_t lock;     // guards the changes of ended and cancel_sent
  pthread_cond_t ended_cv;  // signalled when ended becomes true
  // Atomic as well as guarded: finish() may run inside the unwind of a forced
  // stop, which started in a signal handler, and race detectors do not see
  // the lock taken there as ordering anything.
  std::atomic<bool> ended{false};
  std::atomic<bool> cancel_sent{false};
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

// Marks the thread ended and wakes its waiters. Runs with cancellation
// disabled, on a normal return and on the way out of a forced stop alike.
void finish(SystemThread* thread) {
  if (pthread_mutex_lock(&thread->lock) == 0) {
    thread->ended = true;
    (void)pthread_cond_broadcast(&thread->ended_cv);
    (void)pthread_mutex_unlock(&thread->lock);
  }
  release_reference(thread);
}

// Calls finish() on every way out of run_routine: a normal return, and the
// unwind of a forced stop. Either way cancellation is off by then: disabled
// explicitly after the routine returns, or by the system once it acts on a
// stop. So the destructor itself is never cut off.
struct FinishOnExit {
  SystemThread* thread;
  ~FinishOnExit() { finish(thread); }
};

// Runs the routine with asynchronous cancellation enabled. Neither this frame
// nor the start routine below is noexcept: a forced stop unwinds through them.
void run_routine(SystemThread* thread) {
  const FinishOnExit finisher{thread};
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  (void)thread->routine(thread->parameter);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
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

bool init_thread_sync(SystemThread* thread) {
  if (pthread_mutex_init(&thread->lock, nullptr) != 0) return false;
  if (pthread_cond_init(&thread->ended_cv, nullptr) != 0) {
    (void)pthread_mutex_destroy(&thread->lock);
    return false;
  }
  return true;
}

bool start_detached(SystemThread* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(&thread->id, &attributes, thread_start, thread) == 0;
  (void)pthread_attr_destroy(&attributes);
  return started;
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
  if (!start_detached(thread)) {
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
  bool ok = true;
  if (!thread->ended) {
    if (pthread_equal(thread->id, pthread_self()) != 0) {
      ok = false;  // waiting for ourselves to stop would never return
    } else if (!thread->cancel_sent) {
      // The thread has not passed finish(), so it is still alive and its id
      // still names it: cancelling it is safe.
      ok = pthread_cancel(thread->id) == 0;
      thread->cancel_sent = ok;
    }
    while (ok && !thread->ended) ok = pthread_cond_wait(&thread->ended_cv, &thread->lock) == 0;
  }
  return pthread_mutex_unlock(&thread->lock) == 0 && ok;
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
