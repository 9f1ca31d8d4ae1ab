// The stop's signal as a body and the program around it see it, each case in
// a child process of its own: a body asleep in an interruptible call never
// sees the call return early; a body with almost no stack left is stopped
// all the same; a body that blocks the signal, also under a low limit of
// queued signals, is stopped only once it unblocks it, and the stop tells;
// a program that took the signal over is told, and the stop still works; a
// program that cannot read /proc is told once, and no call of a body asleep
// returns early all the same; a C library whose condition-variable clean-up
// the layer cannot learn is told once, and the stopped waiter's mutex stays
// locked as the report says.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <alloca.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycomutex.h"
#include "rycothread.h"

// A C library whose condition-variable wait uses no clean-up chain the
// layer can read: while hide_clean_up_chain is set, the C library's interface
// for C's pthread_cleanup_push, which the layer reads the chain's head
// through, shows an empty chain. The C library's own waits still push their
// clean-ups on the real chain, and the stop's jump still runs them. The
// program defines both functions; the toolkit calls these (exported,
// tests/CMakeLists.txt). The real ones are found before main, so that the
// stop's handler never calls dlsym.
namespace {
std::atomic<bool> hide_clean_up_chain{false};
using CleanUpPush = void (*)(_pthread_cleanup_buffer*, void (*)(void*), void*);
using CleanUpPop = void (*)(_pthread_cleanup_buffer*, int);
const CleanUpPush real_clean_up_push = reinterpret_cast<CleanUpPush>(dlsym(RTLD_NEXT, "_pthread_cleanup_push"));
const CleanUpPop real_clean_up_pop = reinterpret_cast<CleanUpPop>(dlsym(RTLD_NEXT, "_pthread_cleanup_pop"));
}  // namespace

#define VISIBLE __attribute__((visibility("default")))
extern "C" VISIBLE void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                              void* argument) noexcept {
  if (!hide_clean_up_chain.load()) return real_clean_up_push(buffer, routine, argument);
  buffer->__routine = routine;
  buffer->__arg = argument;
  buffer->__prev = nullptr;
}

extern "C" VISIBLE void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute) noexcept {
  if (!hide_clean_up_chain.load()) return real_clean_up_pop(buffer, execute);
  if (execute != 0) buffer->__routine(buffer->__arg);
}
#undef VISIBLE

namespace {

using vexaryco_test::eventually;
using vexaryco_test::returns_in_time;

constexpr int kRounds = 5;
// Far longer than any stop takes: a call that returns by itself fails the case.
constexpr int kLongSeconds = 30;

// A body that makes one interruptible call over and over, counting the calls
// that came back early with EINTR.
class Waiting : public RyCoThread {
 public:
  explicit Waiting(std::function<int()> call) : call_(std::move(call)) {}
  void run() override {
    for (;;) {
      calls.fetch_add(1);
      if (call_() == -1 && errno == EINTR) early.fetch_add(1);
    }
  }
  std::atomic<int> calls{0};
  std::atomic<int> early{0};

 private:
  const std::function<int()> call_;
};

struct Fds {
  Fds() {
    (void)pipe(pipe_ends);
    (void)socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    timeval bound{kLongSeconds, 0};
    (void)setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    (void)epoll_ctl(epoll, EPOLL_CTL_ADD, pipe_ends[0], &event);
    (void)sem_init(&semaphore, 0, 0);
  }
  int pipe_ends[2] = {-1, -1};
  int sockets[2] = {-1, -1};
  int epoll = -1;
  sem_t semaphore;
};

Fds& fds() {
  static Fds made;
  return made;
}

struct WaitCase {
  const char* name;
  std::function<int()> call;
};

const std::vector<WaitCase>& wait_cases() {
  static const std::vector<WaitCase> cases = {
      {"Nanosleep", [] {
         timespec span{kLongSeconds, 0};
         return nanosleep(&span, nullptr);
       }},
      {"Usleep", [] { return usleep(999999); }},
      {"Poll", [] {
         pollfd one{fds().pipe_ends[0], POLLIN, 0};
         return poll(&one, 1, kLongSeconds * 1000);
       }},
      {"Select", [] {
         fd_set read_set;
         FD_ZERO(&read_set);
         FD_SET(fds().pipe_ends[0], &read_set);
         timeval bound{kLongSeconds, 0};
         return select(fds().pipe_ends[0] + 1, &read_set, nullptr, nullptr, &bound);
       }},
      {"EpollWait", [] {
         epoll_event event{};
         return epoll_wait(fds().epoll, &event, 1, kLongSeconds * 1000);
       }},
      {"SemTimedwait", [] {
         timespec until{};
         (void)clock_gettime(CLOCK_REALTIME, &until);
         until.tv_sec += kLongSeconds;
         return sem_timedwait(&fds().semaphore, &until);
       }},
      {"RecvWithATimeout", [] {
         char byte = 0;
         return static_cast<int>(recv(fds().sockets[0], &byte, 1, 0));
       }},
      {"Pause", [] { return pause(); }},
  };
  return cases;
}

void stop_in_wait(const WaitCase& wait_case) {
  for (int round = 0; round < kRounds; ++round) {
    Waiting body(wait_case.call);
    body.start();
    ASSERT_TRUE(eventually([&] { return body.calls.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // asleep in the call by now
    ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
    EXPECT_EQ(body.early.load(), 0) << "the stop's looks cut the call short";
    EXPECT_EQ(body.calls.load(), 1) << "the call returned";
  }
}

// A body that blocks every signal for a while, then unblocks them and
// computes. The stop must not return before the unblock.
class Blocking : public RyCoThread {
 public:
  void run() override {
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blocked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    unblocked = true;
    (void)pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<bool> blocked{false};
  std::atomic<bool> unblocked{false};
  std::atomic<std::uint64_t> spins{0};
};

void stop_a_blocking_body() {
  vexaryco_test::RecordingHook hook;
  Blocking body;
  body.start();
  ASSERT_TRUE(eventually([&] { return body.blocked.load(); }));
  ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
  EXPECT_TRUE(body.unblocked) << "stop() returned while the body still ran";
  ASSERT_EQ(hook.count(), 1u) << "the blocked signal was not told";
  EXPECT_EQ(hook.reports()[0].file_name(), "rycothread.cpp");
}

class Computing : public RyCoThread {
 public:
  void run() override {
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> spins{0};
};

std::atomic<int> program_handler_calls{0};
void program_handler(int) { program_handler_calls.fetch_add(1); }

void stop_after_the_signal_was_taken(void (*handler)(int)) {
  vexaryco_test::RecordingHook hook;
  for (int round = 0; round < 2; ++round) {
    Computing body;
    body.start();
    ASSERT_TRUE(eventually([&] { return body.spins.load() > 0; }));
    if (round == 0) {
      struct sigaction action {};
      action.sa_handler = handler;
      (void)sigemptyset(&action.sa_mask);
      (void)sigaction(SIGRTMIN + 6, &action, nullptr);
    }
    ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
    const std::uint64_t after = body.spins.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(body.spins.load(), after) << "stop() returned while the body still ran";
  }
  ASSERT_EQ(hook.count(), 1u) << "the takeover was not told, or told again";
  EXPECT_EQ(hook.reports()[0].file_name(), "rycothread.cpp");
}

// A body that uses up its stack to a little more than a page, then computes
// there: the stop's handler must need nothing of that stack.
class DeepDown : public RyCoThread {
 public:
  void run() override {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    (void)pthread_attr_getstack(&attributes, &low, &size);
    (void)pthread_attr_destroy(&attributes);
    // The frame's own address: a local's may lie on AddressSanitizer's heap.
    char* const here = static_cast<char*>(__builtin_frame_address(0));
    const std::size_t left = static_cast<std::size_t>(here - static_cast<char*>(low)) - 512;
    constexpr std::size_t keep = 2048;
    // AddressSanitizer calls into its runtime after every alloca: have that
    // call's address resolved while there is stack for it.
    volatile char* const warm = static_cast<char*>(alloca(16));
    warm[0] = 0;
    deep = true;
    // From here on no call of the body's own: even resolving a function's
    // address takes more stack than is left.
    volatile char* const used = static_cast<char*>(alloca(left - keep));
    used[0] = 0;
    for (;;) used[0] = static_cast<char>(used[0] + 1);
  }
  std::atomic<bool> deep{false};
};

void stop_near_the_stacks_end() {
  for (int round = 0; round < kRounds; ++round) {
    DeepDown body;
    body.start();
    ASSERT_TRUE(eventually([&] { return body.deep.load(); }));
    ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
  }
}

// A body that moves through the C library all the time: writing into one
// shared FILE, or allocating and freeing. After each stop the test uses the
// same FILE, or allocates, itself: a stop that cut the body off inside the
// library with its lock held would hang it there.
class Moving : public RyCoThread {
 public:
  Moving(std::FILE* file) : file_(file) {}
  void run() override {
    for (;;) {
      if (file_ != nullptr) {
        (void)std::fputs("a line of text that the body writes\n", file_);
        (void)std::fprintf(file_, "%d %s\n", 42, "and a formatted one");
      } else {
        void* volatile block = std::malloc(64 + (turns % 4096));
        std::free(block);
      }
      turns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<std::uint64_t> turns{0};

 private:
  std::FILE* const file_;
};

void stop_moving_bodies(bool into_a_file) {
  std::FILE* const file = into_a_file ? std::fopen("/dev/null", "w") : nullptr;
  if (into_a_file) {
    ASSERT_NE(file, nullptr);
  }
  for (int round = 0; round < 20; ++round) {
    Moving body(file);
    body.start();
    ASSERT_TRUE(eventually([&] { return body.turns.load() > 100; }));
    ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
    ASSERT_TRUE(returns_in_time([&] {
      if (into_a_file) {
        (void)std::fputs("the test's own line\n", file);
        (void)std::fflush(file);
      } else {
        void* volatile block = std::malloc(100);
        std::free(block);
      }
    })) << "round " << round;
  }
}

// Makes /proc/self/task/N/syscall unreadable, as a hardened daemon does:
// an ordinary user (root reads every file) with PR_SET_DUMPABLE 0.
void become_not_dumpable() {
  if (geteuid() == 0) {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  }
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  ASSERT_LT(open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC), 0) << "/proc is still readable";
}

// Whether the report is the one the toolkit writes for `trouble`: its line
// names it.
bool reports(const vexaryco_test::Report& report, const char* trouble) {
  return report.file_name() == "rycothread.cpp" && report.source_line().find(trouble) != std::string::npos;
}

// Without /proc no call of a body asleep returns early either; the first stop
// tells, once for the process.
void stop_in_each_wait_without_proc() {
  become_not_dumpable();
  vexaryco_test::RecordingHook hook;
  for (const WaitCase& wait_case : wait_cases()) {
    SCOPED_TRACE(wait_case.name);
    stop_in_wait(wait_case);
  }
  ASSERT_EQ(hook.count(), 1u) << "the unreadable /proc was not told, or told again";
  EXPECT_TRUE(reports(hook.reports()[0], "proc_unreadable")) << hook.reports()[0].source_line();
}

// A body waiting on a condition variable for ever.
class CondWaiting : public RyCoThread {
 public:
  void run() override {
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    while (!never) ready.wait(lock);
  }
  std::mutex mutex;
  std::condition_variable ready;
  bool never = false;  // guarded by mutex
  std::atomic<bool> waiting{false};
};

// The probe learns nothing: the first stop that may end a waiter inside the
// runtime tells, once for the process, and the stopped waiter's mutex stays
// locked, as the report says.
void stop_cond_waiters_with_the_clean_up_unlearned() {
  hide_clean_up_chain = true;
  vexaryco_test::RecordingHook hook;
  for (int round = 0; round < 2; ++round) {
    auto* const body = new CondWaiting;  // its mutex stays locked by a thread that is gone: never destroyed
    body->start();
    ASSERT_TRUE(eventually([&] {
      if (!body->waiting || !body->mutex.try_lock()) return false;
      body->mutex.unlock();  // the waiter has let it go in its wait
      return true;
    }));
    ASSERT_TRUE(returns_in_time([&] { body->stop(); }));
    EXPECT_FALSE(body->mutex.try_lock()) << "round " << round << ": the mutex was given back after all";
  }
  ASSERT_EQ(hook.count(), 1u) << "the unlearned clean-up was not told, or told again";
  EXPECT_TRUE(reports(hook.reports()[0], "cond_clean_up_unknown")) << hook.reports()[0].source_line();
}

struct SignalCase {
  std::string name;
  std::function<void()> run;
};

const std::vector<SignalCase>& signal_cases() {
  static const std::vector<SignalCase> cases = [] {
    std::vector<SignalCase> made = {
        {"ABodyThatBlocksTheSignal", &stop_a_blocking_body},
        {"ABodyThatBlocksTheSignalUnderALowLimitOfQueuedSignals",
         [] {
           const rlimit low{64, 64};
           ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &low), 0);
           stop_a_blocking_body();
         }},
        {"AProgramWithAHandlerOfItsOwn", [] { stop_after_the_signal_was_taken(&program_handler); }},
        {"AProgramThatIgnoresTheSignal", [] { stop_after_the_signal_was_taken(SIG_IGN); }},
        {"AProgramThatRestoresTheSignalsDefault", [] { stop_after_the_signal_was_taken(SIG_DFL); }},
        {"ABodyNearItsStacksEnd", &stop_near_the_stacks_end},
        {"ABodyWritingIntoASharedFile", [] { stop_moving_bodies(true); }},
        {"ABodyAllocating", [] { stop_moving_bodies(false); }},
        {"BodiesAsleepWhereProcCannotBeRead", &stop_in_each_wait_without_proc},
        {"ConditionVariableWaitersWhoseCleanUpIsNotLearned", &stop_cond_waiters_with_the_clean_up_unlearned},
    };
    for (const WaitCase& wait_case : wait_cases()) {
      made.push_back({std::string("ABodyAsleepIn") + wait_case.name, [&wait_case] { stop_in_wait(wait_case); }});
    }
    return made;
  }();
  return cases;
}

class RyCoThreadStopSignalTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RyCoThreadStopSignalTest, IsNoticedOnlyAsTheHeadersSay) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its runtime";
#endif
  const SignalCase& signal_case = signal_cases()[GetParam()];
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "RyCoThreadStopSignalChild.DISABLED_Case", signal_case.name, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.finished) << signal_case.name << ": the process hung";
  EXPECT_EQ(outcome.exit_code, 0) << signal_case.name << ": the process failed or ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, RyCoThreadStopSignalTest,
                         ::testing::Range<std::size_t>(0, signal_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return signal_cases()[param_info.param].name;
                         });

TEST(RyCoThreadStopSignalChild, DISABLED_Case) {
  const std::string name = vexaryco_test::child_case();
  for (const SignalCase& signal_case : signal_cases()) {
    if (name != signal_case.name) continue;
    signal_case.run();
    // The process is still whole: a thread starts, locks and is stopped.
    RyCoMutex mutex;
    mutex.lock();
    mutex.unlock();
    Computing after;
    after.start();
    EXPECT_TRUE(eventually([&] { return after.spins.load() > 0; }));
    after.stop();
    vexaryco_test::end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  ADD_FAILURE() << "no case named '" << name << "'";
  vexaryco_test::end_child(1);
}

}  // namespace
