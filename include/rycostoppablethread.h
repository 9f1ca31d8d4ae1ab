// RyCoStoppableThread is a RyCoThread (rycothread.h) that can be asked to
// stop before it is stopped by force. A derived class supplies the body as
// body(), which asks stop_requested() (or sleeps in wait_for_stop_request())
// and returns once a stop is requested. stop_within() requests the stop,
// gives the body up to a grace time to return by itself, and only then ends
// it by force with RyCoThread::stop(); it says which of the two ended it.
// stop_all_within() does the same for many threads at once: every request
// first, one common grace time, then the forced stops side by side, on the
// calling thread and helper threads, fewer than the bodies when they are many.
//
// Everything here is compiled into the caller's own code on top of
// RyCoThread's public operations; the toolkit's library is unchanged.
//
// Ownership: as for every RyCoThread. The object keeps its request, whether
// its body has returned, and what wakes a body asleep in
// wait_for_stop_request(), in members of its own, so it cannot be copied.
// A body stopped by force while inside wait_for_stop_request() may leave
// the wakeup's lock held or its condition variable waited on for ever: that
// wakeup is then never used or freed again (it stays on a list of such
// wakeups for the rest of the process, as a forced stop leaves the body's
// own memory), and the next start(), or the destructor, makes do without it.
//
// Threads: request_stop() and stop_requested() may be called from any
// thread, the body's included. One controlling thread calls start(), stop(),
// stop_within() and wait(), as for every RyCoThread; stop_all_within() counts
// as a call of stop_within() on each thread it is given. A forced stop can
// land anywhere in the body's own code, leaving a lock the body held held, so
// the controlling thread never waits for a lock the body takes: it sees the
// body's return in a flag, looking again in sleeps that grow from tens of
// microseconds to a millisecond. A request wakes a body asleep in
// wait_for_stop_request() at once.
//
// Lifetime: as for every RyCoThread; start it again only once its thread has
// ended (stop(), stop_within() or wait() returned). Stop it through this
// class: RyCoThread::stop(), reached through a RyCoThread pointer or
// reference, does not tell request_stop() that a forced stop has begun, and a
// body it stops inside wait_for_stop_request() may leave a request_stop()
// made before the next start() waiting for ever.
//
// Misuse is reported through the assertion hook (vmbassertion.h) from
// rycostoppablethread.h; each operation says what counts as misuse.
//
//   class Poller : public RyCoStoppableThread {
//    public:
//     void body() override {
//       while (!wait_for_stop_request(std::chrono::milliseconds(100))) poll_once();
//     }
//   };
//   Poller poller;
//   poller.start();
//   ...
//   if (poller.stop_within(std::chrono::milliseconds(50)) == RyCoStopOutcome::stopped_by_force) {
//     // the body ignored the request; what a forced stop leaves: RyCoThread::stop()
//   }
#ifndef RYCOSTOPPABLETHREAD_H
#define RYCOSTOPPABLETHREAD_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rycothread.h"
#include "vmbassertion.h"

// How a stop ended a thread.
enum class RyCoStopOutcome {
  ended_by_itself,   // the body returned by itself (or no body ran)
  stopped_by_force,  // the grace time passed first: RyCoThread::stop() ended it
  not_stopped,       // misuse, reported: nothing was requested or stopped
};

class RyCoStoppableThread : public RyCoThread {
 public:
  // Makes the thread record and the wakeup; starts nothing. Out of memory:
  // lets std::bad_alloc through with nothing acquired.
  RyCoStoppableThread() : wakeup_(new Wakeup) {}
  RyCoStoppableThread(const RyCoStoppableThread&) = delete;
  RyCoStoppableThread& operator=(const RyCoStoppableThread&) = delete;

  // Neither stops nor waits, as for every RyCoThread. Frees the wakeup,
  // unless a body stopped inside it may have left it unusable (see
  // Ownership).
  ~RyCoStoppableThread() override {
    if (in_wait_.load() != 0) {
      abandon(wakeup_.load());
    } else {
      delete wakeup_.load();
    }
  }

  // The body, which derived classes supply. Called on the thread that start()
  // creates, and by nothing else. It should return soon after
  // stop_requested() turns true; a body that does not is stopped by force
  // once the grace time of stop_within() has passed. An exception that
  // escapes it ends the process (std::terminate), as for any system thread.
  virtual void body() = 0;

  // Calls body() and then records that it returned. Called on the thread that
  // start() creates; derived classes supply body() instead.
  void run() final {
    body_thread_.store(std::this_thread::get_id());
    body();
    body_thread_.store(std::thread::id());
    requested_.store(false);
    ended_.store(true);
  }

  // Clears the request of an earlier run, then starts the thread as
  // RyCoThread::start() does (a refused start included). Started through
  // RyCoThread::start() instead (a thread group's run), the object keeps a
  // request made while no body ran, and a wakeup left unusable by a forced
  // stop. Out of memory, making a new wakeup in place of such a one: lets
  // std::bad_alloc through and starts nothing.
  void start() {
    if (in_wait_.load() != 0) {  // the last body was stopped inside wait_for_stop_request()
      Wakeup* const fresh = new Wakeup;
      abandon(wakeup_.exchange(fresh));
      in_wait_.store(0);
    }
    forced_.store(false);
    requested_.store(false);
    ended_.store(false);
    RyCoThread::start();
  }

  // Asks the body to return: stop_requested() is true from now on, and a
  // wait_for_stop_request() in progress returns. Stops nothing; returns as
  // soon as a body asleep in wait_for_stop_request() has been woken. The
  // request holds until the body returns, or until the next start().
  void request_stop() {
    requested_.store(true);
    // A body about to sleep checks the request while it holds the wakeup's
    // mutex: taking the mutex once here means the body has either seen the
    // request or is asleep and gets the notification. The body holds the
    // mutex only for a moment, but one stopped by force meanwhile holds it
    // for ever: wait for it only until a forced stop begins.
    Wakeup* const wakeup = wakeup_.load();
    while (!wakeup->mutex.try_lock()) {
      if (forced_.load()) return;
      std::this_thread::yield();
    }
    wakeup->mutex.unlock();
    wakeup->requested.notify_all();
  }

  // Whether a stop has been requested since the body began.
  bool stop_requested() const { return requested_.load(); }

  // Sleeps until a stop is requested or `timeout` has passed, whichever
  // comes first; true if a stop was requested. For the body. A timeout of
  // more than a century counts as a century.
  bool wait_for_stop_request(std::chrono::nanoseconds timeout) const {
    if (stop_requested()) return true;
    // Counted from before the mutex is taken until after it is let go: a body
    // stopped by force in between leaves the count above zero, which marks
    // the wakeup as unusable.
    in_wait_.fetch_add(1);
    bool requested = false;
    {
      Wakeup* const wakeup = wakeup_.load();
      std::unique_lock<std::mutex> lock(wakeup->mutex);
      requested = wakeup->requested.wait_for(lock, std::min<std::chrono::nanoseconds>(timeout, kCentury),
                                             [this] { return stop_requested(); });
    }
    in_wait_.fetch_sub(1);
    return requested;
  }

  // Ends the thread by force at once, as RyCoThread::stop() does, keeping
  // this object's records right: stop_within() with no grace time, so a body
  // that has returned already ends by itself. Misuse: as stop_within().
  RyCoStopOutcome stop() { return stop_within(std::chrono::nanoseconds(0)); }

  // Requests the stop, waits up to `grace` for the body to return by
  // itself, and stops it by force (RyCoThread::stop()) if it has not;
  // returns once the thread has ended, saying which of the two ended it. A
  // body that returns just as the grace time runs out, before the forced stop
  // lands, counts as having ended by itself. An object that holds no thread,
  // or whose body has returned already, ends by itself at once. After a
  // refused start() the object holds no thread either, but looks like one
  // whose body has not begun yet: it waits out the grace time and counts as
  // stopped by force. The grace time may be zero.
  // Misuse: from the object's own body: reported; returns not_stopped and
  // requests nothing.
  RyCoStopOutcome stop_within(std::chrono::nanoseconds grace) {
    RyCoStoppableThread* self = this;
    RyCoStopOutcome outcome = RyCoStopOutcome::not_stopped;
    stop_all_within(&self, 1, grace, &outcome);
    return outcome;
  }

  // stop_within() for `count` threads at once: it requests every stop first,
  // waits for the bodies until the one grace time has passed for all, then
  // stops the rest by force, several at a time: the calling thread and
  // helper threads (one per body for a few, about 2 sqrt(m) for m bodies)
  // take the next body to stop from a common cursor until none is left.
  // Returns once every thread has ended, with each one's outcome in
  // outcomes[i], in the order given. A helper that the system refuses to
  // create takes nothing: the others, the calling thread among them, stop
  // its share.
  // Out of memory (the helpers' objects are made before anything is
  // requested): lets std::bad_alloc through with nothing requested or
  // stopped.
  // Misuse: a null entry, or the object whose body calls this: reported,
  // that entry's outcome is not_stopped, and the others are stopped as usual.
  static void stop_all_within(RyCoStoppableThread* const* threads, std::size_t count,
                              std::chrono::nanoseconds grace, RyCoStopOutcome* outcomes) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<RyCoStoppableThread*> pending;
    pending.reserve(count);
    Forcing forcing(helpers_for(count));
    const std::thread::id caller = std::this_thread::get_id();
    for (std::size_t i = 0; i < count; ++i) {
      RyCoStoppableThread* const thread = threads[i];
      if (VMB_REPORT_IF(thread == nullptr || thread->body_thread_.load() == caller)) {
        outcomes[i] = RyCoStopOutcome::not_stopped;
        continue;
      }
      outcomes[i] = RyCoStopOutcome::ended_by_itself;
      thread->request_stop();
      pending.push_back(thread);
    }
    // One grace time for all: look at every body still running, then sleep a
    // while that grows from tens of microseconds to a millisecond, never past
    // the deadline.
    auto pause = std::chrono::microseconds(20);
    for (;;) {
      pending.erase(std::remove_if(pending.begin(), pending.end(),
                                   [](const RyCoStoppableThread* thread) { return thread->ended_.load(); }),
                    pending.end());
      const auto now = std::chrono::steady_clock::now();
      if (pending.empty() || now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, pause));
      pause = std::min(2 * pause, kLongestPause);
    }
    for (RyCoStoppableThread* thread : pending) thread->forced_.store(true);
    forcing.stop_all(pending.data(), pending.size());
    // What ended each: a body that returned before the forced stop landed
    // ended by itself. Every thread is then let go of, the forced ones
    // marked as ended, so that the next start() begins afresh.
    for (std::size_t i = 0; i < count; ++i) {
      if (outcomes[i] == RyCoStopOutcome::not_stopped) continue;
      RyCoStoppableThread* const thread = threads[i];
      if (!thread->ended_.load()) {
        outcomes[i] = RyCoStopOutcome::stopped_by_force;
        thread->body_thread_.store(std::thread::id());
        thread->requested_.store(false);
        thread->ended_.store(true);
      }
      thread->wait();
    }
  }

  // The same for a vector of threads; returns the outcomes in its order.
  static std::vector<RyCoStopOutcome> stop_all_within(const std::vector<RyCoStoppableThread*>& threads,
                                                      std::chrono::nanoseconds grace) {
    std::vector<RyCoStopOutcome> outcomes(threads.size(), RyCoStopOutcome::not_stopped);
    stop_all_within(threads.data(), threads.size(), grace, outcomes.data());
    return outcomes;
  }

 private:
  static constexpr std::chrono::microseconds kLongestPause{1000};
  static constexpr std::chrono::hours kCentury{24 * 365 * 100};

  // What wakes a body asleep in wait_for_stop_request().
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable requested;
    Wakeup* next_abandoned = nullptr;
  };

  // Keeps a wakeup that a forced stop may have left unusable on a list for
  // the rest of the process: never used, and never destroyed, since
  // destroying a condition variable that a stopped thread still seems to
  // wait on can wait for ever.
  static void abandon(Wakeup* wakeup) {
    static std::atomic<Wakeup*> abandoned{nullptr};
    Wakeup* head = abandoned.load();
    do {
      wakeup->next_abandoned = head;
    } while (!abandoned.compare_exchange_weak(head, wakeup));
  }

  // The helpers that `pending` bodies to stop call for, besides the calling
  // thread: one per body for a few, twice the square root of their number
  // for many. A forced stop of a body asleep in the kernel takes over a
  // millisecond, most of it spent waiting, so stops run side by side; but
  // making a helper thread costs a few tenths of one while threads end
  // around it (each creation maps a stack), and k stoppers for m bodies
  // take about k creations and m / k stops, least near k = sqrt(m) times
  // the square root of the ratio of the two. A hundred bodies asleep in the
  // kernel ended in 11-13 ms after the grace time here, where a helper for
  // each took 21-26 ms.
  static std::size_t helpers_for(std::size_t pending) {
    if (pending <= 1) return 0;
    std::size_t root = 1;
    while (root * root < pending) ++root;
    return std::min(pending - 1, 2 * root);
  }

  // The forced stops of one stop_all_within(): the bodies still running, a
  // cursor that hands each to the first stopper free to take it, and the
  // helpers, made up front so that running out of memory stops nothing.
  class Forcing {
   public:
    explicit Forcing(std::size_t most_helpers)
        : helpers_(most_helpers != 0 ? new Helper[most_helpers] : nullptr), most_helpers_(most_helpers) {}
    Forcing(const Forcing&) = delete;
    Forcing& operator=(const Forcing&) = delete;

    // Stops pending[0, count) by force and returns once each has ended.
    // Helpers are started one after another, each taking bodies from the
    // moment it runs; none is started once every body has been taken.
    void stop_all(RyCoStoppableThread* const* pending, std::size_t count) {
      pending_ = pending;
      count_ = count;
      const std::size_t wanted = std::min(helpers_for(count), most_helpers_);
      std::size_t started = 0;
      while (started < wanted && next_.load() < count) {
        helpers_[started].forcing = this;
        helpers_[started].start();
        ++started;
      }
      take_all();
      for (std::size_t h = 0; h < started; ++h) helpers_[h].wait();
    }

   private:
    // Stops the next body not yet taken, until none is left.
    void take_all() {
      for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
        pending_[i]->RyCoThread::stop();
      }
    }

    class Helper : public RyCoThread {
     public:
      void run() override { forcing->take_all(); }
      Forcing* forcing = nullptr;
    };

    const std::unique_ptr<Helper[]> helpers_;
    const std::size_t most_helpers_;
    RyCoStoppableThread* const* pending_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
  };

  std::atomic<bool> requested_{false};
  std::atomic<bool> ended_{true};    // no body runs
  std::atomic<bool> forced_{false};  // a forced stop has begun on the last run
  std::atomic<Wakeup*> wakeup_;
  mutable std::atomic<int> in_wait_{0};  // bodies inside wait_for_stop_request()
  std::atomic<std::thread::id> body_thread_{};
};

#endif  // RYCOSTOPPABLETHREAD_H
