// RyCoStoppableThread is a RyCoThread (rycothread.h) that can be asked to
// stop before it is stopped by force. A derived class supplies the body as
// body(), which asks stop_requested() (or sleeps in wait_for_stop_request(),
// or hands stop_token() to the code it calls, which may register a
// RyCoStopCallback on it: rycostoptoken.h) and returns once a stop is
// requested. request_stop() makes the request and runs the callbacks
// registered on the run's token, so a body asleep in a wait of its own (a
// condition variable, a queue, a read) is woken by the callback it
// registered. stop_within() requests the stop, gives the body up to a grace
// time to return by itself, and only then ends it by force with
// RyCoThread::stop(); it says which of the two ended it. stop_all_within()
// does the same for many threads at once: every request first, one common
// grace time, then the forced stops side by side, on the calling thread and
// helper threads, fewer than the bodies when they are many.
//
// Everything here is compiled into the caller's own code on top of
// RyCoThread's public operations; the toolkit's library is unchanged.
//
// Runs and requests: each run of the body (each start(), however it is
// reached: directly, through a RyCoThread reference, by a thread group) has
// a stop state of its own, which stop_token() hands out. A request made
// while a body runs is that run's; one made while no body runs (before the
// first start(), or between runs) is the next run's, whose body then sees
// stop_requested() at once. When a body returns, and when stop_within() or
// the destructor has ended a run, the object begins a new state for the next
// run: tokens of an ended run keep what they saw.
//
// Ownership: as for every RyCoThread. The object keeps its states, its
// counts of bodies begun and returned, and its destruction grace in members
// of its own, so it cannot be copied.
//
// Threads: request_stop(), stop_requested() and stop_token() may be called
// from any thread, the body's included. One controlling thread calls
// start(), stop_within(), wait() and the destructor, as for every
// RyCoThread; stop_all_within() counts as a call of stop_within() on each
// thread it is given. A forced stop can land anywhere in the body's own
// code, leaving a lock the body held held, so the controlling thread never
// waits for a lock the body takes: it sees the body's return in a count,
// looking again in sleeps that grow from tens of microseconds to a
// millisecond, never past the deadline. A request wakes a body asleep in
// wait_for_stop_request() at once.
//
// Forced stops: stop_within() requests before it forces, and the request
// runs every callback of the run, so a forced stop that it makes leaves no
// callback registered and nothing that a later request_stop(), start() or
// the destructor waits for. A body stopped inside wait_for_stop_request()
// leaves nothing on Linux; on Windows it leaves its run's stop state and
// wakeup (a mutex and a condition variable, a few hundred bytes) as it
// leaves any memory it was using: never used again once the run has ended,
// and never freed. Tokens that the body's own frames hold keep their state
// the same way. RyCoThread::stop(), reached through a RyCoThread reference or
// pointer, is a plain forced stop: it requests nothing, and the run's
// callbacks stay registered with what the body left. The object notices at
// the next start(), whose body begins with a new state, the request made in
// between (none is seen by it) dropped; until then a request_stop(), a
// stop_within() or the destructor runs those callbacks, which point at the
// stopped body's frames, and one that landed while the body registered or
// deregistered a callback leaves the token's lock taken, which such a
// request then waits for for ever. So stop a body that registers callbacks
// through this class; one that only uses wait_for_stop_request(),
// stop_requested() and tokens may be stopped either way.
//
// Lifetime: start it again only once its thread has ended (stop_within() or
// wait() returned). Destroying the object stops its body (see the
// destructor), but this class's destructor runs after the derived class's:
// a derived class whose body uses the derived class's own members, or that
// may be destroyed right after start() (before the body has begun, when the
// body could begin on an object half destroyed), stops the body in its own
// destructor, with stop_within().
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
//
//   class Reader : public RyCoStoppableThread {  // asleep in a wait of its own
//    public:
//     ~Reader() override { stop_within(std::chrono::milliseconds(100)); }
//     void body() override {
//       RyCoStopCallback wake(stop_token(), [this] { queue_.close(); });  // close() wakes pop()
//       while (auto item = queue_.pop()) handle(*item);
//     }
//    private:
//     Queue queue_;
//   };
#ifndef RYCOSTOPPABLETHREAD_H
#define RYCOSTOPPABLETHREAD_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "rycostoptoken.h"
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
  // Makes the thread record and the first run's stop state; starts nothing.
  // Out of memory: lets std::bad_alloc through with nothing acquired.
  RyCoStoppableThread() : state_(new RunState) {}
  RyCoStoppableThread(const RyCoStoppableThread&) = delete;
  RyCoStoppableThread& operator=(const RyCoStoppableThread&) = delete;

  // Stops the body, as std::jthread's destructor does, but bounded: requests
  // the stop, waits up to destruction_grace() (one second unless set) for the
  // body to return by itself, and only then stops it by force, which is
  // reported (a body that ignores the request at destruction is a fault to
  // know of, where waiting for ever would hang the program at the end of a
  // scope). Returns once the thread has ended; for an object that runs no
  // body, as soon as a helper thread has looked (see stop_within()). This
  // runs after a derived class's destructor, whose members are gone by then
  // (see Lifetime).
  // Misuse: from the object's own body: reported; neither requests nor waits.
  ~RyCoStoppableThread() override {
    if (!VMB_REPORT_IF(current_body() == this)) {
      RyCoStoppableThread* self = this;
      RyCoStopOutcome outcome = RyCoStopOutcome::not_stopped;
      stop_all_within(&self, 1, destruction_grace(), &outcome);
      (void)VMB_REPORT_IF(outcome == RyCoStopOutcome::stopped_by_force);
    }
    release_retired();
    forget_published_spare();
    if (ryco_stop_detail::State* const spare = spare_.load()) spare->release_source();
    state_.load()->release_source();
  }

  // The body, which derived classes supply. Called on the thread that start()
  // creates, and by nothing else. It should return soon after
  // stop_requested() turns true; a body that does not is stopped by force
  // once the grace time of stop_within() has passed. An exception that
  // escapes it ends the process (std::terminate), as for any system thread.
  virtual void body() = 0;

  // Calls body() and then records that it returned and begins the next run's
  // stop state. Called on the thread that start() creates; derived classes
  // supply body() instead. A run before it that a plain RyCoThread::stop()
  // ended is settled first: this body begins with a new state.
  void run() final {
    const std::uint64_t begun = begun_.load();
    if (returned_.load() != begun) {  // the last body never returned, nor was it settled
      renew_state(state_.load());
      returned_.store(begun);
    }
    make_spare();
    ryco_stop_detail::State* const mine = state_.load();
    const RyCoStoppableThread* const outer = current_body();
    current_body() = this;
    begun_.store(begun + 1);
    body();
    returned_.store(begun + 1);
    current_body() = outer;
    renew_state(mine);
  }

  // Asks the body to return: true if this call made the request, false if
  // the run's request was made before. Stops nothing. The call that makes
  // the request runs the callbacks registered on the run's token, on the
  // calling thread, before it returns (rycostoptoken.h), among them the
  // wakeup of a wait_for_stop_request() in progress. From then on
  // stop_requested() is true until the run ends. With no body running, the
  // request is the next run's (see Runs and requests).
  bool request_stop() {
    const Held held(*this);
    return held.state->request_stop();
  }

  // Whether a stop has been requested for the run under way (with no body
  // running, for the next one).
  bool stop_requested() const {
    const Held held(*this);
    return held.state->stop_requested();
  }

  // A token of the run under way (with no body running, of the next one):
  // for the code that the body calls, to ask whether to stop and to register
  // callbacks that the request runs. It keeps the run's state alive, and
  // keeps what it saw once the run has ended.
  RyCoStopToken stop_token() const {
    const Held held(*this);
    return ryco_stop_detail::Access::token_of(held.state);
  }

  // Sleeps until a stop is requested or `timeout` has passed, whichever
  // comes first; true if a stop was requested. For the body. A timeout of
  // zero or less looks without sleeping; one of more than a century counts
  // as a century. The sleep is on the run's own wakeup, which the request
  // wakes without ever waiting for it: a forced stop in here leaves that
  // wakeup behind (see Forced stops) and nothing else.
  bool wait_for_stop_request(std::chrono::nanoseconds timeout) const {
    const Held held(*this);
    RunState* const run = static_cast<RunState*>(held.state);
    bool requested = run->stop_requested();
    if (!requested && timeout > std::chrono::nanoseconds(0)) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout, kCentury);
      // Counted from before the mutex is taken until after it is let go: a
      // sleeper stopped by force in between leaves the count above zero, and
      // the wakeup is then never destroyed.
      run->sleepers.fetch_add(1);
      {
        std::unique_lock<std::mutex> lock(run->mutex);
        // Each sleep is cut at kLongestSleep, so that a wakeup that the
        // requester had to send without the mutex (see RunState::wake) costs
        // at most that much.
        while (!run->stop_requested()) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= deadline) break;
          run->woken.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(deadline, now + kLongestSleep));
        }
      }
      run->sleepers.fetch_sub(1);
      requested = run->stop_requested();
    }
    return requested;
  }

  // Deprecated: RyCoThread::stop() hidden under another result. Use
  // stop_within(std::chrono::nanoseconds(0)), which this is: requests, then
  // forces at once, so a body that has returned already ends by itself.
  // Reached through a RyCoThread reference, stop() is RyCoThread's own.
  [[deprecated("use stop_within(std::chrono::nanoseconds(0)); RyCoThread::stop() is the plain forced stop")]]
  RyCoStopOutcome stop() {
    return stop_within(std::chrono::nanoseconds(0));
  }

  // Requests the stop, waits up to `grace` for the body to return by
  // itself, and stops it by force (RyCoThread::stop()) if it has not;
  // returns once the thread has ended, saying which of the two ended it,
  // and leaves the object ready for the next start(), with no request. A
  // body that returns just as the grace time runs out, before the forced
  // stop lands, counts as having ended by itself. The grace time may be
  // zero; one too large to add to the clock (std::chrono::nanoseconds::max(),
  // say) means no deadline: the body is waited for until it returns.
  // An object that runs no body (never started, a refused start(), a body
  // that has returned) ends by itself, as soon as a helper thread has
  // looked: a body whose start() came a moment ago but that has not begun
  // yet looks the same as none, so such objects are waited for with wait()
  // on a helper, and a body that begins meanwhile is given the grace time.
  // Should the system refuse the helper, such an object is taken as a body
  // about to begin: it waits out the grace time and is then stopped by
  // force, ending by itself if no body had begun.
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
  // helper threads (one per body for a few, about 2 sqrt(m) for m bodies,
  // and no more stoppers than processors) take the next body to stop from a
  // common cursor until none is left. When bodies still run shortly before
  // the deadline (half a millisecond), the helpers are made then, so that
  // they are there when it comes. Returns once every thread has ended, and
  // every helper, with each one's outcome in outcomes[i], in the order
  // given. A thread listed more than once is requested, waited for and
  // stopped once, and each of its entries holds the same outcome. A helper
  // that the system refuses to create takes nothing: the others, the
  // calling thread among them, stop its share. A calling thread stopped by
  // force meanwhile ends as a stop says (RyCoThread::stop()); the helpers it
  // made go on with the forced stops they share until none is left, or, if
  // it was stopped before it handed the bodies over, leave a tenth of a
  // second after the deadline with nothing stopped, and what they used is
  // left allocated.
  // Out of memory (the helpers' objects are made before anything is
  // requested): lets std::bad_alloc through with nothing requested or
  // stopped; with one thread, nothing is allocated but the helper that looks
  // at an object that runs no body, and running out of memory there counts
  // as a refused helper.
  // Misuse: a null entry, or the object whose body calls this: reported,
  // that entry's outcome is not_stopped, and the others are stopped as usual.
  static void stop_all_within(RyCoStoppableThread* const* threads, std::size_t count,
                              std::chrono::nanoseconds grace, RyCoStopOutcome* outcomes) {
    if (count == 1) {
      Entry entry;
      stop_entries(threads, 1, grace, outcomes, &entry);
      return;
    }
    std::vector<Entry> entries(count);
    stop_entries(threads, count, grace, outcomes, entries.data());
  }

  // The same for a vector of threads; returns the outcomes in its order.
  static std::vector<RyCoStopOutcome> stop_all_within(const std::vector<RyCoStoppableThread*>& threads,
                                                      std::chrono::nanoseconds grace) {
    std::vector<RyCoStopOutcome> outcomes(threads.size(), RyCoStopOutcome::not_stopped);
    stop_all_within(threads.data(), threads.size(), grace, outcomes.data());
    return outcomes;
  }

  // How long the destructor waits for the body to return by itself before
  // it stops it by force: one second unless set. std::chrono::nanoseconds::max()
  // waits for ever, as std::jthread does. For the controlling thread.
  void set_destruction_grace(std::chrono::nanoseconds grace) { destruction_grace_.store(grace.count()); }
  std::chrono::nanoseconds destruction_grace() const { return std::chrono::nanoseconds(destruction_grace_.load()); }

 private:
  static constexpr std::chrono::microseconds kLongestPause{1000};
  // How long before the deadline the forced stops' helpers are started,
  // when bodies still run then, and how long past it one that was started
  // ahead waits for the bodies before it leaves; how long it sleeps between
  // two looks meanwhile.
  static constexpr std::chrono::microseconds kHeadStart{500};
  static constexpr std::chrono::milliseconds kHelperPatience{100};
  static constexpr std::chrono::microseconds kParkSlice{100};
  static constexpr std::chrono::milliseconds kLongestSleep{10};
  static constexpr std::chrono::hours kCentury{24 * 365 * 100};
  // Tries a requester makes for the wakeup's mutex before it wakes without
  // it: the sleeper holds it for a few instructions, unless it was stopped
  // by force holding it.
  static constexpr int kWakeTries = 1000;

  // The stop state of one run, with the wakeup of the bodies asleep in
  // wait_for_stop_request(): the request wakes them before it runs the
  // callbacks. A sleeper stopped by force leaves the mutex unlocked and the
  // condition variable without it (the system layer sees to that on Linux),
  // or, stopped in its own code between the two, the mutex locked, which
  // destroying it does not mind. On Windows a stopped sleeper stays among
  // the condition variable's waiters, and destroying it would hang: there
  // the state is left allocated when its last reference goes.
  struct RunState : ryco_stop_detail::State {
    RunState() noexcept : State(hooks()) {}

    static const Hooks* hooks() {
      static const Hooks kHooks{&wake, &free};
      return &kHooks;
    }

    // Taking the mutex once, after the request is visible, means a sleeper
    // has either seen the request or is asleep and gets the notification.
    // A sleeper holds it only between its looks and its sleeps; one stopped
    // by force there holds it for ever, and then the notification goes out
    // without it after kWakeTries, to no one. A live sleeper that was only
    // slow to let go misses it at worst for one sleep (kLongestSleep).
    static void wake(State* state) noexcept {
      RunState* const run = static_cast<RunState*>(state);
      for (int tries = 0; tries < kWakeTries; ++tries) {
        if (run->mutex.try_lock()) {
          run->mutex.unlock();
          break;
        }
        std::this_thread::yield();
      }
      run->woken.notify_all();
    }

    static void free(State* state) noexcept {
      RunState* const run = static_cast<RunState*>(state);
#if defined(_WIN32)
      if (run->sleepers.load() != 0) return;
#endif
      delete run;
    }

    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<int> sleepers{0};
  };

  // What one stop_all_within() knows of one entry.
  struct Entry {
    RyCoStoppableThread* thread = nullptr;  // null: misuse, or a repeat of an earlier entry
    std::size_t first = 0;                  // for a repeat: the entry it repeats
    ryco_stop_detail::State* state = nullptr;  // the state requested, with a reference
    std::uint64_t begun = 0;                // bodies begun when the request was made
    std::uint64_t returned = 0;             // bodies returned then
    bool ran_at_request = false;            // a body ran (or was cut off) at the request
    bool running = false;                   // the same, or a body began since
    bool ended = false;                     // known to have ended: no force needed
    bool forced = false;
    std::atomic<bool> watched{false};       // the watcher saw its thread end
  };

  // Waits for each entry's thread with RyCoThread::wait(), which returns at
  // once when the object holds none, and marks it: this is how an object
  // that runs no body, or whose body a plain RyCoThread::stop() cut off, is
  // seen to have ended. Those that ran no body at the request come first.
  class Watcher : public RyCoThread {
   public:
    void run() override {
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
          Entry& entry = entries[i];
          if (entry.thread == nullptr || entry.ran_at_request != (pass == 1)) continue;
          entry.thread->RyCoThread::wait();
          entry.watched.store(true);
        }
      }
      done.store(true);
    }
    Entry* entries = nullptr;
    std::size_t count = 0;
    std::atomic<bool> done{false};
  };

  // When a helper started ahead gives up waiting for the bodies: a while
  // after the deadline.
  static std::chrono::steady_clock::time_point give_up_after(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    if (deadline >= Clock::time_point::max() - kHelperPatience) return Clock::time_point::max();
    return deadline + kHelperPatience;
  }

  // The deadline `grace` from now, or none (time_point::max()) when it is too
  // large to add.
  static std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds grace) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (grace <= std::chrono::nanoseconds(0)) return now;
    if (grace >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
      return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(grace);
  }

  static void stop_entries(RyCoStoppableThread* const* threads, std::size_t count, std::chrono::nanoseconds grace,
                           RyCoStopOutcome* outcomes, Entry* entries) {
    // Everything that can run out of memory comes first: the list of
    // repeats, the forced stops' helpers and the watcher.
    mark_repeats(threads, count, entries);
    Forcing forcing(count);
    std::unique_ptr<Watcher> watcher;
    try {
      watcher.reset(new Watcher);
    } catch (const std::bad_alloc&) {
      if (count != 1) throw;
    }
    for (std::size_t i = 0; i < count; ++i) {
      RyCoStoppableThread* const thread = threads[i];
      outcomes[i] = RyCoStopOutcome::not_stopped;
      if (entries[i].first != i) continue;  // a repeat
      if (VMB_REPORT_IF(thread == nullptr || current_body() == thread)) continue;
      Entry& entry = entries[i];
      entry.thread = thread;
      entry.returned = thread->returned_.load();
      entry.begun = thread->begun_.load();
      entry.ran_at_request = entry.begun != entry.returned;
      entry.running = entry.ran_at_request;
      entry.state = thread->acquire_state();
    }
    // Every request first, then the deadline.
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].thread != nullptr) (void)entries[i].state->request_stop();
    }
    const auto deadline = deadline_after(grace);
    // With no deadline, an object that runs no body is waited for below, with
    // wait(), whether or not the watcher runs.
    const bool unbounded = deadline == std::chrono::steady_clock::time_point::max();
    // The watcher is started at once when an object runs no body at the
    // request; otherwise only once the bodies have had a millisecond, since
    // a body that honours the request returns long before, and making the
    // watcher costs about a tenth of one.
    bool any_idle = false;
    for (std::size_t i = 0; i < count; ++i) any_idle = any_idle || (entries[i].thread != nullptr && !entries[i].ran_at_request);
    bool watching = false;
    const auto watch = [&] {
      if (watching || watcher == nullptr) return;
      watching = true;
      watcher->entries = entries;
      watcher->count = count;
      watcher->start();
    };
    if (any_idle) watch();
    // One grace time for all: look at every body still running, then sleep a
    // while that grows from tens of microseconds to a millisecond, never past
    // the deadline, nor past the moment kHeadStart before it.
    auto pause = std::chrono::microseconds(20);
    bool made_ahead = !forcing.has_helpers();
    for (;;) {
      if (pause >= kLongestPause) watch();
      std::size_t waiting = 0;
      for (std::size_t i = 0; i < count; ++i) {
        Entry& entry = entries[i];
        if (entry.thread == nullptr || entry.ended) continue;
        if (!entry.running && entry.thread->begun_.load() != entry.begun) entry.running = true;  // began since
        if (entry.watched.load() || (entry.running && entry.thread->returned_.load() != entry.returned)) {
          entry.ended = true;
        } else if (!(unbounded && !entry.running)) {
          ++waiting;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (waiting == 0 || now >= deadline) break;
      // Bodies still run shortly before the deadline: their stoppers are
      // made now, to be there when it comes. The sleep before ends then.
      std::chrono::steady_clock::duration sleep = std::min<std::chrono::steady_clock::duration>(deadline - now, pause);
      if (!unbounded && !made_ahead) {
        if (deadline - now <= kHeadStart) {
          made_ahead = true;
          forcing.start_ahead(waiting, give_up_after(deadline));
        } else {
          sleep = std::min<std::chrono::steady_clock::duration>(sleep, deadline - now - kHeadStart);
        }
      }
      std::this_thread::sleep_for(sleep);
      pause = std::min(2 * pause, kLongestPause);
    }
    // The rest by force: a body that has not returned, and an object whose
    // body may be about to begin. With no deadline, none: a body that begins
    // after the last look is waited for below.
    for (std::size_t i = 0; i < count; ++i) {
      Entry& entry = entries[i];
      if (entry.thread == nullptr || entry.ended || unbounded) continue;
      entry.forced = true;
      forcing.add(entry.thread);
    }
    forcing.stop_all();
    // What ended each: a body that returned before the forced stop landed
    // ended by itself, and so did an object that ran none. A body cut off
    // is settled here, as its own return would have done, and every run
    // that was stopped ends with its state: the next start() begins afresh.
    for (std::size_t i = 0; i < count; ++i) {
      Entry& entry = entries[i];
      RyCoStoppableThread* const thread = entry.thread;
      if (thread == nullptr) continue;
      outcomes[i] = RyCoStopOutcome::ended_by_itself;
      const std::uint64_t begun = thread->begun_.load();
      const bool began = entry.running || begun != entry.begun;
      if (began && thread->returned_.load() != begun) {
        // Cut off: by this stop, or by a plain RyCoThread::stop() before it.
        outcomes[i] = RyCoStopOutcome::stopped_by_force;
        thread->returned_.store(begun);
      }
      thread->RyCoThread::wait();
      thread->renew_state(entry.state);
      entry.state->release_owner();
    }
    if (watching) watcher->wait();
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].first != i) outcomes[i] = outcomes[entries[i].first];
    }
  }

  // entries[i].first: the first entry naming the same thread as entry i.
  static void mark_repeats(RyCoStoppableThread* const* threads, std::size_t count, Entry* entries) {
    if (count <= 16) {
      for (std::size_t i = 0; i < count; ++i) {
        entries[i].first = i;
        for (std::size_t j = 0; j < i; ++j) {
          if (threads[j] == threads[i] && threads[i] != nullptr) {
            entries[i].first = j;
            break;
          }
        }
      }
      return;
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [threads](std::size_t a, std::size_t b) {
      return std::less<const RyCoStoppableThread*>()(threads[a], threads[b]);
    });
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = order[k];
      const bool repeat = k > 0 && threads[order[k - 1]] == threads[i] && threads[i] != nullptr;
      entries[i].first = repeat ? entries[order[k - 1]].first : i;
    }
  }

  // The helpers that `pending` bodies to stop call for, besides the calling
  // thread: one per body for a few, twice the square root of their number
  // for many, and no more than make one stopper per processor with the
  // calling thread. A forced stop of a body asleep in the kernel takes
  // 150 to 200 microseconds, most of it the stopper's looks at the body
  // and its wait for the body's answer and end, so stops run side by side;
  // but each helper costs a thread's creation and end (a stack mapped and
  // unmapped while the bodies' stacks are unmapped around it), so stoppers
  // beyond the processors only take processor time from the bodies whose
  // ends they wait for (measured: 14 or 20 stoppers for 100 bodies on 8
  // processors are slower than 8).
  static std::size_t helpers_for(std::size_t pending) {
    if (pending <= 1) return 0;
    std::size_t root = 1;
    while (root * root < pending) ++root;
    std::size_t most = std::min(pending - 1, 2 * root);
    // Read once: the C library reads it from a file on each call. 0: not known.
    static const unsigned processors = std::thread::hardware_concurrency();
    if (processors != 0) most = std::min<std::size_t>(most, std::max(processors, 2u) - 1);
    return most;
  }

  // The forced stops of one stop_all_within(): the bodies to stop, a cursor
  // that hands each to the first stopper free to take it, and the helpers.
  // What the helpers use is made up front, so that running out of memory
  // stops nothing, and lives on the heap rather than in the caller's frame:
  // a caller stopped by force (in its sleep through the grace, or while it
  // waits for the helpers) leaves its helpers working on memory that stays,
  // which they finish with (see Helper::run()); it is then left allocated,
  // as a forced stop leaves what its thread owned. For one entry it
  // allocates nothing.
  class Forcing {
   public:
    explicit Forcing(std::size_t entries)
        : shared_(entries > 1 ? new Shared(entries, helpers_for(entries)) : nullptr) {}
    Forcing(const Forcing&) = delete;
    Forcing& operator=(const Forcing&) = delete;

    // Adds a body to stop; at most as many as there are entries.
    void add(RyCoStoppableThread* thread) {
      if (shared_ == nullptr) {
        single_ = thread;
        return;
      }
      if (shared_->count < shared_->capacity) shared_->pending[shared_->count++] = thread;
    }

    // Whether there are helpers to make: more than one entry.
    bool has_helpers() const { return shared_ != nullptr && shared_->most_helpers != 0; }

    // Starts the helpers before the grace time has run out, so that they are
    // there when it has: each waits for stop_all() and leaves with nothing
    // done if it has not come by `give_up_at`, as when the caller was stopped
    // by force meanwhile. Called once at most, before stop_all().
    // `pending`: the bodies that may have to be stopped.
    void start_ahead(std::size_t pending, std::chrono::steady_clock::time_point give_up_at) {
      if (shared_ == nullptr || started_) return;
      started_ = true;
      shared_->give_up_at = give_up_at;
      shared_->wanted = std::min(helpers_for(pending), shared_->most_helpers);
      shared_->start_more();
    }

    // Stops every body added by force and returns once each has ended, and
    // every helper too. Helpers not started ahead are started now, as many
    // as the bodies call for; each new helper starts up to two more, so that
    // their creations run side by side, and none is started once every body
    // has been taken.
    void stop_all() {
      if (shared_ == nullptr) {
        if (single_ != nullptr) single_->RyCoThread::stop();
        return;
      }
      Shared& shared = *shared_;
      shared.go();
      if (!started_) {
        started_ = true;
        shared.wanted = std::min(helpers_for(shared.count), shared.most_helpers);
        shared.start_more();
      }
      shared.take_all();
      // A helper's index is claimed before it is started, by the caller or
      // by a helper of a lower index: once those lower have ended, every
      // helper that can have been started is below the count of claims.
      for (std::size_t h = 0; h < std::min(shared.claimed.load(), shared.wanted); ++h) shared.helpers[h].wait();
    }

   private:
    struct Shared;

    // run() is declared inline: as the class's first virtual function
    // defined out of the class, it would otherwise be its key function, and
    // every translation unit that includes this header would emit the
    // vtable and run() whether or not it makes a helper.
    class Helper : public RyCoThread {
     public:
      inline void run() override;
      Shared* shared = nullptr;
    };

    struct Shared {
      Shared(std::size_t entries, std::size_t most)
          : pending(new RyCoStoppableThread*[entries]),
            capacity(entries),
            helpers(most != 0 ? new Helper[most] : nullptr),
            most_helpers(most) {
        for (std::size_t h = 0; h < most_helpers; ++h) helpers[h].shared = this;
      }

      // Starts up to two helpers not yet claimed: none once every body has
      // been taken. A creation that the system refuses starts no helpers of
      // its own; the others go on starting theirs.
      void start_more() {
        for (int i = 0; i < 2; ++i) {
          if (told.load() && next.load() >= count) return;
          const std::size_t h = claimed.fetch_add(1);
          if (h >= wanted) return;
          helpers[h].start();
        }
      }

      // Lets the helpers take the bodies. The caller never takes the mutex
      // (it could be stopped by force holding it, and the helpers would
      // then wait for it for ever), so a helper that was just about to
      // sleep misses the wakeup, and sleeps out its slice (kParkSlice).
      void go() {
        told.store(true);
        woken.notify_all();
      }

      // For a helper: whether the bodies are there to take, once the caller
      // has said so; false if it has not by give_up_at.
      bool await_go() {
        if (told.load()) return true;
        std::unique_lock<std::mutex> lock(mutex);
        while (!told.load()) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= give_up_at) return false;
          woken.wait_until(lock, std::min(give_up_at, now + kParkSlice));
        }
        return true;
      }

      // Stops the next body not yet taken, until none is left.
      void take_all() {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) pending[i]->RyCoThread::stop();
      }

      const std::unique_ptr<RyCoStoppableThread*[]> pending;
      const std::size_t capacity;
      std::size_t count = 0;             // bodies added; written before told
      std::atomic<std::size_t> next{0};  // the cursor
      const std::unique_ptr<Helper[]> helpers;
      const std::size_t most_helpers;
      std::size_t wanted = 0;  // helpers to start: set before the first is started, then fixed
      std::atomic<std::size_t> claimed{0};
      std::atomic<bool> told{false};  // the bodies may be taken
      std::chrono::steady_clock::time_point give_up_at = std::chrono::steady_clock::time_point::max();
      std::mutex mutex;  // for the helpers' sleeps only
      std::condition_variable woken;
    };

    const std::unique_ptr<Shared> shared_;
    RyCoStoppableThread* single_ = nullptr;
    bool started_ = false;  // the helpers' start has begun
  };

  // The object whose body the calling thread runs, if any. Thread-local
  // rather than a thread id kept in the object: a body that a plain forced
  // stop ended never clears it, and its id may come back with a new thread,
  // whose own value starts empty.
  static const RyCoStoppableThread*& current_body() {
    thread_local const RyCoStoppableThread* body = nullptr;
    return body;
  }

  // The state of the run under way (or of the next), for the length of a
  // call. The body's own thread uses its run's state as it is, since only
  // the run's end replaces it: so a body stopped by force in a call here
  // leaves no reference behind. Any other thread takes a reference.
  struct Held {
    explicit Held(const RyCoStoppableThread& thread)
        : owned(current_body() != &thread),
          state(owned ? thread.acquire_state() : thread.state_.load()) {}
    ~Held() {
      if (owned) state->release_owner();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const bool owned;
    ryco_stop_detail::State* const state;
  };

  // The state of the run under way (or of the next), with a reference of the
  // caller's. The count of readers keeps a state that a run's end replaces
  // meanwhile from being freed under the reader (see renew_state()).
  ryco_stop_detail::State* acquire_state() const {
    readers_.fetch_add(1);
    ryco_stop_detail::State* const state = state_.load();
    state->add_owner();
    readers_.fetch_sub(1);
    return state;
  }

  // Begins a new state for the next run in place of `ended`, if that is still
  // the object's; the one replaced is freed (its last reference let go of)
  // once no reader can still be reaching it. Called at a run's end, on the
  // body's thread or on the controlling one once the body has ended, never
  // by two threads at once. Out of memory: keeps `ended`, so the next run
  // begins with its request.
  // The state is the spare one that the run made as it began, so that a
  // body stopped by force just as it returns (where a stop put off by an
  // allocation would land) leaves nothing allocated half way.
  void renew_state(ryco_stop_detail::State* ended) {
    forget_published_spare();
    ryco_stop_detail::State* fresh = spare_.load();
    const bool spare = fresh != nullptr;
    if (!spare) fresh = new (std::nothrow) RunState;
    if (fresh == nullptr) return;
    ryco_stop_detail::State* expected = ended;
    if (!state_.compare_exchange_strong(expected, fresh)) {
      if (!spare) fresh->release_source();
      return;
    }
    if (spare) spare_.store(nullptr);
    ended->retired_next = retired_.load();
    retired_.store(ended);
    if (readers_.load() == 0) release_retired();
  }

  // The next run's state, made before its body begins. Out of memory: none;
  // the run's end then makes one.
  void make_spare() {
    forget_published_spare();
    if (spare_.load() == nullptr) spare_.store(new (std::nothrow) RunState);
  }

  // A spare that a renewal stopped half way put in place is the object's
  // state now, and no spare any more.
  void forget_published_spare() {
    if (spare_.load() == state_.load()) spare_.store(nullptr);
  }

  void release_retired() {
    ryco_stop_detail::State* retired = retired_.exchange(nullptr);
    while (retired != nullptr) {
      ryco_stop_detail::State* const next = retired->retired_next;
      retired->release_source();
      retired = next;
    }
  }

  std::atomic<ryco_stop_detail::State*> state_;          // the run under way, or the next
  std::atomic<ryco_stop_detail::State*> retired_{nullptr};  // replaced, not yet freed
  std::atomic<ryco_stop_detail::State*> spare_{nullptr};    // the next run's, made ahead
  mutable std::atomic<std::size_t> readers_{0};
  std::atomic<std::uint64_t> begun_{0};     // bodies begun
  std::atomic<std::uint64_t> returned_{0};  // bodies returned, or settled after a forced stop
  std::atomic<std::chrono::nanoseconds::rep> destruction_grace_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)).count()};
};

// A helper starts its share of the other helpers, waits for the bodies (or
// leaves, if the caller was stopped before it handed them over), and stops
// them with the others until none is left.
inline void RyCoStoppableThread::Forcing::Helper::run() {
  shared->start_more();
  if (shared->await_go()) shared->take_all();
}

#endif  // RYCOSTOPPABLETHREAD_H
