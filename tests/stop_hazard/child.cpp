// One case of the stop-hazard table, as a program of its own: a body of the
// kind a server runs, in a program confined or linked the way servers are,
// is stopped through the system layer again and again, and after each stop
// the program must still allocate, write, fork, spawn, load a library, start
// a thread that uses a thread_local with a destructor, and stop another
// thread. Every step has a bound kept by a watchdog thread that touches no
// lock and no allocator: a step that hangs ends the program with exit code 3
// and the step's name on standard error.
//
//   stop_hazard_child <allocator> <confinement> <body>
//
// allocator: glibc, jemalloc, tcmalloc (preloaded by the caller, checked
// here) or static (this program linked with -static); confinement: none,
// not-dumpable (an ordinary user with PR_SET_DUMPABLE 0, so that the
// threads' /proc/self/task/N/syscall cannot be read) or no-proc (an empty
// file system over /proc in a mount namespace of its own). Exit codes: 0 the
// case held, 1 a check failed, 2 bad arguments, 3 a step hung, 77 the
// confinement is not allowed here.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "linux/runtime_code.h"
#include "rysystem.h"

extern char** environ;

namespace rysystem {
namespace linux_backend {
namespace testing {
// How often the stop's handler declined a thread inside the runtime.
extern std::atomic<int> runtime_declines;
// How many of them came once the grace had run out.
extern std::atomic<int> declines_past_grace;
}  // namespace testing
}  // namespace linux_backend
}  // namespace rysystem

// What the constructor of the blocking library and the callback below wait
// for: they spin in their own code until the gate opens. The library finds
// these in the program (they are exported).
extern "C" {
__attribute__((visibility("default"))) std::atomic<int> stop_hazard_gate_open{1};
__attribute__((visibility("default"))) std::atomic<int> stop_hazard_in_constructor{0};
}

namespace {

// ---------------------------------------------------------------------------
// Output, failures and the watchdog

const char* case_name = "?";
std::atomic<bool> failed{false};

// Writes a line to standard error with write(2) alone: a stopped thread may
// hold stderr's lock.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char text[512];
  int used = std::snprintf(text, sizeof text, "stop_hazard_child %s: ", case_name);
  if (used < 0) return;
  std::va_list arguments;
  va_start(arguments, format);
  const int more = std::vsnprintf(text + used, sizeof text - static_cast<std::size_t>(used), format, arguments);
  va_end(arguments);
  if (more > 0) used += more;
  if (used > static_cast<int>(sizeof text) - 2) used = static_cast<int>(sizeof text) - 2;
  text[used++] = '\n';
  (void)!::write(2, text, static_cast<std::size_t>(used));
}

#define FAIL(...)                \
  do {                           \
    say(__VA_ARGS__);            \
    failed.store(true);          \
  } while (false)

long long now_nanoseconds() {
  std::timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::atomic<const char*> step_name{"starting"};
std::atomic<int> step_round{-1};
std::atomic<long long> step_deadline{0};  // 0: no step under way

constexpr int kStepSeconds = 5;

extern "C" void* watch_the_steps(void*) {
  for (;;) {
    const std::timespec slice{0, 20000000};
    (void)nanosleep(&slice, nullptr);
    const long long deadline = step_deadline.load();
    if (deadline != 0 && now_nanoseconds() > deadline) {
      say("hung: \"%s\" (round %d) did not return within %d s", step_name.load(), step_round.load(),
          kStepSeconds);
      ::_exit(3);
    }
  }
}

// A bounded step: the watchdog ends the program if it has not ended within
// kStepSeconds.
class Step {
 public:
  Step(const char* name, int round) {
    step_name.store(name);
    step_round.store(round);
    step_deadline.store(now_nanoseconds() + kStepSeconds * 1000000000LL);
  }
  ~Step() { step_deadline.store(0); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

// Waits until `condition` holds, within the step's bound.
template <typename Condition>
void await(const char* name, int round, Condition condition) {
  Step step(name, round);
  while (!condition()) sched_yield();
}

// Spins for about `microseconds` in this program's own code.
void spin_for(long microseconds) {
  const long long until = now_nanoseconds() + microseconds * 1000;
  while (now_nanoseconds() < until) {
  }
}

[[noreturn]] void end(int code) { ::_exit(code); }

// Whether /proc is hidden or unreadable here (confine() below).
bool confined = false;

// How many stops told that they cannot read /proc: once per process, by the
// first stop that looked, and only where /proc is unreadable.
std::atomic<int> proc_unreadable_told{0};

// Stops a thread, and notes what the stop told.
// Set while a stop may rightly tell that the condition variable's clean-up
// is unknown (its probe thread was refused); counts how often it told.
bool clean_up_unknown_expected = false;
std::atomic<int> clean_up_unknown_told{0};

bool stop_thread(rysystem::Handle thread) {
  rysystem::StopTrouble trouble;
  const bool stopped = rysystem::terminate_thread(thread, trouble);
  if (trouble.proc_unreadable) proc_unreadable_told.fetch_add(1);
  if (trouble.proc_unreadable && !confined) FAIL("a stop told that /proc cannot be read, where it can");
  if (trouble.cond_clean_up_unknown) {
    if (!clean_up_unknown_expected) FAIL("a stop told that the condition variable's clean-up is unknown");
    clean_up_unknown_told.fetch_add(1);
  }
  return stopped;
}

// After the body's rounds: the stops told of an unreadable /proc at most
// once, and exactly once where `looked` (a stop found the body asleep).
void check_proc_told(bool looked) {
  const int told = proc_unreadable_told.load();
  const int expected = confined && looked ? 1 : 0;
  if (told > 1 || (looked && told != expected)) {
    FAIL("the stops told %d times that /proc cannot be read, not %d", told, expected);
  }
}

// ---------------------------------------------------------------------------
// After each stop: the process is still whole

struct Tracked {
  int value = 1;
  ~Tracked() { value = 0; }
};

thread_local Tracked tracked;  // the first use registers its destructor with the loader's help

extern "C" void* use_a_thread_local(void*) {
  tracked.value = 2;
  return nullptr;
}

std::atomic<std::uint64_t> other_turns{0};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE compute(void* parameter) {
  auto* turns = static_cast<std::atomic<std::uint64_t>*>(parameter);
  for (;;) turns->fetch_add(1, std::memory_order_relaxed);
}

bool is_static_program = false;

void check_whole(int round, std::FILE* file) {
  {
    Step step("allocating after the stop", round);
    for (std::size_t size : {16u, 200u, 4096u, 70000u, 3000000u}) {
      void* const block = std::malloc(size);
      if (block == nullptr) FAIL("malloc(%zu) failed after the stop", size);
      std::memset(block, 1, size);
      std::free(block);
    }
    std::string text;
    for (int i = 0; i < 50; ++i) text += std::to_string(i);
    if (text.size() < 50) FAIL("string building failed");
  }
  if (file != nullptr) {
    Step step("writing into the body's FILE after the stop", round);
    (void)std::fprintf(file, "the program's own line after round %d\n", round);
    (void)std::fflush(file);
  }
  {
    Step step("fork after the stop", round);
    const pid_t child = fork();
    if (child == 0) ::_exit(0);
    if (child < 0) {
      FAIL("fork failed: %s", std::strerror(errno));
    } else {
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) FAIL("the forked child failed");
    }
  }
  {
    Step step("posix_spawn after the stop", round);
    pid_t child = 0;
    char program[] = "/bin/true";
    char* arguments[] = {program, nullptr};
    const int spawned = posix_spawn(&child, program, nullptr, nullptr, arguments, environ);
    if (spawned != 0) {
      FAIL("posix_spawn failed: %s", std::strerror(spawned));
    } else {
      int status = 0;
      (void)waitpid(child, &status, 0);
    }
  }
#if defined(STOP_HAZARD_DYNAMIC)
  {
    Step step("dlopen after the stop", round);
    void* const library = dlopen(STOP_HAZARD_PLAIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      FAIL("dlopen failed: %s", dlerror());
    } else {
      auto* const call = reinterpret_cast<int (*)(int)>(dlsym(library, "stop_hazard_plain_call"));
      if (call == nullptr || call(20) != 21) FAIL("the loaded library does not work");
      (void)dlclose(library);
    }
  }
#endif
  {
    Step step("dl_iterate_phdr after the stop", round);
    int objects = 0;
    (void)dl_iterate_phdr([](dl_phdr_info*, std::size_t, void* count) {
      ++*static_cast<int*>(count);
      return 0;
    }, &objects);
    if (objects == 0) FAIL("dl_iterate_phdr found nothing");
  }
  {
    Step step("a new thread's first thread_local with a destructor after the stop", round);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &use_a_thread_local, nullptr) != 0) {
      FAIL("pthread_create failed");
    } else {
      (void)pthread_join(thread, nullptr);
    }
  }
  {
    Step step("stopping another thread after the stop", round);
    const std::uint64_t before = other_turns.load();
    rysystem::Handle other = rysystem::create_thread(&compute, &other_turns);
    if (other == nullptr) {
      FAIL("create_thread failed");
    } else {
      while (other_turns.load() == before) sched_yield();
      if (!stop_thread(other)) FAIL("the other thread's stop failed");
      (void)rysystem::close_handle(other);
    }
  }
}

// ---------------------------------------------------------------------------
// The bodies

struct Progress {
  std::atomic<std::uint64_t> turns{0};
  void bump() { turns.fetch_add(1, std::memory_order_relaxed); }
};

// Starts `routine`, waits until it is under way, lets it run on for a varied
// while, and stops it; false when the stop failed.
bool start_and_stop(rysystem::ThreadRoutine routine, Progress& progress, int round, std::mt19937& random,
                    int most_microseconds = 2000) {
  const std::uint64_t before = progress.turns.load();
  rysystem::Handle thread = rysystem::create_thread(routine, &progress);
  if (thread == nullptr) {
    FAIL("create_thread failed");
    return false;
  }
  await("the body gets under way", round, [&] { return progress.turns.load() > before + 2; });
  spin_for(std::uniform_int_distribution<long>(0, most_microseconds)(random));
  bool stopped = false;
  {
    Step step("stopping the body", round);
    stopped = stop_thread(thread);
  }
  if (!stopped) FAIL("round %d: the stop failed", round);
  (void)rysystem::close_handle(thread);
  return stopped;
}

// A server thread: reads a request from a pipe, then allocates and writes a
// line for it.
struct Server : Progress {
  int requests[2] = {-1, -1};
  std::FILE* out = nullptr;
};
Server server;

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE serve(void*) {
  for (;;) {
    unsigned char request = 0;
    if (::read(server.requests[0], &request, 1) != 1) continue;
    for (unsigned part = 0; part < 8; ++part) {
      auto* const reply = static_cast<char*>(std::malloc(64 + (request + part) * 16u));
      if (reply != nullptr) std::memset(reply, 'r', 64);
      (void)std::fprintf(server.out, "request %u, part %u, served at %p in %.3f ms\n", request, part,
                         static_cast<void*>(reply), part * 0.125);
      std::free(reply);
    }
    server.bump();
  }
}

// Feeds the server a request about every millisecond: long enough a gap for
// a stop to find the server asleep in its read, short enough that it often
// wakes while the stop goes on.
extern "C" void* feed(void*) {
  for (unsigned char request = 0;; ++request) {
    (void)!::write(server.requests[1], &request, 1);
    const std::timespec pause{0, 1000000};
    (void)nanosleep(&pause, nullptr);
  }
}

void run_server() {
  if (pipe(server.requests) != 0) end(1);
  server.out = std::fopen("/dev/null", "w");
  if (server.out == nullptr) end(1);
  pthread_t feeder;
  if (pthread_create(&feeder, nullptr, &feed, nullptr) != 0) end(1);
  std::mt19937 random(1);
  for (int round = 0; round < 40; ++round) {
    if (!start_and_stop(&serve, server, round, random)) return;
    check_whole(round, server.out);
  }
}

// Allocates and frees, and builds strings.
Progress allocator_user;
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE allocate(void*) {
  for (std::uint64_t turn = 0;; ++turn) {
    std::string text;
    for (std::uint64_t i = 0; i < 20; ++i) text += std::to_string(i * turn);
    void* volatile block = std::malloc(16 + turn % 4096);
    std::free(block);
    auto* const numbers = new int[1 + turn % 64];
    numbers[0] = static_cast<int>(text.size());
    delete[] numbers;
    allocator_user.bump();
  }
}

void run_allocating() {
  std::mt19937 random(2);
  for (int round = 0; round < 20; ++round) {
    if (!start_and_stop(&allocate, allocator_user, round, random)) return;
    check_whole(round, nullptr);
  }
}

// Forks children that end at once, or spawns /bin/true, in a loop.
Progress forker;
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE fork_in_a_loop(void*) {
  for (;;) {
    const pid_t child = fork();
    if (child == 0) ::_exit(0);
    if (child > 0) (void)waitpid(child, nullptr, 0);
    forker.bump();
  }
}

Progress spawner;
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE spawn_in_a_loop(void*) {
  char program[] = "/bin/true";
  char* arguments[] = {program, nullptr};
  for (;;) {
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) == 0) {
      (void)waitpid(child, nullptr, 0);
    }
    spawner.bump();
  }
}

void run_loop(rysystem::ThreadRoutine routine, Progress& progress) {
  std::mt19937 random(3);
  for (int round = 0; round < 10; ++round) {
    if (!start_and_stop(routine, progress, round, random, 5000)) return;
    check_whole(round, nullptr);
  }
}

// The program's own signal thread: every signal blocked, taken one at a time
// with sigwait(), or read from a signalfd.
struct SignalTaker : Progress {
  std::atomic<int> stop_signals_taken{0};
  std::atomic<int> others_taken{0};
};
SignalTaker signal_taker;
int stop_signal() { return SIGRTMIN + 6; }

void note_taken(int signal) {
  if (signal == stop_signal()) {
    signal_taker.stop_signals_taken.fetch_add(1);
  } else {
    signal_taker.others_taken.fetch_add(1);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE take_with_sigwait(void*) {
  sigset_t all;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    signal_taker.bump();
    int signal = 0;
    if (sigwait(&all, &signal) == 0) note_taken(signal);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE take_with_signalfd(void*) {
  sigset_t all;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const int descriptor = signalfd(-1, &all, SFD_CLOEXEC);
  for (;;) {
    signal_taker.bump();
    signalfd_siginfo taken{};
    if (::read(descriptor, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
      note_taken(static_cast<int>(taken.ssi_signo));
    }
  }
}

// Rounds 0 and 1 stop the thread once it blocks every signal: it is never
// sent the stop's signal, and the stop gives up and says so. Round 2 stops
// it as it starts, racing its pthread_sigmask(): it is stopped (the signal
// came first), or the stop gives up and says so; a copy sent in the moment
// before the thread blocked it may be the thread's own (a written limit),
// and is then told too.
void run_signal_thread(rysystem::ThreadRoutine routine) {
  for (int round = 0; round < 3; ++round) {
    const bool racing = round == 2;
    const std::uint64_t before = signal_taker.turns.load();
    const int taken_before = signal_taker.stop_signals_taken.load();
    rysystem::Handle thread = rysystem::create_thread(routine, nullptr);
    if (thread == nullptr) end(1);
    if (!racing) {
      await("the signal thread gets under way", round, [&] { return signal_taker.turns.load() > before; });
    }
    rysystem::StopTrouble trouble;
    bool stopped = false;
    {
      Step step("stopping the signal thread", round);
      stopped = rysystem::terminate_thread(thread, trouble);
    }
    const int taken = signal_taker.stop_signals_taken.load() - taken_before;
    if (!racing && taken != 0) {
      FAIL("round %d: the body's own signal thread took the stop's signal %d times", round, taken);
    }
    if (taken != 0 && !trouble.signal_blocked) FAIL("round %d: the stop's signal was taken, and nothing told", round);
    if (!stopped && !trouble.signal_blocked) FAIL("round %d: not stopped, and nothing told", round);
    if (stopped && !racing) FAIL("round %d: stopped although it blocks every signal", round);
    (void)rysystem::close_handle(thread);
    check_whole(round, nullptr);
  }
}

// A body stopped inside a callback of dl_iterate_phdr, which holds the
// loader's list lock, or inside the constructor of a library it loads, which
// holds the loader's lock: the callback and the constructor spin in their own
// code until the gate opens. The stop begins while they spin; the gate opens
// once the stop has declined at least once, or has returned.
Progress loader_user;
std::atomic<int> in_callback{0};

extern "C" int wait_in_callback(dl_phdr_info*, std::size_t, void*) {
  in_callback.store(1);
  while (stop_hazard_gate_open.load() == 0) {
  }
  return 1;
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE iterate_the_loaded_objects(void*) {
  for (;;) {
    loader_user.bump();
    (void)dl_iterate_phdr(&wait_in_callback, nullptr);
  }
}

std::atomic<int> loader_round{0};
#if defined(STOP_HAZARD_DYNAMIC)
// The copy of the blocking library for each round.
const char* const constructor_libraries[] = {STOP_HAZARD_CONSTRUCTOR_LIBRARIES};
#endif

// Loads the round's library, looks up its entry point and calls it, and
// unloads it, again and again, its constructor running at each load (the
// first time until the gate opens); then does some work of its own, where a
// stop declined inside the loader lands. Past the grace, every signal that
// finds the body inside dlopen, dlsym or dlclose, which hold the loader's
// lock nearly throughout, must still be declined, wherever in the loader or
// the C library's entry points into it.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE load_a_library(void*) {
  for (;;) {
    loader_user.bump();
#if defined(STOP_HAZARD_DYNAMIC)
    for (int load = 0; load < 1000; ++load) {
      void* const library = dlopen(constructor_libraries[loader_round.load()], RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) continue;
      for (int lookup = 0; lookup < 20; ++lookup) {
        auto* const entry = reinterpret_cast<int (*)(int)>(dlsym(library, "stop_hazard_constructor_entry"));
        if (entry == nullptr || entry(lookup) != lookup + 1) FAIL("the loaded library's entry point does not work");
      }
      (void)dlclose(library);
    }
#endif
    for (volatile int work = 0; work < 50000; work = work + 1) {
    }
  }
}

// In `past_grace_round` the gate opens only once the stop's grace has run
// out while the body waits in the loader: from then on, every signal that
// finds the body inside the loader's calls must still be declined.
void run_loader(rysystem::ThreadRoutine routine, std::atomic<int>& inside, int past_grace_round = -1) {
  for (int round = 0; round < 3; ++round) {
    stop_hazard_gate_open.store(0);
    inside.store(0);
    loader_round.store(round);
    rysystem::Handle thread = rysystem::create_thread(routine, nullptr);
    if (thread == nullptr) end(1);
    await("the body gets into the loader's callback", round, [&] { return inside.load() != 0; });
    struct Stopping {
      rysystem::Handle thread;
      std::atomic<int> done{0};
      bool stopped = false;
    } stopping;
    stopping.thread = thread;
    rysystem::linux_backend::testing::runtime_declines.store(0);
    rysystem::linux_backend::testing::declines_past_grace.store(0);
    pthread_t stopper;
    if (pthread_create(&stopper, nullptr, [](void* parameter) -> void* {
          auto* const that = static_cast<Stopping*>(parameter);
          that->stopped = rysystem::terminate_thread(that->thread);
          that->done.store(1);
          return nullptr;
        }, &stopping) != 0) {
      end(1);
    }
    await("the stop begins", round, [&] {
      return stopping.done.load() != 0 || rysystem::linux_backend::testing::runtime_declines.load() > 0;
    });
    if (round == past_grace_round) {
      await("the stop's grace runs out", round, [&] {
        return stopping.done.load() != 0 || rysystem::linux_backend::testing::declines_past_grace.load() > 0;
      });
    }
    stop_hazard_gate_open.store(1);
    {
      Step step("stopping the body in the loader", round);
      (void)pthread_join(stopper, nullptr);
    }
    if (!stopping.stopped) FAIL("round %d: the stop failed", round);
    (void)rysystem::close_handle(thread);
    check_whole(round, nullptr);
  }
}

// A body asleep for good in a call that a signal would cut short: the stop
// must not make it return early (EINTR), whether or not /proc can be read;
// where it cannot, the first stop tells so, and no other.
struct Sleeper : Progress {
  std::atomic<int> early{0};
  std::atomic<clockid_t> clock{0};
  std::atomic<bool> have_clock{false};
  int never[2] = {-1, -1};
};
Sleeper sleeper;

void note_clock() {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
    sleeper.clock.store(clock);
    sleeper.have_clock.store(true);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE sleep_in_nanosleep(void*) {
  note_clock();
  for (;;) {
    sleeper.bump();
    const std::timespec long_time{30, 0};
    if (nanosleep(&long_time, nullptr) == -1 && errno == EINTR) sleeper.early.fetch_add(1);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE sleep_in_poll(void*) {
  note_clock();
  for (;;) {
    sleeper.bump();
    pollfd one{sleeper.never[0], POLLIN, 0};
    if (poll(&one, 1, 30000) == -1 && errno == EINTR) sleeper.early.fetch_add(1);
  }
}

long long processor_time(clockid_t clock) {
  std::timespec used{};
  if (clock_gettime(clock, &used) != 0) return -1;
  return static_cast<long long>(used.tv_sec) * 1000000000LL + used.tv_nsec;
}

// Waits until the thread of `clock` has not run for 5 ms: asleep.
void await_asleep(clockid_t clock, int round) {
  Step step("the body falls asleep", round);
  long long used = processor_time(clock);
  long long still_since = now_nanoseconds();
  while (now_nanoseconds() - still_since < 5000000) {
    const long long now_used = processor_time(clock);
    if (now_used != used) {
      used = now_used;
      still_since = now_nanoseconds();
    }
    sched_yield();
  }
}

void run_sleeper(rysystem::ThreadRoutine routine) {
  if (pipe(sleeper.never) != 0) end(1);
  for (int round = 0; round < 3; ++round) {
    sleeper.turns.store(0);
    sleeper.early.store(0);
    sleeper.have_clock.store(false);
    rysystem::Handle thread = rysystem::create_thread(routine, nullptr);
    if (thread == nullptr) end(1);
    await("the body gets under way", round, [&] { return sleeper.turns.load() > 0 && sleeper.have_clock.load(); });
    await_asleep(sleeper.clock.load(), round);
    {
      Step step("stopping the sleeping body", round);
      if (!stop_thread(thread)) FAIL("round %d: the stop failed", round);
    }
    if (sleeper.early.load() != 0) {
      FAIL("round %d: the body's sleep returned early with EINTR %d times", round, sleeper.early.load());
    }
    if (sleeper.turns.load() != 1) {
      FAIL("round %d: the body's sleep returned %llu times", round,
           static_cast<unsigned long long>(sleeper.turns.load() - 1));
    }
    (void)rysystem::close_handle(thread);
    check_whole(round, nullptr);
  }
  check_proc_told(true);
}

// A body waiting on a std::condition_variable: stopped there, it leaves the
// mutex unlocked, and the condition variable works for new waiters.
struct CondWaiter : Progress {
  std::mutex mutex;
  std::condition_variable ready;
  bool never = false;  // guarded by mutex
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE wait_on_the_condition(void* parameter) {
  auto* const waiter = static_cast<CondWaiter*>(parameter);
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->bump();
  while (!waiter->never) waiter->ready.wait(lock);
  return 0;
}

// Stops a waiter of a fresh condition variable and checks what it left;
// `before_the_stop` runs once the waiter waits.
void stop_a_cond_waiter(int round, bool expect_given_back, void (*before_the_stop)() = nullptr) {
  CondWaiter* const waiter = new CondWaiter;  // left to the stopped thread's lost frames
  rysystem::Handle thread = rysystem::create_thread(&wait_on_the_condition, waiter);
  if (thread == nullptr) end(1);
  await("the body waits on the condition variable", round, [&] {
    if (waiter->turns.load() == 0 || !waiter->mutex.try_lock()) return false;
    waiter->mutex.unlock();  // locked: the waiter has let it go in its wait
    return true;
  });
  if (before_the_stop != nullptr) before_the_stop();
  {
    Step step("stopping the waiter", round);
    if (!stop_thread(thread)) FAIL("round %d: the stop failed", round);
  }
  (void)rysystem::close_handle(thread);
  if (!expect_given_back) return;
  if (!waiter->mutex.try_lock()) {
    FAIL("round %d: the stopped waiter left the condition variable's mutex locked", round);
    return;
  }
  {
    Step step("a new waiter after the stop", round);
    std::unique_lock<std::mutex> lock(waiter->mutex, std::adopt_lock);
    waiter->ready.notify_all();
    (void)waiter->ready.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void run_cond_waiter() {
  for (int round = 0; round < 3; ++round) {
    stop_a_cond_waiter(round, true);
    check_whole(round, nullptr);
  }
  check_proc_told(true);
}

// The user's queue of real-time signals full: a stop cannot send its signal.
// It must tell, and not wait for ever in silence; once there is room again,
// a stop works.
Progress computer;
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE compute_in_a_loop(void*) {
  for (;;) computer.bump();
}

void run_full_queue() {
  // The queue's count is the user's, over all of its processes: an ordinary
  // user of its own keeps other processes' signals out of it. Not nobody
  // (65534), whom the cases without a readable /proc run as: their stops'
  // signals would come and go in the same count, and make room.
  constexpr uid_t queue_user = 65533;
  if (geteuid() == 0 &&
      (setresgid(queue_user, queue_user, queue_user) != 0 || setresuid(queue_user, queue_user, queue_user) != 0)) {
    end(1);
  }
  const rlimit low{16, 16};
  if (setrlimit(RLIMIT_SIGPENDING, &low) != 0) end(1);
  const int filler = SIGRTMIN + 1;
  sigset_t set;
  (void)sigemptyset(&set);
  (void)sigaddset(&set, filler);
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the threads started from here inherit it
  int queued = 0;
  while (queued < 1000 && pthread_sigqueue(pthread_self(), filler, sigval{}) == 0) ++queued;
  rysystem::Handle thread = rysystem::create_thread(&compute_in_a_loop, nullptr);
  if (thread == nullptr) end(1);
  await("the body gets under way", 0, [&] { return computer.turns.load() > 0; });
  rysystem::StopTrouble trouble;
  bool stopped = false;
  {
    Step step("stopping with the signal queue full", 0);
    stopped = rysystem::terminate_thread(thread, trouble);
  }
  if (!trouble.signal_queue_full) FAIL("the full signal queue was not told");
  if (stopped) FAIL("stopped although no signal could be sent");
  // Room again: the filler signals are taken back.
  const std::timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) == filler) {
  }
  if (!stopped) {
    Step step("stopping once the queue has room", 0);
    if (!rysystem::terminate_thread(thread)) FAIL("the stop failed once the queue had room");
  }
  (void)rysystem::close_handle(thread);
  check_whole(0, nullptr);
}

// Code of the program's own in .text.unlikely, where the runtime's cold
// parts lie as well.
__attribute__((cold, noinline)) void own_cold_code() { say("the program's cold code ran"); }

// The runtime is found by address in a program that links it in as well:
// the C and C++ runtimes' code counts as the runtime (a stop there is
// declined), the program's own does not (a computing body is stopped at
// once, never declined), and no stop tells of runtime code it cannot tell.

void run_runtime_in_program() {
  rysystem::linux_backend::refresh_runtime_code();
  rysystem::linux_backend::RuntimeCode code;
  rysystem::linux_backend::copy_runtime_code(code);
  struct Function {
    const char* name;
    std::uintptr_t address;
  };
  const Function runtime[] = {
      {"malloc", reinterpret_cast<std::uintptr_t>(&malloc)},
      {"free", reinterpret_cast<std::uintptr_t>(&free)},
      {"fprintf", reinterpret_cast<std::uintptr_t>(&fprintf)},
      {"fork", reinterpret_cast<std::uintptr_t>(&fork)},
      {"posix_spawn", reinterpret_cast<std::uintptr_t>(&posix_spawn)},
      {"pthread_mutex_lock", reinterpret_cast<std::uintptr_t>(&pthread_mutex_lock)},
      {"pthread_cond_timedwait", reinterpret_cast<std::uintptr_t>(&pthread_cond_timedwait)},
      {"fputs", reinterpret_cast<std::uintptr_t>(&fputs)},
      {"abi::__cxa_guard_acquire", reinterpret_cast<std::uintptr_t>(&abi::__cxa_guard_acquire)},
      {"abi::__cxa_allocate_exception", reinterpret_cast<std::uintptr_t>(&abi::__cxa_allocate_exception)},
  };
  for (const Function& function : runtime) {
    if (!code.contains(function.address)) {
      FAIL("%s (%#jx) is not counted as the runtime", function.name, static_cast<std::uintmax_t>(function.address));
    }
  }
  // Cold by its declaration: in the C++ runtime's part of .text.unlikely,
  // which only the symbol table tells (a written limit where it is stripped).
  const auto cold = reinterpret_cast<std::uintptr_t>(&std::__throw_length_error);
#if defined(STOP_HAZARD_STRIPPED)
  if (code.contains(cold)) FAIL("the runtime's cold code is counted in a stripped program");
#else
  if (!code.contains(cold)) FAIL("the runtime's cold code (%#jx) is not counted", static_cast<std::uintmax_t>(cold));
#endif
  const Function own[] = {
      {"the body", reinterpret_cast<std::uintptr_t>(&compute_in_a_loop)},
      {"the program's cold code", reinterpret_cast<std::uintptr_t>(&own_cold_code)},
      {"the layer's stop",
       reinterpret_cast<std::uintptr_t>(static_cast<bool (*)(rysystem::Handle)>(&rysystem::terminate_thread))},
      {"the step's watchdog", reinterpret_cast<std::uintptr_t>(&watch_the_steps)},
  };
  for (const Function& function : own) {
    if (code.contains(function.address)) {
      FAIL("%s (%#jx) is counted as the runtime", function.name, static_cast<std::uintmax_t>(function.address));
    }
  }
  if (failed.load()) {
    for (int i = 0; i < code.count; ++i) {
      say("the runtime: %#jx-%#jx", static_cast<std::uintmax_t>(code.ranges[i].begin),
          static_cast<std::uintmax_t>(code.ranges[i].end));
    }
  }
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = computer.turns.load();
    rysystem::Handle thread = rysystem::create_thread(&compute_in_a_loop, nullptr);
    if (thread == nullptr) end(1);
    await("the body gets under way", round, [&] { return computer.turns.load() > before; });
    rysystem::linux_backend::testing::runtime_declines.store(0);
    rysystem::StopTrouble trouble;
    {
      Step step("stopping the body", round);
      if (!rysystem::terminate_thread(thread, trouble)) FAIL("round %d: the stop failed", round);
    }
    if (trouble.runtime_in_program) FAIL("round %d: the stop told of runtime code it could not tell", round);
    const int declines = rysystem::linux_backend::testing::runtime_declines.load();
    if (declines != 0) FAIL("round %d: the body's own code was declined %d times", round, declines);
    (void)rysystem::close_handle(thread);
    check_whole(round, nullptr);
  }
}

}  // namespace

// The condition-variable clean-up is learned once, on a probe thread that
// the first stop in such a wait starts. Refused once (EAGAIN), it must be
// tried again by a later stop. The program defines pthread_create, which
// the layer linked into it calls: the next creation after a refusal is set
// fails.
#if defined(STOP_HAZARD_DYNAMIC)
namespace {
std::atomic<int> refusals{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = refusals.load();
  while (left > 0) {
    if (refusals.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attributes, routine, argument);
}

namespace {
void run_refused_probe() {
  // The first stop that ends a waiter inside the runtime starts the probe:
  // refused, that stop cannot give the mutex back.
  clean_up_unknown_expected = true;
  stop_a_cond_waiter(0, false, [] { refusals.store(1); });
  clean_up_unknown_expected = false;
  refusals.store(0);
  if (clean_up_unknown_told.load() != 1) {
    FAIL("the stop whose probe was refused told %d times that a waiter's mutex may stay locked, not once",
         clean_up_unknown_told.load());
  }
  for (int round = 1; round < 3; ++round) {
    stop_a_cond_waiter(round, true);
    check_whole(round, nullptr);
  }
}
}  // namespace
#endif

namespace {

// ---------------------------------------------------------------------------
// Program kinds

void check_allocator(const char* allocator) {
  if (std::strcmp(allocator, "static") == 0) {
    if (!is_static_program) {
      say("this program is not statically linked");
      end(2);
    }
    return;
  }
#if defined(STOP_HAZARD_DYNAMIC)
  void* const malloc_address = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info{};
  if (malloc_address == nullptr || dladdr(malloc_address, &info) == 0 || info.dli_fname == nullptr) {
    say("cannot tell where malloc is");
    end(2);
  }
#if defined(__SANITIZE_ADDRESS__)
  const char* const glibc_malloc = "libasan.so";  // the sanitizer's allocator stands in for the C library's
#else
  const char* const glibc_malloc = "libc.so";
#endif
  const char* const expected = std::strcmp(allocator, "glibc") == 0 ? glibc_malloc : allocator;
  if (std::strstr(info.dli_fname, expected) == nullptr) {
    say("malloc is in %s, not in %s", info.dli_fname, expected);
    end(2);
  }
#else
  say("a statically linked program has the C library's allocator only");
  end(2);
#endif
}

// Whether the calling thread's /proc/thread-self/syscall can be read.
bool proc_syscall_readable() {
  const int file = ::open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  (void)::close(file);
  return true;
}

void write_file(const char* path, const char* text) {
  const int file = ::open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0) return;
  (void)!::write(file, text, std::strlen(text));
  (void)::close(file);
}

// Before any thread starts (a user namespace needs a single thread).
void confine(const char* confinement) {
  if (std::strcmp(confinement, "none") == 0) return;
  if (std::strcmp(confinement, "not-dumpable") == 0) {
    // As root the files stay readable to their owner: become an ordinary user.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      say("cannot become an ordinary user: %s", std::strerror(errno));
      end(77);
    }
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) end(1);
  } else if (std::strcmp(confinement, "no-proc") == 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
    if (unshare(flags) != 0) {
      say("no mount namespace here: %s", std::strerror(errno));
      end(77);
    }
    if (uid != 0) {
      char map[64];
      write_file("/proc/self/setgroups", "deny");
      (void)std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
      write_file("/proc/self/uid_map", map);
      (void)std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
      write_file("/proc/self/gid_map", map);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      say("cannot hide /proc: %s", std::strerror(errno));
      end(77);
    }
  } else {
    say("no confinement named %s", confinement);
    end(2);
  }
  if (proc_syscall_readable()) {
    say("/proc/thread-self/syscall is still readable");
    end(1);
  }
  confined = true;
}

struct BodyCase {
  const char* name;
  void (*run)();
};

const BodyCase bodies[] = {
    {"server", &run_server},
    {"allocating", &run_allocating},
    {"fork-loop", [] { run_loop(&fork_in_a_loop, forker); }},
    {"spawn-loop", [] { run_loop(&spawn_in_a_loop, spawner); }},
    {"sigwait-thread", [] { run_signal_thread(&take_with_sigwait); }},
    {"signalfd-thread", [] { run_signal_thread(&take_with_signalfd); }},
    {"dl-iterate-phdr-callback", [] { run_loader(&iterate_the_loaded_objects, in_callback); }},
    {"library-constructor", [] { run_loader(&load_a_library, stop_hazard_in_constructor, 1); }},
    {"nanosleep", [] { run_sleeper(&sleep_in_nanosleep); }},
    {"poll", [] { run_sleeper(&sleep_in_poll); }},
    {"condition-variable", &run_cond_waiter},
    {"full-signal-queue", &run_full_queue},
    {"runtime-in-program", &run_runtime_in_program},
#if defined(STOP_HAZARD_DYNAMIC)
    {"refused-probe", &run_refused_probe},
#endif
};

}  // namespace

int main(int argc, char** argv) {
#if defined(STOP_HAZARD_DYNAMIC)
  is_static_program = false;
#else
  is_static_program = true;
#endif
  if (argc != 4) {
    say("usage: %s <allocator> <confinement> <body>", argv[0]);
    return 2;
  }
  static std::string name = std::string(argv[1]) + " " + argv[2] + " " + argv[3];
  case_name = name.c_str();
  const BodyCase* body = nullptr;
  for (const BodyCase& one : bodies) {
    if (std::strcmp(one.name, argv[3]) == 0) body = &one;
  }
  if (body == nullptr) {
    say("no body named %s", argv[3]);
    return 2;
  }
  check_allocator(argv[1]);
  confine(argv[2]);
  pthread_t watchdog;
  if (pthread_create(&watchdog, nullptr, &watch_the_steps, nullptr) != 0) return 1;
  body->run();
  check_proc_told(false);
  end(failed.load() ? 1 : 0);
}
