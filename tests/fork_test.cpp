// The toolkit in a forked child: a child of a process whose other threads
// make and destroy mutexes and start and stop threads can use every part of
// the toolkit, and a thread of the child that the kernel gives an ended
// thread's id inherits nothing that id once owned.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "child_process.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycocallabletask.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycotaskmanager.h"
#include "rycothread.h"
#include "thread_census.h"

namespace {

class Sleeper : public RyCoThread {
 public:
  void run() override {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

class Quick : public RyCoThread {
 public:
  void run() override { ++runs; }
  std::atomic<int> runs{0};
};

// Starts a thread that never returns and stops it; false when the stop
// told of trouble (the signal was found taken over) or did not return. What
// it told goes to the standard error, for the parent's log: a failure seen
// once in hundreds of children must say which it was.
bool stop_a_thread() {
  vexaryco_test::RecordingHook hook;
  Sleeper sleeper;
  sleeper.start();
  sleeper.stop();
  sleeper.wait();
  for (const vexaryco_test::Report& report : hook.reports()) {
    std::fprintf(stderr, "child %d: the stop told %s:%d: %s\n", static_cast<int>(getpid()),
                 report.file_name().c_str(), report.line, report.source_line().c_str());
  }
  return hook.count() == 0;
}

// What each child does with the toolkit; its exit code says whether all of
// it worked.
int use_the_toolkit() {
  RyCoMutex mutex;
  { RyCoLock lock(mutex); }
  if (!stop_a_thread()) return 2;
  std::atomic<int> ran{0};
  RyCoTaskManager manager(2);
  for (int i = 0; i < 8; ++i) add_callable_task(manager, [&ran] { ++ran; });
  manager.run_tasks_and_wait();
  return ran == 8 ? 0 : 1;
}

// Waits for child `pid` at most `bound`; kills it then. Its exit status, or
// -1 when it had to be killed.
int wait_for_child(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)kill(pid, SIGKILL);
  (void)waitpid(pid, &status, 0);
  return -1;
}

TEST(ForkTest, ChildrenOfABusyProcessCanUseTheToolkit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in the child of a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not take its own locks around a fork, so the "
                  "child of a process whose threads allocate can inherit one held";
#endif
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&done] {
      while (!done) {
        auto mutex = std::make_unique<RyCoMutex>();
        RyCoLock lock(*mutex);
      }
    });
  }
  busy.emplace_back([&done] {
    while (!done) {
      Quick quick;
      quick.start();
      quick.wait();
      Sleeper sleeper;
      sleeper.start();
      sleeper.stop();
    }
  });
  constexpr int kChildren = 300;
  constexpr int kAtOnce = 8;
  int hung = 0;
  int failed = 0;
  std::vector<pid_t> running;
  auto reap_one = [&] {
    const int status = wait_for_child(running.front(), std::chrono::seconds(30));
    running.erase(running.begin());
    if (status < 0) ++hung;
    if (status > 0) ++failed;
  };
  for (int i = 0; i < kChildren; ++i) {
    if (running.size() == kAtOnce) reap_one();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(use_the_toolkit());
    running.push_back(pid);
  }
  while (!running.empty()) reap_one();
  done = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(hung, 0) << "children that hung";
  EXPECT_EQ(failed, 0) << "children whose toolkit failed";
}

// fork() copies a process's signal handlers before its memory. A child
// forked just as the first thread of a fresh process starts can find the
// toolkit's signal handler installed and the handler itself missing, and a
// stop there would end the child with the stop's signal. Each round is a
// fresh process that forks as fast as it can while its first thread starts.
TEST(ForkTest, ChildrenForkedAsTheFirstThreadStartsCanStopThreads) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "as above, the sanitizers' runtimes do not support this fork";
#endif
  int failed = 0;
  for (int round = 0; round < 100; ++round) {
    const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
        "ForkTestChild.DISABLED_ForkAsTheFirstThreadStarts", "race", std::chrono::seconds(60));
    ASSERT_TRUE(outcome.finished) << "round " << round << " hung";
    if (outcome.exit_code != 0) ++failed;
  }
  EXPECT_EQ(failed, 0) << "rounds with a child whose stop failed";
}

TEST(ForkTestChild, DISABLED_ForkAsTheFirstThreadStarts) {
  if (vexaryco_test::child_case() != "race") GTEST_SKIP() << "runs only as a child";
  std::atomic<bool> started{false};
  std::thread first([&started] {
    Quick quick;
    quick.start();
    quick.wait();
    started = true;
  });
  std::vector<pid_t> children;
  while (!started && children.size() < 64) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) _exit(stop_a_thread() ? 0 : 1);
    children.push_back(pid);
  }
  first.join();
  int failed = 0;
  for (const pid_t child : children) {
    if (wait_for_child(child, std::chrono::seconds(30)) != 0) ++failed;
  }
  vexaryco_test::end_child(failed == 0 ? 0 : 1);
}

// Keeps the calling thread running, not asleep, for `time`.
void keep_busy_for(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A child forked while its one thread owns `mutex` and the parent's other
// threads wait for it: a thread of the child waits for it too, asleep, and
// must get it once the owner lets go, whatever the parent's waiters had
// raised or counted on it. Its exit code: 0 when it did, 1 when it never did.
int wait_in_the_child(RyCoMutex& mutex) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  std::atomic<std::int64_t> waiter_id{0};
  std::atomic<bool> got_it{false};
  std::thread waiter([&] {
    waiter_id = vexaryco_test::kernel_thread_id();
    RyCoLock lock(mutex);
    got_it = true;
  });
  (void)vexaryco_test::eventually(
      [&] { return waiter_id.load() != 0 && vexaryco_test::is_asleep(waiter_id.load()); });
  mutex.unlock();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got_it && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!got_it) _exit(1);  // the waiter sleeps on a free mutex; no join
  waiter.join();
  RyCoLock again(mutex);
  return 0;
}

// 200 forks while waiters for one mutex come and go, each child in a
// process of its own, within a bound.
TEST(ForkTest, ChildrenForkedWhileWaitersComeAndGoGetTheMutex) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in the child of a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not take its own locks around a fork, so a "
                  "child's first thread can find one held (its own start allocates)";
#endif
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "ForkTestChild.DISABLED_ForkWhileWaitersComeAndGo", "churn", std::chrono::seconds(240));
  ASSERT_TRUE(outcome.finished) << "the forking process hung";
  EXPECT_EQ(outcome.exit_code, 0) << "children whose waiter never got the mutex (see the output)";
}

TEST(ForkTestChild, DISABLED_ForkWhileWaitersComeAndGo) {
  if (vexaryco_test::child_case() != "churn") GTEST_SKIP() << "runs only as a child";
  auto mutex = std::make_shared<RyCoMutex>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i) {
    // Each holds the mutex for a while, now and then long enough for the
    // others to go to sleep.
    churn.emplace_back([mutex, done, i] {
      for (int round = 0; !*done; ++round) {
        RyCoLock lock(*mutex);
        keep_busy_for(std::chrono::microseconds((round + i) % 16 == 0 ? 2000 : 20));
      }
    });
  }
  constexpr int kChildren = 200;
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < kChildren; ++i) {
    mutex->lock();
    const pid_t pid = fork();
    if (pid == 0) _exit(wait_in_the_child(*mutex));
    mutex->unlock();
    if (pid < 0) {
      ++failed;
      continue;
    }
    const int status = wait_for_child(pid, std::chrono::seconds(30));
    if (status < 0) ++hung;
    if (status > 0) ++failed;
  }
  *done = true;
  for (std::thread& thread : churn) thread.join();
  std::printf("%d of %d children hung, %d failed\n", hung, kChildren, failed);
  vexaryco_test::end_child(hung == 0 && failed == 0 ? 0 : 1);
}

// Run as the first process of a new pid namespace (see the test list), where
// the kernel's next id can be chosen: a forked child's main thread locks a
// mutex; the parent that forked it ends; a thread of the child is then given
// the parent's old id, which is also the child's main thread's id as it was
// before the fork, and must still wait for the mutex.
// A toolkit thread that forks: in the child it is the only thread, with the
// child's kernel id, not the parent thread's it had asked for at its start,
// so a stop from another thread of the child reaches it. (A stop sent to the
// parent thread's id finds no such thread in the child, and the child
// hangs.)
class ForksThenComputes : public RyCoThread {
 public:
  void run() override {
    // The record holds the thread's handle once start() has returned; the
    // child's copy of the record must have it.
    if (!started.wait()) return;
    const pid_t child = fork();
    if (child < 0) return;
    if (child > 0) {
      child_status = wait_for_child(child, std::chrono::seconds(10));
      return;
    }
    std::thread stopper([this] {
      while (turns.load() == 0) std::this_thread::yield();
      stop();
      _exit(turns_after_stop(turns.load()) ? 0 : 1);
    });
    stopper.detach();
    for (;;) turns.fetch_add(1, std::memory_order_relaxed);
  }
  // Whether the body ran no more after the stop returned.
  bool turns_after_stop(std::uint64_t seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return turns.load() == seen;
  }
  vexaryco_test::Latch started;
  std::atomic<std::uint64_t> turns{0};
  std::atomic<int> child_status{-2};
};

TEST(ForkTest, AToolkitThreadThatForksCanBeStoppedInTheChild) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "as above, the sanitizers' runtimes do not support this fork";
#endif
  for (int round = 0; round < 3; ++round) {
    ForksThenComputes forker;
    forker.start();
    forker.started.count_down();
    forker.wait();
    ASSERT_NE(forker.child_status.load(), -1) << "the child hung: its stop did not reach the thread";
    ASSERT_EQ(forker.child_status.load(), 0) << "the child's stop failed";
  }
}

// A body that forks in a loop, children that end at once: reaped as they
// come (most of its time is inside fork()) or one at a time (most of it is
// asleep in waitpid()). Each child makes one call of the toolkit that holds
// stops, and ends with kChildDone: a stop of the parent's thread that the
// child inherited would end the child's thread in that call instead.
constexpr int kChildDone = 7;
class ForksInALoop : public RyCoThread {
 public:
  explicit ForksInALoop(bool wait_for_each) : wait_for_each_(wait_for_each) {}
  void run() override {
    for (;;) {
      const pid_t child = fork();
      if (child == 0) {
        first_ = second_;
        _exit(kChildDone);
      }
      if (child > 0 && wait_for_each_) reap(waitpid(child, &status_, 0));
      while (true) {
        const pid_t done = waitpid(-1, &status_, WNOHANG);
        if (done <= 0) break;
        reap(done);
      }
      forks.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<std::uint64_t> forks{0};
  std::atomic<int> children_cut_short{0};

 private:
  void reap(pid_t done) {
    if (done > 0 && (!WIFEXITED(status_) || WEXITSTATUS(status_) != kChildDone)) children_cut_short.fetch_add(1);
  }
  RyCoMutex first_;
  RyCoMutex second_;
  int status_ = 0;

 private:
  const bool wait_for_each_;
};

// Ends the process with exit code 3 and the step's name when a step has not
// returned within its bound: a fork that hangs on a lock a stopped thread
// took with it hangs the whole step.
class StepWatch {
 public:
  StepWatch() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long long deadline = deadline_.load();
        if (deadline != 0 && now() > deadline) {
          std::fprintf(stderr, "hung: %s (round %d)\n", step_.load(), round_.load());
          std::fflush(stderr);
          _exit(3);
        }
      }
    }).detach();
  }
  void begin(const char* step, int round) {
    step_ = step;
    round_ = round;
    deadline_ = now() + 5000;
  }
  void end() { deadline_ = 0; }

 private:
  static long long now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<const char*> step_{""};
  std::atomic<int> round_{-1};
  std::atomic<long long> deadline_{0};
};

// A thread that forks in a loop is stopped again and again, wherever in
// fork() the stop finds it; after each stop another thread forks, starts a
// thread and stops it, each within a bound.
TEST(ForkTest, AThreadForkingInALoopCanBeStoppedAndOthersForkAfterwards) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its runtime";
#endif
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "ForkTestChild.DISABLED_StopAThreadForkingInALoop", "fork-loop", std::chrono::seconds(240));
  ASSERT_TRUE(outcome.finished) << "the process hung past its own watch";
  EXPECT_NE(outcome.exit_code, 3) << "a fork or a stop hung after a stop (the output names it)";
  EXPECT_EQ(outcome.exit_code, 0) << "the child failed (see the output)";
}

TEST(ForkTestChild, DISABLED_StopAThreadForkingInALoop) {
  if (vexaryco_test::child_case() != "fork-loop") GTEST_SKIP() << "runs only as a child";
  // Memory the process has touched makes each fork copy more, so that a
  // stop finds the body inside fork() more often.
  std::vector<char> ballast(64 << 20, 1);
  StepWatch watch;
  int failed = 0;
  std::chrono::steady_clock::duration longest_stop{};
  for (int round = 0; round < 60; ++round) {
    ForksInALoop forker(round % 2 == 0);
    forker.start();
    watch.begin("the body gets under way", round);
    while (forker.forks.load() < 3) std::this_thread::yield();
    // A varied while into the loop: the stop comes at another place of fork()
    // each time.
    keep_busy_for(std::chrono::microseconds((round * 337) % 2000));
    watch.begin("stopping the forking body", round);
    const auto stop_began = std::chrono::steady_clock::now();
    forker.stop();
    forker.wait();
    longest_stop = std::max(longest_stop, std::chrono::steady_clock::now() - stop_began);
    if (forker.children_cut_short.load() != 0) {
      std::printf("round %d: %d children ended otherwise than their code says\n", round,
                  forker.children_cut_short.load());
      ++failed;
    }
    watch.begin("fork from another thread after the stop", round);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0 || wait_for_child(child, std::chrono::seconds(5)) != 0) ++failed;
    watch.begin("stopping another thread after the stop", round);
    if (!stop_a_thread()) ++failed;
    watch.end();
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::printf("%d of 60 rounds failed; the longest stop took %lld us\n", failed,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(longest_stop).count()));
  vexaryco_test::end_child(failed == 0 ? 0 : 1);
}

TEST(ForkTest, DISABLED_AThreadGivenAnEndedThreadsIdInheritsNothing) {
  ASSERT_EQ(getpid(), 1) << "run as the first process of a new pid namespace";
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent: its main thread takes a mutex so that it has an owner id,
    // then forks the child and ends.
    RyCoMutex before;
    { RyCoLock lock(before); }
    const pid_t parent_id = getpid();
    int ready[2];
    if (pipe(ready) != 0) _exit(2);
    const pid_t child = fork();
    if (child < 0) _exit(2);
    if (child > 0) _exit(0);
    // The child: holds a mutex, waits for the parent's end, has the kernel's
    // next id be the parent's, and starts a thread that then gets it.
    RyCoMutex held;
    held.lock();
    while (kill(parent_id, 0) == 0 || errno != ESRCH) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::FILE* const last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr || std::fprintf(last, "%d", static_cast<int>(parent_id) - 1) < 0 ||
        std::fclose(last) != 0) {
      _exit(3);
    }
    std::atomic<pid_t> thread_id{0};
    std::atomic<bool> got_in{false};
    std::thread intruder([&] {
      thread_id = static_cast<pid_t>(gettid());
      held.lock();
      got_in = true;
      held.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool shared_the_mutex = got_in;
    held.unlock();
    intruder.join();
    if (thread_id != parent_id) _exit(4);  // the kernel did not hand the id out again
    _exit(shared_the_mutex ? 1 : 0);
  }
  // The namespace's first process reaps the parent and then the orphaned child.
  int status = 0;
  int child_status = -1;
  const auto deadline = std::chrono::steady_clock::now() + vexaryco_test::kGenerousBound;
  for (;;) {
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done < 0) break;  // none left
    if (done > 0 && done != parent) child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    if (done == 0 && std::chrono::steady_clock::now() > deadline) {
      (void)kill(-1, SIGKILL);
      FAIL() << "the child hung";
    }
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A runtime's own thread (ThreadSanitizer's, say) may take the id first.
  if (child_status == 4) GTEST_SKIP() << "the kernel gave the thread another id";
  EXPECT_NE(child_status, 3) << "could not choose the kernel's next id";
  EXPECT_EQ(child_status, 0) << "the thread entered a mutex the child's main thread held";
}

}  // namespace
