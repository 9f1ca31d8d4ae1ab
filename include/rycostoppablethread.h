// RyCoStoppableThread is a RyCoThread (rycothread.h) that can be asked to
// stop before it is stopped by force. A derived class supplies the body as
// body(), which asks stop_requested() (or sleeps in wait_for_stop_request())
// and returns once a stop is requested. stop_within() requests the stop,
// gives the body up to a grace time to return by itself, and only then ends
// it by force with RyCoThread::stop(); it says which of the two ended it.
// stop_all_within() does the same for many threads at once, in the time of
// one: every request first, one common grace time, then the forced stops all
// at once, each on a helper thread of its own.
//
// Everything here is compiled into the caller's own code on top of
// RyCoThread's public operations; the toolkit's library is unchanged.
//
// Ownership: as for every RyCoThread. The object keeps its request and
// whether its body has returned in members of its own, so it cannot be
// copied.
//
// Threads: request_stop() and stop_requested() may be called from any
// thread, the body's included. One controlling thread calls start(),
// stop_within() and wait(), as for every RyCoThread; stop_all_within() counts
// as a call of stop_within() on each thread it is given. The body and the
// controlling thread share no lock: a forced stop can land anywhere in the
// body's own code, and would leave a lock it held held, so the controlling
// thread finds the body's return by looking at a flag, in short sleeps
// (tens of microseconds at first, at most a millisecond), and the body's
// wait_for_stop_request() sleeps in slices of at most a millisecond.
//
// Lifetime: as for every RyCoThread; start it again only once its thread has
// ended (stop_within() or wait() returned).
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
#include <cstddef>
#include <memory>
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
  RyCoStoppableThread() = default;
  RyCoStoppableThread(const RyCoStoppableThread&) = delete;
  RyCoStoppableThread& operator=(const RyCoStoppableThread&) = delete;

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
  // request made while no body ran, and stop_within() is sure to see the
  // body as running only once it has begun.
  void start() {
    requested_.store(false);
    ended_.store(false);
    RyCoThread::start();
  }

  // Asks the body to return: stop_requested() is true from now on, and a
  // wait_for_stop_request() in progress returns within a millisecond. Stops
  // nothing and returns at once. The request holds until the body returns,
  // or until the next start().
  void request_stop() { requested_.store(true); }

  // Whether a stop has been requested since the body began.
  bool stop_requested() const { return requested_.load(); }

  // Sleeps until a stop is requested or `timeout` has passed, whichever
  // comes first; true if a stop was requested. For the body: the sleep is in
  // slices of at most a millisecond, so a request is seen within one.
  bool wait_for_stop_request(std::chrono::nanoseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kLongestSlice));
    }
    return true;
  }

  // Requests the stop, waits up to `grace` for the body to return by
  // itself, and stops it by force (RyCoThread::stop()) if it has not;
  // returns once the thread has ended, saying which of the two ended it. A
  // body that returns just as the grace time runs out, before the forced stop
  // lands, counts as having ended by itself. An object that holds no thread,
  // or whose body has returned already, ends by itself at once; so does one
  // whose start() was refused. The grace time may be zero.
  // Misuse: from the object's own body: reported; returns not_stopped and
  // requests nothing.
  RyCoStopOutcome stop_within(std::chrono::nanoseconds grace) {
    RyCoStoppableThread* self = this;
    RyCoStopOutcome outcome = RyCoStopOutcome::not_stopped;
    stop_all_within(&self, 1, grace, &outcome);
    return outcome;
  }

  // stop_within() for `count` threads at once, in about the time of one: it
  // requests every stop first, waits for the bodies until the one grace time
  // has passed for all, then stops the rest by force all at once, each on a
  // helper thread of its own (the calling thread takes the last itself).
  // Returns once every thread has ended, with each one's outcome in
  // outcomes[i], in the order given. A helper that the system refuses to
  // create leaves its forced stop to the calling thread, after the others.
  // Out of memory (the helpers' objects are made before anything is
  // requested): lets std::bad_alloc through with nothing requested or
  // stopped.
  // Misuse: a null entry, or the object whose body calls this: reported,
  // that entry's outcome is not_stopped, and the others are stopped as usual.
  static void stop_all_within(RyCoStoppableThread* const* threads, std::size_t count,
                              std::chrono::nanoseconds grace, RyCoStopOutcome* outcomes) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const std::unique_ptr<Forcer[]> forcers(count > 1 ? new Forcer[count - 1] : nullptr);
    const std::thread::id caller = std::this_thread::get_id();
    for (std::size_t i = 0; i < count; ++i) {
      RyCoStoppableThread* const thread = threads[i];
      if (VMB_REPORT_IF(thread == nullptr || thread->body_thread_.load() == caller)) {
        outcomes[i] = RyCoStopOutcome::not_stopped;
        continue;
      }
      outcomes[i] = RyCoStopOutcome::ended_by_itself;
      thread->request_stop();
    }
    // One grace time for all: look again in sleeps that grow from tens of
    // microseconds to a millisecond, never past the deadline.
    auto pause = std::chrono::microseconds(20);
    for (std::size_t i = 0; i < count; ++i) {
      if (outcomes[i] == RyCoStopOutcome::not_stopped) continue;
      while (!threads[i]->ended_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, pause));
        pause = std::min<std::chrono::microseconds>(2 * pause, kLongestSlice);
      }
    }
    // The forced stops, at once: all but the last on helpers.
    std::size_t last = count;
    std::size_t helpers = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (outcomes[i] == RyCoStopOutcome::not_stopped || threads[i]->ended_.load()) continue;
      if (last != count) {
        forcers[helpers].target = threads[last];
        forcers[helpers].start();
        ++helpers;
      }
      last = i;
    }
    if (last != count) threads[last]->RyCoThread::stop();
    for (std::size_t h = 0; h < helpers; ++h) {
      forcers[h].wait();
      if (!forcers[h].done.load()) forcers[h].target->RyCoThread::stop();  // its start was refused
    }
    // What ended each: a body that returned before the forced stop landed
    // ended by itself. Every thread is then let go of, the forced ones marked
    // as ended, so that the next start() begins afresh.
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
  static constexpr std::chrono::microseconds kLongestSlice{1000};

  // A helper that stops one thread by force and says that it did.
  class Forcer : public RyCoThread {
   public:
    void run() override {
      target->RyCoThread::stop();
      done.store(true);
    }
    RyCoStoppableThread* target = nullptr;
    std::atomic<bool> done{false};
  };

  std::atomic<bool> requested_{false};
  std::atomic<bool> ended_{true};  // no body runs
  std::atomic<std::thread::id> body_thread_{};
};

#endif  // RYCOSTOPPABLETHREAD_H
