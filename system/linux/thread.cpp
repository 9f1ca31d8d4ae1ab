// Linux backend of the system layer: threads, stop holds and the forced stop.
// See rysystem.h for the contract.
//
// A thread handle is a reference-counted record shared by the handles and the
// thread itself. A thread's end comes in two steps. The last thing the layer
// runs on it, from a destructor of thread-specific data (which runs however
// the thread ends, after the thread_local destructors of its body), marks it
// ended on a futex word: a waiter sleeps there, at a stop point. Then the
// first waiter joins the system thread, which returns once the kernel says
// the thread is gone, with the C library's thread exit and every other
// library's thread-end code run; the others wait for that join. So a wait
// returns only once no code of the thread runs any more. A thread whose
// handles are all closed before anyone joined it is detached.
//
// The forced stop is a signal, and only one at a time: the stopper sends it
// to the target thread, whose handler (on an alternate stack of the layer's
// own) looks at where it was interrupted:
//  - inside a stop hold (a count in the thread's record), away from a stop
//    point: it marks the stop pending and returns; the outermost
//    allow_stops() acts on it;
//  - inside the C or C++ runtime or the loader (the code of the libraries
//    that the stopper listed for it, by address): it returns, and the stopper
//    sends the signal again a little later, once the first was answered,
//    until the grace time is up;
//  - anywhere else, or past the grace time: it jumps back to the thread's
//    entry frame, which nothing on the way out unwinds.
// From the entry frame the stopped thread does for itself what the routine no
// longer can: it gives up the mutexes it owns, passes on a wake-up it may
// have taken, closes a handle a stopped wait was to close, and then ends as
// every layer thread does. The stopper waits for its end as a waiter does.
// A stop that lands while the thread is between a mutex's word and its list
// of owned mutexes is declined like one inside the runtime, however long the
// grace has run: that takes a few instructions.
//
// A target asleep in the kernel is not signalled to be looked at: the stopper
// reads where it sleeps from /proc (its state, and the place its system call
// returns to), so that no call of the body returns early for a look that
// declines. A target asleep at one place inside the runtime is ended there
// after a short grace; one asleep anywhere else, at once.
//
// A signal that gets no answer is not sent again: the stopper finds out why
// from /proc and from the signal's disposition. A target that blocks the
// signal is stopped once it unblocks it; a program that took the signal over
// gets the layer's handler back; a signal the body took with sigwait() is
// sent again. Each is told to the caller of the stop.
//
// One stopper drives a stop; others that come meanwhile wait for the mark. A
// stopper that is itself stopped while it waits for a target whose stop is
// pending stops waiting, so that two threads that stop each other both end.
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rysystem.h"
#include "linux/backend.h"

namespace rysystem {
namespace linux_backend {

__thread SystemThread* calling_thread __attribute__((tls_model("initial-exec"))) = nullptr;

__thread pid_t current_thread_id __attribute__((tls_model("initial-exec"))) = 0;

// Where the code of the C and C++ runtimes and the loader lies: the
// executable segments of the libraries a stop must not cut a thread off in.
struct CodeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

struct RuntimeCode {
  static constexpr int capacity = 48;
  CodeRange ranges[capacity];
  int count = 0;

  bool contains(std::uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= ranges[i].begin && address < ranges[i].end) return true;
    }
    return false;
  }
};

struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}

  ThreadRoutine routine;
  void* parameter;
  std::atomic<int> references{2};  // the handles and the thread
  std::atomic<int> handles{1};
  pthread_t system_thread{};  // set by create_thread, before any handle is seen
  std::atomic<std::uint32_t> ended{0};  // futex word: 1 once the layer is done with the thread
  std::atomic<std::uint32_t> joined{not_joined};  // futex word, one of the states below
  std::atomic<pid_t> kernel_id{0};  // set as the thread begins

  static constexpr std::uint32_t not_joined = 0;
  static constexpr std::uint32_t joining = 1;  // a waiter joins it
  static constexpr std::uint32_t gone = 2;  // joined: no code of it runs any more
  static constexpr std::uint32_t detached = 3;  // every handle was closed first

  // The stopper's side.
  std::atomic<bool> stop_claimed{false};  // one stopper drives the stop
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> force{false};  // the grace time is up
  std::atomic<std::uint32_t> answers{0};  // futex word, raised by each answer of the handler
  std::atomic<std::uintptr_t> declined_at{0};  // where the handler last found it in the runtime
  RuntimeCode runtime;  // written by the driving stopper before stop_requested

  // The thread's own, read by its signal handler on the same thread.
  std::atomic<int> holds{1};  // a new thread begins inside the layer
  std::atomic<bool> pending{false};
  std::atomic<bool> at_stop_point{false};
  std::atomic<bool> leaving{false};
  std::atomic<std::atomic<std::uint32_t>*> asleep_on{nullptr};
  std::atomic<Handle> close_after_wait{nullptr};
  // The mutexes of the condition-variable waits a stop jumps over, which
  // the jump locks again (below).
  static constexpr int most_handed_back = 4;
  pthread_mutex_t* handed_back[most_handed_back] = {};
  int handed_back_count = 0;
  char* signal_stack = nullptr;
  sigjmp_buf exit_jump;
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<Handle>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

SystemThread* as_thread(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::thread ? static_cast<SystemThread*>(object)
                                                           : nullptr;
}

void release_reference(SystemThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

void wake_all(std::atomic<std::uint32_t>* word) { (void)futex(word, FUTEX_WAKE, INT_MAX, nullptr, 0); }

// Sleeps while `word` still reads `value`, for at most `nanoseconds`.
void sleep_while(std::atomic<std::uint32_t>* word, std::uint32_t value, long nanoseconds) {
  const std::timespec slice{0, nanoseconds};
  (void)futex(word, FUTEX_WAIT, value, &slice, 0);
}

// Waits while `word` still reads `value`, for at most `nanoseconds`: the
// first `spin` of them by reading it, for what is due within a few tens of
// microseconds (a futex's wake-up alone takes about as long), then asleep.
void wait_while(std::atomic<std::uint32_t>* word, std::uint32_t value, long nanoseconds, long spin) {
  const long long until = monotonic_nanoseconds() + spin;
  while (word->load(std::memory_order_acquire) == value) {
    if (monotonic_nanoseconds() >= until) return sleep_while(word, value, nanoseconds - spin);
  }
}

// ---------------------------------------------------------------------------
// Where the runtime's code is

bool is_runtime_library(const char* path) {
  static const char* const names[] = {"libc.so",     "libstdc++.so", "libgcc_s.so", "libm.so",
                                      "ld-linux",    "libpthread.so", "libdl.so",   "librt.so",
                                      "libasan.so",  "libubsan.so",  "liblsan.so",  "libtsan.so",
                                      "libc++.so",   "libc++abi.so", "libunwind.so",
                                      // the kernel's code in the process: clock_gettime,
                                      // which the runtimes call with their locks held
                                      "linux-vdso.so", "linux-gate.so"};
  const char* const slash = std::strrchr(path, '/');
  const char* const file = slash != nullptr ? slash + 1 : path;
  for (const char* name : names) {
    if (std::strncmp(file, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

extern "C" int list_runtime_code(dl_phdr_info* info, std::size_t, void* data) {
  auto* code = static_cast<RuntimeCode*>(data);
  if (info->dlpi_name == nullptr || !is_runtime_library(info->dlpi_name)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && code->count < RuntimeCode::capacity; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    code->ranges[code->count++] = CodeRange{begin, begin + segment.p_memsz};
  }
  return 0;
}

// How many objects the loader has loaded and unloaded so far.
struct LoadCount {
  unsigned long long adds;
  unsigned long long subs;
};

extern "C" int read_load_count(dl_phdr_info* info, std::size_t size, void* data) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    *static_cast<LoadCount*>(data) = LoadCount{info->dlpi_adds, info->dlpi_subs};
  }
  return 1;  // the first object tells
}

// Fills `code` for a stop. A walk of the loaded objects takes microseconds,
// so each stopper keeps the list it made and walks again only once an object
// was loaded or unloaded since (or when the loader keeps no count).
void find_runtime_code(RuntimeCode& code) {
  thread_local RuntimeCode known;
  thread_local LoadCount known_at{0, 0};
  LoadCount now{0, 0};
  (void)dl_iterate_phdr(&read_load_count, &now);
  if (now.adds == 0 || now.adds != known_at.adds || now.subs != known_at.subs) {
    known = RuntimeCode{};
    (void)dl_iterate_phdr(&list_runtime_code, &known);
    known_at = now;
  }
  code = known;
}

// ---------------------------------------------------------------------------
// Condition-variable waits jumped over
//
// The stop leaves the routine by a jump, which runs the clean-up that each
// skipped wait of pthread_cond_wait registered, as a cancellation would: it
// takes the thread off the condition variable's count of waiters, and locks
// the mutex handed to the wait again. That mutex was the body's to lock again
// only once the wait returned, so the stopped thread gives it back. Which of
// the C library's clean-ups is the condition variable's, and where its mutex
// lies in that clean-up's argument, the C library keeps to itself; the layer
// learns both once, from a wait of its own, the first time a stop ends a
// thread inside the runtime.

// Not declared for C++ by <pthread.h>, but the C library's exported
// interface for C's pthread_cleanup_push: the head of the calling thread's
// chain of clean-ups is the `__prev` of a buffer pushed and popped again.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                      void* argument) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute) noexcept;

extern "C" void no_clean_up(void*) {}

// The calling thread's innermost clean-up; safe in a signal handler.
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
constexpr int clean_ups_looked_at = 16;

// The wait the layer learns from, on a thread of its own.
pthread_mutex_t probe_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t probe_cond = PTHREAD_COND_INITIALIZER;
bool probe_over = false;  // guarded by probe_mutex
std::atomic<pid_t> probe_id{0};
std::atomic<std::uint32_t> probe_answers{0};  // futex word
__thread bool probing __attribute__((tls_model("initial-exec"))) = false;

// On the probe, from the stop's handler while it waits: finds the clean-up
// whose argument names the probe's condition variable and mutex.
void learn_from_probe() {
  _pthread_cleanup_buffer* buffer = innermost_clean_up();
  for (int n = 0; buffer != nullptr && n < clean_ups_looked_at; buffer = buffer->__prev, ++n) {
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

// From the stop's handler on the thread about to leave: notes the mutexes
// of the condition-variable waits the jump is to skip.
void note_cond_waits(SystemThread* self) {
  void (*const routine)(void*) = cond_clean_up.load(std::memory_order_acquire);
  if (routine == nullptr) return;
  const int slot = cond_clean_up_mutex_slot.load(std::memory_order_relaxed);
  _pthread_cleanup_buffer* buffer = innermost_clean_up();
  for (int n = 0; buffer != nullptr && n < clean_ups_looked_at &&
                  self->handed_back_count < SystemThread::most_handed_back;
       buffer = buffer->__prev, ++n) {
    if (buffer->__routine != routine || buffer->__arg == nullptr) continue;
    self->handed_back[self->handed_back_count++] =
        static_cast<pthread_mutex_t*>(static_cast<void* const*>(buffer->__arg)[slot]);
  }
}

// After the jump, on the stopped thread: gives back what the clean-ups
// locked. The clean-up waits until it has the mutex, so the thread owns each.
void give_back_cond_mutexes(SystemThread* self) {
  for (int i = 0; i < self->handed_back_count; ++i) {
    pthread_mutex_t* const mutex = self->handed_back[i];
    if (mutex->__data.__owner == thread_id()) (void)pthread_mutex_unlock(mutex);
  }
  self->handed_back_count = 0;
}

// ---------------------------------------------------------------------------
// The stop signal and its handler

int stop_signal() { return SIGRTMIN + 6; }

pthread_once_t handler_once = PTHREAD_ONCE_INIT;
std::atomic<bool> handler_installed{false};

std::uintptr_t interrupted_at(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->pc);
#else
  (void)machine;
  return 0;  // unknown: taken as the routine's own code
#endif
}

// Tells the stopper that the handler has looked.
void answer(SystemThread* thread) {
  thread->answers.fetch_add(1, std::memory_order_release);
  wake_all(&thread->answers);
}

// Leaves the routine for the thread's entry frame, skipping every frame in
// between: nothing of them runs but the C library's clean-ups of its own
// waits (above).
[[noreturn]] void leave_routine(SystemThread* thread) {
  thread->leaving.store(true, std::memory_order_relaxed);
  note_cond_waits(thread);
  siglongjmp(thread->exit_jump, 1);
}

}  // namespace

// Test settings, defined with the others near the end of this file.
namespace testing {
extern std::atomic<std::uintptr_t> one_runtime_place;
extern std::atomic<int> runtime_declines;
}  // namespace testing

namespace {

extern "C" void on_stop_signal(int, siginfo_t*, void* context) {
  SystemThread* const self = calling_thread;
  if (self == nullptr && probing) {
    const int saved_errno = errno;
    learn_from_probe();
    errno = saved_errno;
    return;
  }
  if (self == nullptr || self->leaving.load(std::memory_order_relaxed) ||
      !self->stop_requested.load(std::memory_order_acquire)) {
    return;  // not a stop of ours, or one already acting
  }
  if (!self->at_stop_point.load(std::memory_order_relaxed)) {
    const int saved_errno = errno;
    if (self->holds.load(std::memory_order_relaxed) > 0) {
      self->pending.store(true, std::memory_order_relaxed);
      answer(self);
      errno = saved_errno;
      return;
    }
    const std::uintptr_t fixed = testing::one_runtime_place.load(std::memory_order_relaxed);
    const std::uintptr_t at = fixed != 0 ? fixed : interrupted_at(context);
    if (owner_self.busy ||
        (!self->force.load(std::memory_order_relaxed) && self->runtime.contains(at))) {
      testing::runtime_declines.fetch_add(1, std::memory_order_relaxed);
      self->declined_at.store(at, std::memory_order_relaxed);
      answer(self);
      errno = saved_errno;
      return;
    }
  }
  leave_routine(self);
}

bool set_handler() {
  struct sigaction action {};
  action.sa_sigaction = &on_stop_signal;
  // The routine's own calls go on as if nothing came; the handler needs
  // nothing of the routine's stack.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  return sigemptyset(&action.sa_mask) == 0 && sigaction(stop_signal(), &action, nullptr) == 0;
}

// fork() copies the parent's signal handlers before its memory: a handler
// another thread installs in between is missing in a child that finds it
// installed. The child puts it back.
extern "C" void reinstall_handler_in_child() {
  if (handler_installed) handler_installed = set_handler();
}

void install_handler() {
  handler_installed = set_handler();
  // Fails only when memory runs out; a stop in such a child finds the
  // handler gone and puts it back before it signals.
  (void)pthread_atfork(nullptr, nullptr, &reinstall_handler_in_child);
}

// Whether the stop's signal still has the layer's handler; puts it back when
// the program took the signal over (a handler of its own, SIG_IGN or
// SIG_DFL).
bool handler_was_taken() {
  struct sigaction current {};
  if (sigaction(stop_signal(), nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_stop_signal) return false;
  (void)set_handler();
  return true;
}

bool unblock_stop_signal() {
  sigset_t set;
  return sigemptyset(&set) == 0 && sigaddset(&set, stop_signal()) == 0 &&
         pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

// ---------------------------------------------------------------------------
// A thread's life

// What a stopped thread does on its way out, for the routine that no longer
// can. A further stop has nothing left to act on. The mutexes go first,
// before the destructors of the thread's thread_local objects run.
void tidy_after_stop(SystemThread* thread) {
  thread->holds.store(1, std::memory_order_relaxed);
  give_back_cond_mutexes(thread);
  release_owned_mutexes();
  if (std::atomic<std::uint32_t>* const word = thread->asleep_on.exchange(nullptr)) {
    pass_on_wake_up(word);
  }
  if (Handle const waited = thread->close_after_wait.exchange(nullptr)) (void)close_handle(waited);
}

// The thread's alternate signal stack, for the stop's handler: allocated as
// the thread begins, and let go of as the layer's end of the thread comes
// (from the heap rather than mapped: a mapping's removal costs every other
// thread's processor a flush). A thread that cannot have one takes the
// signal on its own stack.
void give_signal_stack(SystemThread* thread) {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  std::size_t size = 64 * 1024;
  if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size) size = static_cast<std::size_t>(minimum) * 4;
  char* const memory = new (std::nothrow) char[size];
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    delete[] memory;
    return;
  }
  thread->signal_stack = memory;
}

void take_back_signal_stack(SystemThread* thread) {
  if (thread->signal_stack == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Should it fail (only on the stack itself, where no handler of ours runs
  // now), the memory stays allocated rather than be a stack that is gone.
  if (sigaltstack(&off, nullptr) == 0) delete[] thread->signal_stack;
  thread->signal_stack = nullptr;
}

// The layer's end of one of its threads: the last it touches of the record.
void end_layer_thread(SystemThread* thread) {
  // The stop's signal may come as late as this thread's exit (a copy sent
  // before the stopper saw an answer), when the last reference below may
  // have freed the record. From here on the handler finds no record and lets
  // it pass.
  calling_thread = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  take_back_signal_stack(thread);
  thread->ended.store(1, std::memory_order_release);
  wake_all(&thread->ended);
  answer(thread);
  release_reference(thread);
}

// The end of any thread that locked a mutex or that the layer started, from
// the thread-specific data's destructor, which runs on every way a thread
// ends (its routine returns, pthread_exit, a stop; the main thread's
// pthread_exit too), once the thread_local destructors have run. Code that
// runs after it and locks again watches again, and comes here again.
extern "C" void on_thread_end(void*) {
  release_owned_mutexes();
  if (SystemThread* const self = calling_thread) end_layer_thread(self);
}

pthread_once_t end_watch_once = PTHREAD_ONCE_INIT;
pthread_key_t end_watch_key;
std::atomic<bool> have_end_watch{false};

// A forked child's only thread asks its kernel id again; its owner id and
// what it owns it keeps.
extern "C" void after_fork_in_child() {
  current_thread_id = 0;
  if (SystemThread* const self = calling_thread) self->kernel_id.store(thread_id());
}

// Unloading the library (or the process's exit) takes the watch away, so
// that no thread that ends later calls into code that is gone.
__attribute__((destructor)) void forget_end_watch() {
  if (have_end_watch) (void)pthread_key_delete(end_watch_key);  // fails only for a key not made
  have_end_watch = false;
}

extern "C" void make_end_watch() {
  have_end_watch = pthread_key_create(&end_watch_key, &on_thread_end) == 0;
  // Fails only when memory runs out; the child would then go on with the
  // parent's kernel id for its thread, which only a stop of it reads.
  (void)pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

extern "C" void* thread_start(void* parameter) {
  auto* const self = static_cast<SystemThread*>(parameter);
  calling_thread = self;
  self->kernel_id.store(thread_id(), std::memory_order_release);
  give_signal_stack(self);
  const bool watched = watch_thread_end();
  // The creator's signal mask is inherited; the stop's signal must get through.
  (void)unblock_stop_signal();  // fails only on a bad argument
  answer(self);  // a stopper waiting for the kernel id sends at once
  if (sigsetjmp(self->exit_jump, 1) == 0) {
    allow_stops();  // a stop sent during the start acts here, before the routine
    (void)self->routine(self->parameter);
    hold_stops();
  } else {
    tidy_after_stop(self);
  }
  // Without a watch, the end comes here, where the routine returns or a stop
  // lands, before the thread_local destructors and the C library's exit.
  if (!watched) on_thread_end(nullptr);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Waiting and stopping

// Sleeps while `word` reads `value`; false on a failure of the futex.
bool sleep_until_changed(std::atomic<std::uint32_t>* word, std::uint32_t value) {
  while (word->load(std::memory_order_acquire) == value) {
    if (futex(word, FUTEX_WAIT, value, nullptr, 0) != 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The second step of a thread's end, once the layer has marked it ended: the
// first waiter joins it, the others wait for that join. The join takes only
// the thread's last steps (other libraries' thread-end code, the C library's
// exit), and holds stops, so that no stop leaves the join half done.
bool join(SystemThread* thread) {
  StopHold hold;
  for (;;) {
    std::uint32_t state = thread->joined.load(std::memory_order_acquire);
    if (state == SystemThread::gone) return true;
    if (state == SystemThread::not_joined) {
      if (!thread->joined.compare_exchange_strong(state, SystemThread::joining,
                                                  std::memory_order_acq_rel)) {
        continue;
      }
      // The thread's last steps are short: try for a while before sleeping.
      const long long until = monotonic_nanoseconds() + 30000;
      int result = EBUSY;
      while (result == EBUSY && monotonic_nanoseconds() < until) {
        result = pthread_tryjoin_np(thread->system_thread, nullptr);
      }
      if (result == EBUSY) result = pthread_join(thread->system_thread, nullptr);
      const bool joined = result == 0;
      thread->joined.store(SystemThread::gone, std::memory_order_release);
      wake_all(&thread->joined);
      return joined;
    }
    if (state == SystemThread::detached ||
        !sleep_until_changed(&thread->joined, SystemThread::joining)) {
      return false;  // cannot be: a waiter holds a handle
    }
  }
}

// Waits for the thread's end, at a stop point, then joins it.
bool wait_until_gone(SystemThread* thread) {
  {
    StopPoint stop_point;
    if (!sleep_until_changed(&thread->ended, 0)) return false;
  }
  return join(thread);
}

// Waits for the end of a thread whose stop another stopper drives, or that
// will end at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  while (thread->ended.load(std::memory_order_acquire) == 0) {
    if (self != nullptr && self->pending.load(std::memory_order_relaxed)) return false;
    sleep_while(&thread->ended, 0, 1000000);
  }
  return join(thread);
}

// Reads a small file of /proc into `text` with plain system calls (no
// allocation, no lock); false when it cannot.
bool read_proc(const char* path, char* text, std::size_t size) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t got = ::read(file, text, size - 1);
  (void)::close(file);  // a descriptor only read from: nothing to lose
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// Where the kernel has thread `id` of this process: running (or ready to
// run), asleep with the place its system call returns to, or unknown (no
// /proc, or the thread is gone).
struct Look {
  enum Kind { unknown, running, asleep } kind;
  std::uintptr_t place;
  long call;  // the system call it sleeps in; -1 for a sleep outside one
};

// Whether system call `call` waits for something that may never come (a
// lock, data, a signal, time): a thread asleep in one waits there for good.
// A thread asleep in any other call (memory mapped or given back, a page
// read in) is inside a short piece of the runtime's own work, maybe holding
// one of its locks, and comes out by itself.
bool waits_for_good(long call) {
  static const long waits[] = {
      SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_futex,
      SYS_nanosleep, SYS_clock_nanosleep, SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_wait4,
      SYS_waitid, SYS_rt_sigsuspend, SYS_rt_sigtimedwait, SYS_accept, SYS_accept4, SYS_connect,
      SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg, SYS_sendto, SYS_sendmsg, SYS_msgrcv, SYS_msgsnd,
      SYS_semop, SYS_semtimedop, SYS_io_getevents, SYS_mq_timedreceive, SYS_mq_timedsend,
      SYS_flock, SYS_fcntl,
#if defined(SYS_poll)
      SYS_poll,
#endif
#if defined(SYS_select)
      SYS_select,
#endif
#if defined(SYS_pause)
      SYS_pause,
#endif
#if defined(SYS_epoll_wait)
      SYS_epoll_wait,
#endif
  };
  for (const long wait : waits) {
    if (call == wait) return true;
  }
  return false;
}

// The processor time the thread has used, in nanoseconds; -1 when it
// cannot be read (the thread is gone).
long long processor_time(const SystemThread* thread) {
  clockid_t clock = 0;
  std::timespec time{};
  if (pthread_getcpuclockid(thread->system_thread, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    return -1;
  }
  return time.tv_sec * 1000000000LL + time.tv_nsec;
}

// Whether the thread runs on a processor: its processor time moves within
// a few microseconds. Asking is far cheaper than the first look through
// /proc at a thread, for which the kernel makes the thread's entries there.
bool is_on_a_processor(const SystemThread* thread) {
  const long long first = processor_time(thread);
  const long long until = monotonic_nanoseconds() + 20000;
  while (first >= 0) {
    const long long now = processor_time(thread);
    if (now != first) return now >= 0;
    if (monotonic_nanoseconds() >= until) return false;
  }
  return false;
}

Look look_at(pid_t id) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(id));
  char text[256];
  if (!read_proc(path, text, sizeof text)) return {Look::unknown, 0, -1};
  if (std::strncmp(text, "running", 7) == 0) return {Look::running, 0, -1};
  // "nr arg... sp pc", or "-1 sp pc" for a sleep outside a system call.
  const char* const last = std::strrchr(text, ' ');
  if (last == nullptr) return {Look::unknown, 0, -1};
  return {Look::asleep, static_cast<std::uintptr_t>(std::strtoull(last + 1, nullptr, 16)),
          std::strtol(text, nullptr, 10)};
}

// Whether a look says the thread waits for good, or cannot say.
bool stuck_in_a_wait(const Look& look) {
  return look.kind == Look::unknown || (look.kind == Look::asleep && waits_for_good(look.call));
}

// What /proc says of the stop's signal for thread `id`: whether the thread
// blocks it, and whether a copy waits for it.
struct SignalState {
  bool known;
  bool blocked;
  bool waiting;
};

bool mask_has(const char* text, const char* field, int signal) {
  const char* const at = std::strstr(text, field);
  if (at == nullptr) return false;
  const unsigned long long mask = std::strtoull(at + std::strlen(field), nullptr, 16);
  return signal <= 64 && ((mask >> (signal - 1)) & 1u) != 0;
}

SignalState signal_state(pid_t id) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(id));
  char text[2048];
  if (!read_proc(path, text, sizeof text)) return {false, false, false};
  const int signal = stop_signal();
  return {true, mask_has(text, "SigBlk:", signal),
          mask_has(text, "SigPnd:", signal) || mask_has(text, "ShdPnd:", signal)};
}

// The wait the layer learns the condition variable's clean-up from (above).
extern "C" void* cond_wait_probe(void*) {
  probing = true;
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

// Signals the probe while /proc shows it asleep in its wait, until it has
// found the clean-up, for a bounded number of tries. Without /proc, or if
// the clean-up is not found, a stop in such a wait leaves its mutex locked.
extern "C" void learn_cond_clean_up() {
  pthread_t probe;
  if (pthread_create(&probe, nullptr, &cond_wait_probe, nullptr) != 0) return;
  for (int attempt = 0; attempt < 100 && cond_clean_up.load(std::memory_order_acquire) == nullptr;
       ++attempt) {
    const pid_t id = probe_id.load(std::memory_order_acquire);
    const std::uint32_t seen = probe_answers.load(std::memory_order_acquire);
    const Look look = id != 0 ? look_at(id) : Look{Look::unknown, 0, -1};
    if (look.kind == Look::asleep && look.call == SYS_futex) {
      if (::syscall(SYS_tgkill, ::getpid(), id, stop_signal()) != 0) break;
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
}

pthread_once_t cond_clean_up_once = PTHREAD_ONCE_INIT;

// Ends the grace of a stop: from now on the thread is ended wherever it is,
// inside the runtime too, maybe in a condition variable's wait.
void end_grace(SystemThread* thread) {
  (void)pthread_once(&cond_clean_up_once, &learn_cond_clean_up);
  thread->force.store(true, std::memory_order_relaxed);
}

// The stop's grace inside the runtime ends once the thread has been found
// asleep at one place there for a few looks over a short while (a read, a
// sleep: it is not waited for longer), or, for a thread that moves, once it
// has been found there at stop_grace_looks different places and never
// outside for two seconds: a thread that moves gets many chances to be found
// outside. A look that finds it where it was before, not asleep, says
// nothing: it may not have run since.
bool terminate(SystemThread* thread, StopTrouble& trouble) {
  SystemThread* const self = calling_thread;
  if (thread == self) return false;
  if (thread->ended.load(std::memory_order_acquire) != 0) return join(thread);
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  find_runtime_code(thread->runtime);
  if (const std::uintptr_t fixed = testing::one_runtime_place.load()) {
    thread->runtime.ranges[0] = CodeRange{fixed, fixed + 1};
    thread->runtime.count = 1;
  }
  thread->stop_requested.store(true, std::memory_order_release);
  const long long start = monotonic_nanoseconds();
  const long long deadline = start + stop_grace_milliseconds * 1000000LL;
  const long long moving_deadline = start + 2000000000LL;
  constexpr int looks_to_call_it_asleep = 4;
  constexpr long long asleep_grace = 1000000;  // ns found asleep at one place
  constexpr long answer_wait = 1000000;  // ns a signal is given before the stopper asks why
  int places = 0;
  int same_place = 0;
  std::uintptr_t last_place = 0;
  std::uintptr_t asleep_at = 0;
  int asleep_looks = 0;
  long long asleep_since = 0;
  long long asleep_used = -1;  // its processor time when first found there
  long pause = 20000;
  bool outstanding = false;  // a signal was sent and not answered yet
  long long unanswered_since = 0;
  constexpr long long why_after = 20000000;  // ns without an answer before asking why
  std::uint32_t seen = 0;
  bool looked = false;
  for (;;) {
    if (thread->ended.load(std::memory_order_acquire) != 0) return join(thread);
    if (thread->pending.load(std::memory_order_acquire)) return await_stop(thread, self);
    const pid_t target = thread->kernel_id.load(std::memory_order_acquire);
    const long long now = monotonic_nanoseconds();
    // A thread declined at the same place again and again, past the time, is
    // stuck there (asleep, when /proc could not tell). One that moves is
    // found outside the runtime sooner or later, however little of its time
    // it spends there (a loop of allocations under a sanitizer, of writes
    // into a FILE): it is ended inside only when it has not been, at many
    // places, for a long while.
    if (!thread->force.load(std::memory_order_relaxed) && now >= deadline &&
        ((places >= stop_grace_looks && now >= moving_deadline) ||
         (same_place >= 8 && target != 0 && stuck_in_a_wait(look_at(target))))) {
      end_grace(thread);
    }
    if (!outstanding) {
      // A target asleep inside the runtime, outside the layer's own waits and
      // holds, is looked at through /proc: a signal would cut its call short.
      if (target != 0 && !thread->at_stop_point.load(std::memory_order_relaxed) &&
          thread->holds.load(std::memory_order_relaxed) == 0 &&
          !thread->force.load(std::memory_order_relaxed)) {
        // The first look at a thread that computes needs no /proc.
        const bool first = !looked;
        looked = true;
        const Look look = first && is_on_a_processor(thread) ? Look{Look::running, 0, -1} : look_at(target);
        if (look.kind == Look::asleep && thread->runtime.contains(look.place) &&
            !waits_for_good(look.call)) {
          sleep_while(&thread->ended, 0, 250000);  // it comes out by itself
          continue;
        }
        if (look.kind == Look::asleep && thread->runtime.contains(look.place)) {
          // Asleep there for good only if it has not run since: a thread
          // that waits at one place again and again (for a lock of the
          // runtime that others take in turn) moves on in between.
          const long long used = processor_time(thread);
          if (look.place != asleep_at || used != asleep_used) {
            asleep_at = look.place;
            asleep_used = used;
            asleep_looks = 0;
            asleep_since = now;
          }
          if (++asleep_looks < looks_to_call_it_asleep || now - asleep_since < asleep_grace) {
            sleep_while(&thread->ended, 0, 250000);
            continue;
          }
          end_grace(thread);
        } else {
          asleep_at = 0;
        }
      }
      seen = thread->answers.load(std::memory_order_acquire);
      if (target == 0) {
        sleep_while(&thread->answers, seen, answer_wait);  // it is about to start
        continue;
      }
      // With the signal's default action, the signal would end the process.
      if (handler_was_taken()) trouble.signal_taken = true;
      const long sent = ::syscall(SYS_tgkill, ::getpid(), target, stop_signal());
      // A thread that has ended meanwhile cannot take the signal any more,
      // and one that took its id since ignores it: it is not being stopped.
      // With the process's or the user's queue of signals full, try again.
      if (sent != 0 && errno != ESRCH) {
        if (errno != EAGAIN) return false;
        sleep_while(&thread->ended, 0, answer_wait);
        continue;
      }
      outstanding = sent == 0;
      if (!outstanding) continue;
    }
    wait_while(&thread->answers, seen, answer_wait, 60000);
    if (thread->answers.load(std::memory_order_acquire) == seen) {
      // No answer yet. A handler that runs late (the target waits for a
      // processor) answers in the end; after a while without one, find out
      // why, and send again only for a signal that is gone unanswered.
      if (unanswered_since == 0) unanswered_since = monotonic_nanoseconds();
      if (monotonic_nanoseconds() - unanswered_since < why_after) continue;
      if (handler_was_taken()) {
        trouble.signal_taken = true;
        outstanding = false;
        unanswered_since = 0;
        continue;
      }
      const SignalState state = signal_state(target);
      if (state.known && state.blocked && state.waiting) {
        trouble.signal_blocked = true;  // it comes once the target unblocks it
      } else if (state.known && !state.waiting && !state.blocked) {
        outstanding = false;  // taken with sigwait(), or a handler of the body's
        unanswered_since = 0;
      }
#if defined(RYSYSTEM_TSAN)
      // ThreadSanitizer hands the signal over only at the target's next call
      // into its runtime.
      if (monotonic_nanoseconds() >= deadline) trouble.waits_for_call = true;
#endif
      continue;
    }
    outstanding = false;
    unanswered_since = 0;
    // Declined inside the runtime: give the thread a moment to get out, a
    // short one while it moves, a growing one while it is found in one place.
    const std::uintptr_t place = thread->declined_at.load(std::memory_order_relaxed);
    if (place != last_place) {
      ++places;
      same_place = 0;
      pause = 20000;
    } else {
      ++same_place;
      if (pause < 1000000) pause *= 2;
    }
    last_place = place;
    sleep_while(&thread->ended, 0, pause);
  }
}

}  // namespace

namespace testing {
std::atomic<void (*)(Handle)> after_thread_created{nullptr};
bool calling_thread_has_pending_stop() {
  return calling_thread != nullptr && calling_thread->pending.load(std::memory_order_relaxed);
}
int stop_signal() { return linux_backend::stop_signal(); }
// When set, the runtime's code is this one address alone for the stops that
// begin from then on, and the stop's handler takes every thread it
// interrupts as being there: a target is declined at one place for as long
// as the grace lets it.
std::atomic<std::uintptr_t> one_runtime_place{0};
// How many times the stop's handler declined a thread found inside the
// runtime (or between a mutex's word and its list).
std::atomic<int> runtime_declines{0};
}  // namespace testing

bool watch_thread_end() {
  (void)pthread_once(&end_watch_once, &make_end_watch);
  // The value only has to be other than null; the destructor reads the
  // thread's own records.
  return have_end_watch && pthread_setspecific(end_watch_key, &owner_self) == 0;
}

pid_t ask_thread_id() {
  current_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  return current_thread_id;
}

long long monotonic_nanoseconds() {
  std::timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const std::timespec* timeout, std::uint32_t operation_argument) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "");
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG,
                   value, timeout, reinterpret_cast<std::uint32_t*>(word), operation_argument);
}

StopPoint::StopPoint() : thread_(calling_thread), active_(false) {
  if (thread_ == nullptr || thread_->holds.load(std::memory_order_relaxed) != 0) return;
  active_ = true;
  thread_->at_stop_point.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

StopPoint::~StopPoint() {
  if (!active_) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->at_stop_point.store(false, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->asleep_on.store(nullptr, std::memory_order_relaxed);
}

void StopPoint::sleep_on(std::atomic<std::uint32_t>* word) {
  if (!active_) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->asleep_on.store(word, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace linux_backend

using linux_backend::calling_thread;
using linux_backend::SystemThread;

void hold_stops() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  self->holds.store(self->holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void allow_stops() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int left = self->holds.load(std::memory_order_relaxed) - 1;
  self->holds.store(left, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (left == 0 && self->pending.load(std::memory_order_relaxed) &&
      !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
}

int let_stops_in() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int opened = self->holds.load(std::memory_order_relaxed);
  self->holds.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (self->pending.load(std::memory_order_relaxed) && !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
  return opened;
}

void stops_let_in_end(int opened) {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  self->holds.store(opened, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  if (routine == nullptr) return nullptr;
  StopHold hold;
  (void)pthread_once(&linux_backend::handler_once, &linux_backend::install_handler);
  auto* thread = new (std::nothrow) SystemThread(routine, parameter);
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->system_thread, nullptr, &linux_backend::thread_start, thread) != 0) {
    delete thread;
    return nullptr;
  }
  if (void (*const created)(Handle) = linux_backend::testing::after_thread_created.load()) {
    created(thread);
  }
  return thread;
}

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && linux_backend::wait_until_gone(thread);
}

// The handle is the calling thread's to close from the moment of the call:
// a stop in the wait leaves its closing to the stopped thread's way out.
bool wait_for_thread_and_close(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  SystemThread* const self = calling_thread;
  if (self != nullptr) self->close_after_wait.store(handle, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const bool ended = linux_backend::wait_until_gone(thread);
  StopHold hold;
  if (self != nullptr) self->close_after_wait.store(nullptr, std::memory_order_relaxed);
  (void)close_handle(handle);
  return ended;
}

bool terminate_thread(Handle handle) {
  StopTrouble ignored;
  return terminate_thread(handle, ignored);
}

bool terminate_thread(Handle handle, StopTrouble& trouble) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  StopHold hold;
  (void)pthread_once(&linux_backend::handler_once, &linux_backend::install_handler);
  return linux_backend::handler_installed && linux_backend::terminate(thread, trouble);
}

bool is_calling_thread(Handle handle) {
  const SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && thread == calling_thread;
}

Handle duplicate_handle(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return nullptr;
  thread->references.fetch_add(1, std::memory_order_relaxed);
  thread->handles.fetch_add(1, std::memory_order_relaxed);
  return thread;
}

bool close_handle(Handle handle) {
  StopHold hold;
  if (linux_backend::close_mutex(handle)) return true;
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  // The last handle detaches a thread nobody joined: no one can wait for it
  // any more, and the system frees it when it ends.
  bool detached = true;
  if (thread->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::uint32_t state = SystemThread::not_joined;
    if (thread->joined.compare_exchange_strong(state, SystemThread::detached,
                                               std::memory_order_acq_rel)) {
      detached = pthread_detach(thread->system_thread) == 0;
    }
  }
  linux_backend::release_reference(thread);
  return detached;
}

bool thread_runs(Handle handle) {
  const SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && thread->ended.load(std::memory_order_acquire) == 0;
}

}  // namespace rysystem
