// What the Linux backend's mutex and thread files share: the tagged objects
// behind handles, the futex call, the calling thread's kernel id, layer
// record and owner record, the watch on a thread's end, and the stop points
// of the waits. Internal to the backend; the thread record itself is in
// thread_record.h.
#ifndef RYSYSTEM_LINUX_BACKEND_H
#define RYSYSTEM_LINUX_BACKEND_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "rysystem.h"
#include "rysystem_object.h"

#if defined(__SANITIZE_THREAD__)
#define RYSYSTEM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RYSYSTEM_TSAN 1
#endif
#endif

namespace rysystem {
namespace linux_backend {

using rysystem::Kind;
using rysystem::Object;

struct SystemThread;

// The layer record of the calling thread; null on threads the layer did not
// create. Initial-exec, so that the stop's signal handler reads it without
// calling into the loader; __thread rather than thread_local, which would
// have every use outside the defining file check for an initialiser first.
extern __thread SystemThread* calling_thread __attribute__((tls_model("initial-exec")));

// The calling thread's kernel id, read once per thread (from the C library,
// without a system call: ask_thread_id in thread.cpp) and again in a forked
// child. Unlike a pthread_t, whose storage the next thread may reuse, it is
// not handed to another thread while this one lives.
extern __thread pid_t current_thread_id __attribute__((tls_model("initial-exec")));
pid_t ask_thread_id();
inline pid_t thread_id() {
  const pid_t known = current_thread_id;
  return known != 0 ? known : ask_thread_id();
}

// The monotonic clock, in nanoseconds.
long long monotonic_nanoseconds();

// futex(2) on a 32-bit word; std::atomic<std::uint32_t> is that word.
long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const std::timespec* timeout, std::uint32_t operation_argument);

// Marks the calling thread's wait as a stop point, where a stop acts at once when
// the thread holds no stop hold. The waiter holds nothing there; what a stop
// there leaves to tidy (the futex word the waiter sleeps on, a handle to
// close) is in the thread's record, and the stopped thread tidies it on its
// way out.
class StopPoint {
 public:
  StopPoint();
  ~StopPoint();
  StopPoint(const StopPoint&) = delete;
  StopPoint& operator=(const StopPoint&) = delete;

  // Records the futex word the waiter is about to sleep on. From then until
  // the stop point ends, a stop passes a wake-up on to another sleeper there.
  void sleep_on(std::atomic<std::uint32_t>* word);

  // Whether a stop may act here: the caller is a thread of the layer and
  // holds no stop hold.
  bool active() const { return active_; }

 private:
  SystemThread* const thread_;
  bool active_;
};

struct SystemMutex;

// What a thread owns, as a mutex owner. Read by the stop's signal handler on
// the same thread.
struct Owner {
  std::uint32_t id;  // 0 until the thread first locks
  // Set while the thread is in a slow path of a mutex's lock or release,
  // which may leave it between a mutex's futex word and its list of owned
  // mutexes (the window that glibc's robust list marks with
  // list_op_pending): a stop that lands now is declined and tried again.
  // The fast paths need no flag: their window is their code's address
  // (in_mutex_code).
  bool busy;
  SystemMutex* first_owned;
  // The mutex whose slow path the thread is in, which it may have taken
  // without having listed it yet.
  SystemMutex* acquiring;
  // Whether the thread, waiting for `acquiring`, is counted among its
  // sleepers, and whether it may be the mutex's designated waker: a stop
  // takes both back.
  bool counted;
  bool waking;
};
extern __thread Owner owner_self __attribute__((tls_model("initial-exec")));

// Gives up every mutex the calling thread owns, as its last release would:
// the next waiter, or the next thread to lock, owns it. For a thread that
// ends or is stopped.
void release_owned_mutexes();
// Makes sure that the calling thread's end, however it comes (its routine
// returns, pthread_exit, a stop), gives up what it owns and, for a thread of
// the layer, marks it ended. False when the system has no room for the
// watch.
bool watch_thread_end();
// Whether `address` lies in the code of a mutex's lock or release
// (RYSYSTEM_MUTEX_CODE in rysystem.h): a stop that interrupts the thread
// there is declined. Async-signal-safe.
bool in_mutex_code(std::uintptr_t address);
// Wakes one sleeper on a mutex's word, for a sleeper that was stopped and may
// have taken a release's wake-up with it.
void pass_on_wake_up(std::atomic<std::uint32_t>* word);
// close_handle for a mutex; false for any other handle.
bool close_mutex(Handle handle);

// Settings for the layer's own tests, which make rare timings certain. Never
// set in a program.
namespace testing {
// Called by a waiter for a mutex each time it wakes up, before it reads the
// futex word again.
extern std::atomic<void (*)()> after_wake_up;
// The spin before a waiter sleeps goes on until the mutex is free.
extern std::atomic<bool> endless_spin;
// Called inside create_thread once the new thread exists, with its handle.
extern std::atomic<void (*)(Handle)> after_thread_created;
// Whether a stop is pending for the calling thread, held off by a hold.
bool calling_thread_has_pending_stop();
// The signal a stop sends.
int stop_signal();
// The calling thread's kernel id as its processor-time clock tells it, the
// way thread_id() reads it without a system call; 0 when it cannot be had.
pid_t kernel_id_from_clock();
}  // namespace testing

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_BACKEND_H
