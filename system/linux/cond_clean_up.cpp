// Condition-variable waits jumped over (cond_clean_up.h).
//
// The stop leaves the routine by a jump (siglongjmp), which runs the
// cancellation clean-up that each skipped wait of pthread_cond_wait
// registered, as pthread_cancel would: it takes the thread off the condition
// variable's count of waiters, and locks the mutex handed to the wait again.
// That mutex was the body's to lock again only once the wait returned, so the
// stopped thread gives it back. Which of the C library's clean-ups is the
// condition variable's, and where its mutex lies in that clean-up's argument,
// the C library keeps to itself; the layer learns both once, from a wait of
// its own, the first time a stop ends a thread inside the runtime.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "linux/backend.h"
#include "linux/cond_clean_up.h"
#include "linux/proc_look.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {

__thread bool probing_cond_wait __attribute__((tls_model("initial-exec"))) = false;

namespace {

// Not declared for C++ by <pthread.h>, but the C library's exported
// interface for C's pthread_cleanup_push: the head of the calling thread's
// chain of clean-ups is the `__prev` of a buffer pushed and popped again.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                      void* argument) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute) noexcept;

extern "C" void no_clean_up(void*) {}

// The calling thread's innermost cancellation clean-up; async-signal-safe.
_pthread_cleanup_buffer* innermost_clean_up() {
  _pthread_cleanup_buffer mark{};
  _pthread_cleanup_push(&mark, &no_clean_up, nullptr);
  _pthread_cleanup_buffer* const innermost = mark.__prev;
  _pthread_cleanup_pop(&mark, 0);
  return innermost;
}

// What was learned: the condition variable's clean-up routine (null until
// known) and the slot of its argument, read as an array of pointers, that
// holds the mutex.
std::atomic<void (*)(void*)> cond_clean_up{nullptr};
std::atomic<int> cond_clean_up_mutex_slot{-1};
constexpr int clean_up_slots = 4;  // what the argument surely holds: its first pointers
constexpr int clean_ups_searched = 16;  // of the chain, from the innermost

// The wait the layer learns from, on a thread of its own.
pthread_mutex_t probe_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t probe_cond = PTHREAD_COND_INITIALIZER;
bool probe_over = false;  // guarded by probe_mutex
std::atomic<pid_t> probe_id{0};
std::atomic<std::uint32_t> probe_answers{0};  // futex word

}  // namespace

void learn_from_probe() {
  _pthread_cleanup_buffer* buffer = innermost_clean_up();
  for (int n = 0; buffer != nullptr && n < clean_ups_searched; buffer = buffer->__prev, ++n) {
    void* const* const slots = static_cast<void* const*>(buffer->__arg);
    if (slots == nullptr) continue;
    int cond_slot = -1;
    int mutex_slot = -1;
    for (int i = 0; i < clean_up_slots; ++i) {
      if (slots[i] == &probe_cond) cond_slot = i;
      if (slots[i] == &probe_mutex) mutex_slot = i;
    }
    if (cond_slot >= 0 && mutex_slot >= 0) {
      cond_clean_up_mutex_slot.store(mutex_slot, std::memory_order_relaxed);
      cond_clean_up.store(buffer->__routine, std::memory_order_release);
      break;
    }
  }
  probe_answers.fetch_add(1, std::memory_order_release);
  wake_all(&probe_answers);
}

void note_cond_waits(SystemThread* self) {
  void (*const routine)(void*) = cond_clean_up.load(std::memory_order_acquire);
  if (routine == nullptr) return;
  const int slot = cond_clean_up_mutex_slot.load(std::memory_order_relaxed);
  _pthread_cleanup_buffer* buffer = innermost_clean_up();
  for (int n = 0; buffer != nullptr && n < clean_ups_searched &&
                  self->handed_back_count < SystemThread::most_handed_back;
       buffer = buffer->__prev, ++n) {
    if (buffer->__routine != routine || buffer->__arg == nullptr) continue;
    self->handed_back[self->handed_back_count++] =
        static_cast<pthread_mutex_t*>(static_cast<void* const*>(buffer->__arg)[slot]);
  }
}

// The clean-up waits until it has the mutex, so the thread owns each.
void give_back_cond_mutexes(SystemThread* self) {
  for (int i = 0; i < self->handed_back_count; ++i) {
    pthread_mutex_t* const mutex = self->handed_back[i];
    if (mutex->__data.__owner == thread_id()) (void)pthread_mutex_unlock(mutex);
  }
  self->handed_back_count = 0;
}

namespace {

// The wait the layer learns the condition variable's clean-up from (above).
extern "C" void* cond_wait_probe(void*) {
  probing_cond_wait = true;
  (void)unblock_stop_signal();
  std::timespec deadline{};
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return nullptr;
  deadline.tv_sec += 2;  // the learner never takes that long
  if (pthread_mutex_lock(&probe_mutex) != 0) return nullptr;
  probe_id.store(thread_id(), std::memory_order_release);
  while (!probe_over && pthread_cond_timedwait(&probe_cond, &probe_mutex, &deadline) != ETIMEDOUT) {
  }
  (void)pthread_mutex_unlock(&probe_mutex);  // the probe's own lock
  return nullptr;
}

// The probe's processor time in nanoseconds; -1 when it cannot be read.
long long probe_time(pthread_t probe) {
  clockid_t clock = 0;
  std::timespec used{};
  if (pthread_getcpuclockid(probe, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  return used.tv_sec * 1000000000LL + used.tv_nsec;
}

// Signals the probe while it sleeps in its wait, until it has found the
// clean-up, for a bounded number of tries. Asleep is what /proc shows, or,
// where /proc cannot be read, a processor time that stood still between two
// looks a fifth of a millisecond apart: a signal that comes before the wait
// teaches nothing, and the next is sent. The tries are signals sent, and the
// whole is bounded in time within the probe's own deadline: on a loaded
// machine the new probe may wait tens of milliseconds for a processor before
// it reaches its wait, and looks at a probe not yet there must not use the
// tries up. If the clean-up is not found, a stop in such a wait leaves its
// mutex locked. False when no probe thread could be started: a later stop
// tries again.
bool learn_cond_clean_up() {
  pthread_t probe;
  if (pthread_create(&probe, nullptr, &cond_wait_probe, nullptr) != 0) return false;
  long long last_time = -1;
  TaskFiles files(0);  // the probe's
  const long long give_up_at = monotonic_nanoseconds() + 1000000000LL;
  int signals = 0;
  while (signals < 100 && cond_clean_up.load(std::memory_order_acquire) == nullptr &&
         monotonic_nanoseconds() < give_up_at) {
    const pid_t id = probe_id.load(std::memory_order_acquire);
    const std::uint32_t seen = probe_answers.load(std::memory_order_acquire);
    files.bind(id);
    Look look = id != 0 ? look_at(files) : Look{Look::unknown, 0, -1};
    if (id != 0 && look.kind == Look::unknown) {
      const long long now_time = probe_time(probe);
      if (now_time >= 0 && now_time == last_time) look = Look{Look::asleep, 0, SYS_futex};
      last_time = now_time;
    }
    if (look.kind == Look::asleep && look.call == SYS_futex) {
      if (::syscall(SYS_tgkill, ::getpid(), id, stop_signal()) != 0) break;
      ++signals;
      sleep_while(&probe_answers, seen, 10000000);
    } else {
      sleep_while(&probe_answers, seen, 200000);
    }
  }
  if (pthread_mutex_lock(&probe_mutex) == 0) {
    probe_over = true;
    (void)pthread_cond_signal(&probe_cond);
    (void)pthread_mutex_unlock(&probe_mutex);
  }
  (void)pthread_join(probe, nullptr);  // fails only on a bad argument
  return true;
}

// Whether the clean-up was learned (or tried for good): idle, being
// learned by one stopper, or done. A fork child whose parent was learning
// starts again.
constexpr int not_learned = 0;
constexpr int learning = 1;
constexpr int learned = 2;
std::atomic<int> learn_state{not_learned};

// The parent's learner and probe are not in the child: what they left is
// made anew, the probe's mutex too, which the probe may have held at the
// fork. A stale id would have the child's learner signal a thread that is
// not there and give up; a stale end, a new probe that does not wait.
extern "C" void learn_again_in_child() {
  int state = learning;
  if (!learn_state.compare_exchange_strong(state, not_learned)) return;
  static const pthread_mutex_t fresh_mutex = PTHREAD_MUTEX_INITIALIZER;
  static const pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
  probe_mutex = fresh_mutex;
  probe_cond = fresh_cond;
  probe_over = false;
  probe_id.store(0, std::memory_order_relaxed);
}

pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

extern "C" void watch_forks() {
  // Fails only when memory runs out; such a child would wait for a learner
  // that is not there, and its stops in a condition variable's wait with it.
  (void)pthread_atfork(nullptr, nullptr, &learn_again_in_child);
}

}  // namespace

void learn_cond_clean_up_once() {
  (void)pthread_once(&fork_watch_once, &watch_forks);
  for (;;) {
    int state = learn_state.load(std::memory_order_acquire);
    if (state == learned) return;
    if (state == not_learned && learn_state.compare_exchange_strong(state, learning)) {
      learn_state.store(learn_cond_clean_up() ? learned : not_learned, std::memory_order_release);
      return;
    }
    const std::timespec pause{0, 200000};
    (void)nanosleep(&pause, nullptr);  // another stopper learns it
  }
}

bool cond_clean_up_tried() { return learn_state.load(std::memory_order_acquire) == learned; }

bool cond_clean_up_unknown() {
  return learn_state.load(std::memory_order_acquire) == learned &&
         cond_clean_up.load(std::memory_order_acquire) == nullptr;
}

}  // namespace linux_backend
}  // namespace rysystem
