// Tasks made from any callable: a lambda, a function, a function object; and
// loops over an index range run by a manager's workers. Everything here is a
// template or inline code over RyCoRunnableTask and RyCoTaskManager,
// compiled into the caller's own code; the toolkit's library is unchanged.
//
//   RyCoCallableTask<Callable>  a task that calls a callable once, with the
//                               thread index or without it
//   add_callable_task()         makes such a task and hands it to a manager
//   RyCoRangeTask<Body>         a task that calls a body for each index of a
//                               fixed range [first, last)
//   RyCoRangeSchedule           how a range is handed out: in chunks of a
//                               fixed grain, or guided (shrinking chunks)
//   add_range_tasks()           hands a manager tasks that together call a
//                               body once for each index of [begin, end)
//   run_range_and_wait()        the same, then runs the manager, and passes
//                               the first exception of the body on
//   reduce_range_and_wait()     folds a value over a range (a sum, say), in
//                               an order fixed by the range and the grain
//   parallel_invoke()           runs a few callables side by side and waits
//   RyCoRangeResult             what a run did: how many indices ran, and
//                               whether a stop request cut it short
//
// The tasks follow the rules of every task (rycorunnabletask.h): the manager
// runs each once, with the index of the worker that took it, and deletes it
// right afterwards, which destroys the callable the task holds.
//
// A body is called per index, body(index, thread_index) or body(index), or
// per chunk, body(first, last, thread_index) for the indices [first, last)
// of one chunk, all on one thread: set-up once per chunk, and an inner loop
// of its own that the compiler can vectorise. All numbers are unsigned
// 64-bit.
//
// A range is not cut into one task per chunk. add_range_tasks queues one task
// per worker (one for a direct run, and never more than there are chunks);
// the tasks share the range and a cursor into it, and each takes the next
// chunk from the cursor, one atomic operation per chunk, until the range is
// used up. Queuing a range thus costs a few tasks whatever its size, and the
// workers keep taking chunks while the ones that started early are busy.
//
// Exceptions: run_range_and_wait, reduce_range_and_wait and parallel_invoke
// catch the first exception of their body and rethrow it once the run is
// over; see there. A task that is only added (a range added with
// add_range_tasks, a callable task, or any task made by hand) lets it escape
// from its run(), and the manager passes it on (rycotaskmanager.h): in a
// pool run the first such exception leaves run_tasks_and_wait once the run
// is over, in a direct run at once. A task made by these helpers that throws
// in a direct run deletes itself on the way out, so nothing leaks; unless it
// was added by the code of a run of run_range_and_wait, to which it then
// belongs (see there).
//
// Cancellation: the helpers take a RyCoStopToken (rycostoptoken.h) right
// after the manager. Once its stop is requested no further index of the
// range, and no callable not yet started, starts; what is running finishes.
// A per-index body is looked at before each index, a chunk body before each
// chunk, so a run stops within one index's (or one chunk's) time. The look
// is a load of a flag and a branch, about a nanosecond, which also keeps the
// compiler from vectorising the loop around a per-index body: for bodies of
// a few nanoseconds, a chunk body with a loop of its own is the faster form.
//
// Nesting: run_range_and_wait (and the reduction and parallel_invoke) called
// from code these helpers run on a pool worker of the same manager (a range
// body, a callable task) runs its range on the calling worker, with that
// worker's thread index, in increasing order, instead of starting the
// manager again. From a task made by hand it is still misuse with more than
// one worker (rycotaskmanager.h): the helpers cannot see such a task.
//
//   RyCoTaskManager manager(4);
//   std::vector<double> values = ...;
//   run_range_and_wait(manager, 0, values.size(), 1,
//                      [&values](std::uint64_t i) { values[i] *= values[i]; });
//   run_range_and_wait(manager, 0, rows, RyCoRangeSchedule::dynamic(1),
//                      [&](std::uint64_t row, std::uint64_t thread_index) { ... });
//   const double sum = reduce_range_and_wait(manager, 0, values.size(), 0.0,
//       [&values](std::uint64_t i) { return values[i]; }, std::plus<>());
//   add_callable_task(manager, [&total](std::uint64_t thread_index) { ... });
//
//   RyCoStopSource stop;   // stop.request_stop() from anywhere ends it early
//   const RyCoRangeResult result = run_range_and_wait(manager, stop.get_token(), 0, n, body);
//   if (result.cancelled) { ... result.ran of the n indices ran ... }
#ifndef RYCOCALLABLETASK_H
#define RYCOCALLABLETASK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rycorunnabletask.h"
#include "rycostoptoken.h"
#include "rycotaskmanager.h"

namespace rycocallable_internal {

// A body for chunks: body(first, last, thread_index).
template <typename Body>
constexpr bool is_chunk_body = std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t, std::uint64_t>;

// A body for single indices: body(index, thread_index) or body(index).
template <typename Body>
constexpr bool is_index_body = std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t> ||
                               std::is_invocable_v<const Body&, std::uint64_t>;

// Calls body(index, thread_index) or body(index), whichever the body takes,
// and returns what it returns.
template <typename Body>
inline decltype(auto) call_body(const Body& body, std::uint64_t index, std::uint64_t thread_index) {
  if constexpr (std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t>) {
    return body(index, thread_index);
  } else {
    static_cast<void>(thread_index);
    return body(index);
  }
}

// Calls callable(thread_index) or callable(), whichever it takes; drops a
// result.
template <typename Callable>
inline void call_callable(Callable& callable, std::uint64_t thread_index) {
  if constexpr (std::is_invocable_v<Callable&, std::uint64_t>) {
    static_cast<void>(callable(thread_index));
  } else {
    static_cast<void>(thread_index);
    static_cast<void>(callable());
  }
}

// Hands a task made with `new` to the manager: the manager owns it once
// add_task returns; should add_task throw, the task is deleted again.
inline void hand_over(RyCoRunnableTask* made, RyCoTaskManager& manager) {
  std::unique_ptr<RyCoRunnableTask> task(made);
  manager.add_task(task.get());
  task.release();
}

}  // namespace rycocallable_internal

// A task that calls its callable once. A callable that can be called with the
// thread index (an unsigned 64-bit number) is given it; otherwise it is called
// with no argument. Its result, if any, is dropped.
//
//   manager.add_task(new RyCoCallableTask([&](std::uint64_t thread_index) { ... }));
//   manager.add_task(new RyCoCallableTask([&] { ... }));
template <typename Callable>
class RyCoCallableTask final : public RyCoRunnableTask {
  static_assert(std::is_invocable_v<Callable&, std::uint64_t> || std::is_invocable_v<Callable&>,
                "RyCoCallableTask needs a callable taking the thread index (std::uint64_t) or nothing");

 public:
  // Takes the callable by moving or copying it into the task; move-only
  // callables (a lambda holding a std::unique_ptr, say) are welcome.
  explicit RyCoCallableTask(Callable callable) : callable_(std::move(callable)) {}

  // Calls the callable; called by the task manager only, exactly once. The
  // thread index and the exceptions are as for every task's run(): an
  // exception the callable lets out leaves run(), and the manager passes it
  // on (rycotaskmanager.h); in a direct run this task is then the caller's
  // to delete, as any task made by hand.
  void run(std::uint64_t thread_index) override {
    if constexpr (std::is_invocable_v<Callable&, std::uint64_t>) {
      callable_(thread_index);
    } else {
      static_cast<void>(thread_index);
      callable_();
    }
  }

 private:
  Callable callable_;
};

// `new RyCoCallableTask(callable)` deduces the callable's type.
template <typename Callable>
RyCoCallableTask(Callable) -> RyCoCallableTask<Callable>;

// What a run of run_range_and_wait or parallel_invoke did, returned once it
// is over (an exception from the body is rethrown instead).
struct RyCoRangeResult {
  // The number of the range's indices whose body was called (a chunk body
  // counts the indices of each chunk it was given); for parallel_invoke, the
  // number of callables called. Indices and callables that a stop request
  // kept from starting are not counted; neither is what the body added.
  std::uint64_t ran = 0;
  // True if a stop request kept at least one of the range's indices, or a
  // callable or range that the body added to the run, from starting; false
  // if everything started, also when the request came after the last had
  // started (or came not at all).
  bool cancelled = false;
};

namespace rycocallable_internal {

// The state one run shares with the tasks that run its ranges and callables,
// and with any executor that calls a range's per-worker body: a stop flag
// (set by the first exception, by the run's stop token, or by a failed
// call), the first exception, and whether a stop kept anything from
// starting. Not tied to the task manager.
class RangeRun {
 public:
  RangeRun() = default;
  RangeRun(const RangeRun&) = delete;
  RangeRun& operator=(const RangeRun&) = delete;

  // Keeps the exception if it is the run's first, and stops the run: no
  // further index or callable of it starts. Any thread.
  void fail(std::exception_ptr exception) {
    if (!failed_.exchange(true, std::memory_order_acq_rel)) first_ = std::move(exception);
    stop();
  }

  // No further index or callable of the run starts. Any thread.
  void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  // Read before each index: a relaxed load of a line that nothing writes
  // until the stop.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& stop_flag() const noexcept { return stopped_; }

  // Stops the run when `token`'s stop is requested, from now until the run
  // is destroyed; at once if it has been requested already. Once per run.
  void follow(const RyCoStopToken& token) {
    if (token.stop_possible()) follower_.emplace(token, Stopper{this});
  }

  // A stop kept something of the run from starting.
  void note_skipped() noexcept { skipped_.store(true, std::memory_order_relaxed); }
  bool skipped() const noexcept { return skipped_.load(std::memory_order_relaxed); }

  // Whether an exception was kept, and which; read once the run is over,
  // when the threads that could write them have ended.
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  const std::exception_ptr& first() const noexcept { return first_; }

  // Rethrows the first exception, if any.
  void rethrow_if_failed() const {
    if (failed()) std::rethrow_exception(first_);
  }

 private:
  struct Stopper {
    RangeRun* run;
    void operator()() const noexcept { run->stop(); }
  };

  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) std::atomic<bool> failed_{false};
  std::atomic<bool> skipped_{false};
  std::exception_ptr first_;
  // Destroyed before the flags it sets (members go in reverse order), and
  // its destructor waits for a request that is running it.
  std::optional<RyCoStopCallback<Stopper>> follower_;
};

// What the helpers' code running on this thread belongs to, innermost first:
// for each executor (a task manager), the run that tasks added to it now
// join (null: none), the thread index the code runs with, and whether it
// runs on one of that executor's pool workers, where a nested run must not
// start the executor again. A frame with a null run shadows the outer ones.
struct RunFrame {
  const void* owner;
  const std::shared_ptr<RangeRun>* run;
  std::uint64_t thread_index;
  bool on_worker;
  RunFrame* outer;
};

inline RunFrame*& innermost_frame() {
  thread_local RunFrame* frame = nullptr;
  return frame;
}

// Pushes a frame for its scope; a null owner pushes nothing.
class FrameScope {
 public:
  FrameScope(const void* owner, const std::shared_ptr<RangeRun>* run, std::uint64_t thread_index, bool on_worker)
      : frame_{owner, run, thread_index, on_worker, innermost_frame()} {
    if (owner != nullptr) innermost_frame() = &frame_;
  }
  ~FrameScope() {
    if (frame_.owner != nullptr) innermost_frame() = frame_.outer;
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  RunFrame frame_;
};

// The innermost frame of `owner` on this thread; null outside its code.
inline const RunFrame* frame_of(const void* owner) {
  for (const RunFrame* frame = innermost_frame(); frame != nullptr; frame = frame->outer) {
    if (frame->owner == owner) return frame;
  }
  return nullptr;
}

// The run that a task added to `manager` now, on this thread, belongs to;
// null outside every run of run_range_and_wait on that manager.
inline std::shared_ptr<RangeRun> enclosing_run(const RyCoTaskManager& manager) {
  const RunFrame* const frame = frame_of(&manager);
  return frame == nullptr || frame->run == nullptr ? nullptr : *frame->run;
}

// Whether the manager runs its tasks on pool workers (more than one worker).
inline bool runs_a_pool(const RyCoTaskManager& manager) { return manager.thread_group.number_of_threads() > 1; }

// A task made by the helpers. In a pool run its exception leaves run() and
// the worker deletes it; in a direct run the manager would leave it
// undeleted, and nobody else holds it, so it deletes itself on the way out.
template <typename Work>
class HelperTask final : public RyCoRunnableTask {
 public:
  HelperTask(Work work, const RyCoTaskManager* manager) : work_(std::move(work)), manager_(manager) {}

  void run(std::uint64_t thread_index) override {
    try {
      work_(thread_index, runs_a_pool(*manager_));
    } catch (...) {
      if (runs_a_pool(*manager_)) throw;
      delete this;
      throw;
    }
  }

 private:
  Work work_;
  const RyCoTaskManager* manager_;
};

template <typename Work>
void add_helper_task(RyCoTaskManager& manager, Work work) {
  hand_over(new HelperTask<Work>(std::move(work), &manager), manager);
}

// A callable added by add_callable_task: runs unless a stop came first, and
// belongs to `run` if it was added by the code of one (null: to none), whose
// stop it then obeys and to which its exception then goes.
template <typename Callable>
class CallableWork {
 public:
  CallableWork(Callable callable, std::shared_ptr<RangeRun> run, RyCoStopToken stop, const RyCoTaskManager* manager)
      : callable_(std::move(callable)), run_(std::move(run)), stop_(std::move(stop)), manager_(manager) {}

  void operator()(std::uint64_t thread_index, bool on_worker) {
    const bool stopped = stop_.stop_requested() || (run_ != nullptr && run_->stopped());
    if (stopped) {
      if (run_ != nullptr) run_->note_skipped();
      return;
    }
    FrameScope frame(manager_, run_ == nullptr ? nullptr : &run_, thread_index, on_worker);
    if (run_ == nullptr) {
      call_callable(callable_, thread_index);
      return;
    }
    try {
      call_callable(callable_, thread_index);
    } catch (...) {
      run_->fail(std::current_exception());
    }
  }

 private:
  Callable callable_;
  std::shared_ptr<RangeRun> run_;
  RyCoStopToken stop_;
  const RyCoTaskManager* manager_;
};

template <typename Callable>
void add_callable(RyCoTaskManager& manager, Callable&& callable, RyCoStopToken stop) {
  using Stored = std::decay_t<Callable>;
  static_assert(std::is_invocable_v<Stored&, std::uint64_t> || std::is_invocable_v<Stored&>,
                "a callable task takes the thread index (std::uint64_t) or nothing");
  add_helper_task(manager, CallableWork<Stored>(Stored(std::forward<Callable>(callable)), enclosing_run(manager),
                                                std::move(stop), &manager));
}

}  // namespace rycocallable_internal

// Makes a task of `callable` and hands it to manager.add_task(): the manager
// calls it once, with the thread index if it takes one (an unsigned 64-bit
// number), with nothing otherwise; a result is dropped.
// Threads: as add_task.
// Exceptions from the callable: they leave the task's run() and the manager
// passes them on (rycotaskmanager.h); in a direct run the task deletes
// itself on the way out. When the callable is added by the code of a
// run_range_and_wait on the same manager (its body, or a task the body added
// with these helpers), the task belongs to that run instead: it does not
// start once the run has stopped, and an exception it lets out is caught and
// counts as the run's (see run_range_and_wait).
// Out of memory, while making the task or while adding it: std::bad_alloc
// passes through, the queue is left as it was and nothing leaks: the task,
// if it was made, is deleted again, and with it the callable's copy.
template <typename Callable>
void add_callable_task(RyCoTaskManager& manager, Callable&& callable) {
  rycocallable_internal::add_callable(manager, std::forward<Callable>(callable), RyCoStopToken());
}

// The same, except that the callable is not called if `stop`'s stop has been
// requested by the time the task starts (the task is then deleted unrun, as
// after a normal run). A task in a run that is skipped so marks that run's
// result cancelled.
template <typename Callable>
void add_callable_task(RyCoTaskManager& manager, const RyCoStopToken& stop, Callable&& callable) {
  rycocallable_internal::add_callable(manager, std::forward<Callable>(callable), stop);
}

// A task that calls its body for each index of [first, last), in increasing
// order: body(index, thread_index) if the body takes two unsigned 64-bit
// numbers, body(index) otherwise. All the indices of one task run on one
// thread, so they share its thread index. (add_range_tasks does not use it:
// it is a building block for ranges cut by hand.)
template <typename Body>
class RyCoRangeTask final : public RyCoRunnableTask {
  static_assert(std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t> ||
                    std::is_invocable_v<const Body&, std::uint64_t>,
                "RyCoRangeTask needs a body taking (index, thread_index) or (index), "
                "both std::uint64_t");

 public:
  // The task's own copy of the body, for the indices first to last - 1.
  RyCoRangeTask(std::uint64_t first, std::uint64_t last, const Body& body)
      : first_(first), last_(last), body_(body) {}

  // Calls the body for each index; called by the task manager only, exactly
  // once. Exceptions as for every task's run() (rycorunnabletask.h): an
  // exception from the body ends the task there.
  void run(std::uint64_t thread_index) override {
    for (std::uint64_t index = first_; index < last_; ++index) {
      rycocallable_internal::call_body(body_, index, thread_index);
    }
  }

 private:
  std::uint64_t first_;
  std::uint64_t last_;
  Body body_;
};

// How the workers of a range share it out. Each takes a chunk of
// consecutive indices at a time and calls the body for them in increasing
// order, on its own thread; when it is done it takes the next chunk not yet
// taken, so a worker held up by costly indices takes fewer chunks. Under
// either schedule a chunk is a whole number of grains counted from the
// range's begin (the last may be shorter): each run of `grain` indices from
// begin + k * grain runs on one thread, in increasing order.
//
//   dynamic(grain)  chunks of `grain` indices (the last may be shorter),
//                   taken in increasing order: as OpenMP's schedule(dynamic,
//                   grain). Suits costly indices of very uneven cost, with
//                   grain 1 (rows of a picture, say).
//   guided(grain)   each chunk max(grain, r / 32n) indices (rounded down
//                   to whole grains), r being the
//                   indices not yet taken and n the number of tasks sharing
//                   the range (the worker count): large chunks first, smaller
//                   ones towards the end, where they even out the finish.
//                   Few chunks in all (about 32n for each time r shrinks
//                   e-fold, then the last 32n indices a grain at a time), so
//                   it suits cheap indices too, down to well under a
//                   microsecond each.
//
// A grain of 0 counts as 1. A bare grain, where the helpers take one, means
// the default schedule with that grain: guided, which measured as fast as
// dynamic(1) on costly or uneven indices and faster on cheap ones
// (docs/bench/README.md). The divisor 32n rather than OpenMP's n keeps
// each chunk small beside what is left, so that a chunk that happens to hold
// the costliest part of an uneven range, or a worker that the system sets
// aside for a while on a busy machine, does not hold up the finish (with 2n
// and 4n, rows of a Mandelbrot picture at 8 workers took 10-45 % longer than
// with grain-1 chunks; with 16n as long, and its pixels 1-5 % longer than
// with 32n on a shared machine, while 64n began to cost on indices of a few
// nanoseconds).
class RyCoRangeSchedule {
 public:
  // The two ways of sizing chunks, as the overview above says.
  enum class Kind { dynamic, guided };

  // Chunks of exactly `grain` indices.
  static constexpr RyCoRangeSchedule dynamic(std::uint64_t grain) { return {Kind::dynamic, grain}; }
  // Chunks of max(grain, r / 32n) indices.
  static constexpr RyCoRangeSchedule guided(std::uint64_t grain = 1) { return {Kind::guided, grain}; }
  // The schedule a bare grain stands for.
  static constexpr RyCoRangeSchedule by_default(std::uint64_t grain) { return guided(grain); }

  // Which of the two the schedule is.
  constexpr Kind kind() const { return kind_; }
  // At least 1.
  constexpr std::uint64_t grain() const { return grain_; }

 private:
  constexpr RyCoRangeSchedule(Kind kind, std::uint64_t grain) : kind_(kind), grain_(grain == 0 ? 1 : grain) {}

  Kind kind_;
  std::uint64_t grain_;
};

namespace rycocallable_internal {

// A range and the cursor its workers take chunks from, with the schedule
// that sizes the chunks, and run_part(), the per-worker body: any executor
// that calls run_part(thread_index) on each of its threads, one thread per
// index, and waits for them all runs the range once, with the exceptions
// going to `run` (or out of run_part, see there) and the stops of `run` and
// of `own` obeyed. Nothing here knows the task manager: `owner` is only the
// key of the frames that let nested runs and added tasks find this run.
//
// The cursor counts from 0 (the range's first index) and sits on a cache
// line of its own, away from what every worker only reads.
template <typename Body>
class SharedRange {
 public:
  // A guided chunk is the indices left over this many times the workers.
  static constexpr std::uint64_t kGuidedDivisor = 32;

  // `parts`: how many workers share the range (at least 1). `run`: where
  // exceptions go if `captures`, whose stop stops this range; `own`: the
  // range's own stop (its token, abandon()), which may be `run` itself.
  // What the body adds to `owner` joins: `run` if `joins_run`, otherwise
  // what `joins` points at (null: nothing). `on_worker`: run_part() runs on
  // pool workers of `owner`.
  SharedRange(std::uint64_t begin, std::uint64_t size, RyCoRangeSchedule schedule, std::uint64_t parts,
              const Body& body, std::shared_ptr<RangeRun> run, std::shared_ptr<RangeRun> own, bool captures,
              const void* owner, bool on_worker, bool joins_run, const std::shared_ptr<RangeRun>* joins = nullptr)
      : begin_(begin),
        size_(size),
        grain_(schedule.grain() < size ? schedule.grain() : size),
        divisor_(kGuidedDivisor * parts),
        guided_(schedule.kind() == RyCoRangeSchedule::Kind::guided),
        adds_fit_(adds_fit(size, grain_, parts)),
        captures_(captures),
        on_worker_(on_worker),
        body_(body),
        run_(std::move(run)),
        own_(std::move(own)),
        owner_(owner),
        joins_(joins_run ? &run_ : joins) {}

  SharedRange(const SharedRange&) = delete;
  SharedRange& operator=(const SharedRange&) = delete;

  // Runs chunks on this thread, with this thread index, until the range is
  // used up or stopped. An exception from the body stops the range; it goes
  // to the run if the range captures, and otherwise leaves run_part().
  void run_part(std::uint64_t thread_index) {
    FrameScope frame(owner_, joins_, thread_index, on_worker_);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t ran = 0;
    // The flags looked at before each index, in locals so that each look is
    // one load; the second is the first again when the range has no stop of
    // its own.
    const std::atomic<bool>& run_stop = run_->stop_flag();
    const std::atomic<bool>& own_stop = own_->stop_flag();
    try {
      while (take(first, last)) {
        if constexpr (is_chunk_body<Body>) {
          ran += last - first;
          body_(begin_ + first, begin_ + last, thread_index);
        } else {
          std::uint64_t offset = first;
          for (; offset < last; ++offset) {
            if (run_stop.load(std::memory_order_relaxed) || own_stop.load(std::memory_order_relaxed)) {
              run_->note_skipped();
              break;
            }
            ++ran;
            static_cast<void>(call_body(body_, begin_ + offset, thread_index));
          }
        }
      }
    } catch (...) {
      ran_.fetch_add(ran, std::memory_order_relaxed);
      if (!captures_) {
        abandon();
        throw;
      }
      run_->fail(std::current_exception());
      return;
    }
    ran_.fetch_add(ran, std::memory_order_relaxed);
  }

  // No further index starts; chunks and indices already started finish.
  void abandon() noexcept { own_->stop(); }

  // The indices whose body was called; read once every worker has ended.
  std::uint64_t ran() const noexcept { return ran_.load(std::memory_order_relaxed); }

  // Whether the run, or the range's own stop, has stopped the range.
  bool stopped() const noexcept { return run_->stopped() || own_->stopped(); }

 private:
  // Whether the dynamic schedule may take its chunks by fetch_add. The
  // cursor then sees one add per chunk (c of them), one failed add per
  // worker, each stopping at its first, and one more for the caller's look
  // after the run: c + parts + 1 adds, the last of which returns (c + parts)
  // grains. That must not overflow; the value the last add leaves behind
  // may, as no take reads it. Otherwise the chunks are taken by
  // compare-and-swap.
  static bool adds_fit(std::uint64_t size, std::uint64_t grain, std::uint64_t parts) {
    const std::uint64_t chunks = size / grain + (size % grain != 0 ? 1 : 0);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / grain;
    return parts <= most && chunks <= most - parts;
  }

  // The next chunk's offsets [first, last); false once none is left or the
  // range has stopped. The cursor orders nothing but itself: the data the
  // body reads was published by the start of the run, and what it writes is
  // published by its end.
  bool take(std::uint64_t& first, std::uint64_t& last) {
    if (stopped()) {
      if (next_.load(std::memory_order_relaxed) < size_) run_->note_skipped();
      return false;
    }
    if (!guided_ && adds_fit_) {
      first = next_.fetch_add(grain_, std::memory_order_relaxed);
      if (first >= size_) return false;
      last = size_ - first > grain_ ? first + grain_ : size_;
      return true;
    }
    first = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (first >= size_) return false;
      const std::uint64_t left = size_ - first;
      // A guided chunk is a whole number of grains, so that chunks start
      // at multiples of the grain as dynamic ones do.
      std::uint64_t chunk = guided_ ? left / divisor_ / grain_ * grain_ : grain_;
      if (chunk < grain_) chunk = grain_;
      if (chunk > left) chunk = left;
      if (next_.compare_exchange_weak(first, first + chunk, std::memory_order_relaxed)) {
        last = first + chunk;
        return true;
      }
    }
  }

  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<std::uint64_t> ran_{0};
  alignas(64) const std::uint64_t begin_;
  const std::uint64_t size_;
  const std::uint64_t grain_;
  const std::uint64_t divisor_;
  const bool guided_;
  const bool adds_fit_;
  const bool captures_;
  const bool on_worker_;
  const Body body_;
  const std::shared_ptr<RangeRun> run_;
  const std::shared_ptr<RangeRun> own_;
  const void* const owner_;
  const std::shared_ptr<RangeRun>* const joins_;
};

// How many workers share a range of `size` indices on `workers` threads:
// one per worker (one for fewer than two), never more than the chunks.
inline std::uint64_t range_parts(std::uint64_t size, RyCoRangeSchedule schedule, std::uint64_t workers) {
  const std::uint64_t chunks = size / schedule.grain() + (size % schedule.grain() != 0 ? 1 : 0);
  const std::uint64_t parts = workers > 1 ? workers : 1;
  return parts < chunks ? parts : chunks;
}

// One of the tasks that run a shared range.
template <typename Body>
class RangePart {
 public:
  explicit RangePart(std::shared_ptr<SharedRange<Body>> range) : range_(std::move(range)) {}
  void operator()(std::uint64_t thread_index, bool) { range_->run_part(thread_index); }

 private:
  std::shared_ptr<SharedRange<Body>> range_;
};

template <typename Body>
constexpr void check_range_body() {
  static_assert(is_chunk_body<Body> || is_index_body<Body>,
                "a range's body takes (first, last, thread_index), (index, thread_index) or (index), "
                "all std::uint64_t");
  static_assert(std::is_copy_constructible_v<Body>, "the range keeps a copy of the body");
}

// Queues the tasks of a range on `manager`, and returns the range (null if
// empty). `run` and `own` as for SharedRange; the range captures exceptions
// when it belongs to a run (`captures`). Should a task fail to be made or
// added, the range is abandoned: the tasks already queued run no index.
template <typename Body>
std::shared_ptr<SharedRange<Body>> add_shared_range(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                                                    RyCoRangeSchedule schedule, const Body& body,
                                                    std::shared_ptr<RangeRun> run, std::shared_ptr<RangeRun> own,
                                                    bool captures) {
  check_range_body<Body>();
  if (begin >= end) return nullptr;
  const std::uint64_t size = end - begin;
  const std::uint64_t workers = manager.thread_group.number_of_threads();
  const std::uint64_t parts = range_parts(size, schedule, workers);
  // What the body of a range that belongs to a run adds joins that run.
  auto range = std::make_shared<SharedRange<Body>>(begin, size, schedule, parts, body, std::move(run),
                                                   std::move(own), captures, &manager, workers > 1, captures);
  try {
    for (std::uint64_t part = 0; part < parts; ++part) add_helper_task(manager, RangePart<Body>(range));
  } catch (...) {
    range->abandon();
    throw;
  }
  return range;
}

}  // namespace rycocallable_internal
namespace rycocallable_internal {

// Runs [begin, end) of `body` as one run on `manager` and waits: on the
// calling worker if this is the code of one of the manager's pool workers,
// otherwise through the manager's queue. `stop` may be null.
template <typename Body>
RyCoRangeResult run_range(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                          RyCoRangeSchedule schedule, const Body& body, const RyCoStopToken* stop) {
  check_range_body<Body>();
  auto run = std::make_shared<RangeRun>();
  if (stop != nullptr) run->follow(*stop);
  const RunFrame* const frame = frame_of(&manager);
  if (frame != nullptr && frame->on_worker) {
    // Starting the manager from one of its own workers would start workers
    // that are running: the range runs here instead, as one part, and what
    // its body adds joins the run the calling code belongs to.
    if (begin >= end) return {};
    SharedRange<Body> range(begin, end - begin, schedule, 1, body, run, run, true, &manager, true, false, frame->run);
    range.run_part(frame->thread_index);
    run->rethrow_if_failed();
    return {range.ran(), run->skipped()};
  }
  std::shared_ptr<SharedRange<Body>> range;
  try {
    range = add_shared_range(manager, begin, end, schedule, body, run, run, true);
    manager.run_tasks_and_wait();
    // What no worker took: the run ended before any took the range's tasks.
    if (range != nullptr) range->run_part(0);
  } catch (...) {
    run->stop();
    throw;
  }
  run->rethrow_if_failed();
  return {range == nullptr ? 0 : range->ran(), run->skipped()};
}

// Adds [begin, end) of `body` to `manager`: to the run the calling code
// belongs to, if any, and otherwise as tasks of their own, which stop at
// their first exception and let it out. `stop` may be null.
template <typename Body>
void add_range(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
               const Body& body, const RyCoStopToken* stop) {
  std::shared_ptr<RangeRun> run = enclosing_run(manager);
  const bool captures = run != nullptr;
  std::shared_ptr<RangeRun> own = run;
  if (own == nullptr || stop != nullptr) own = std::make_shared<RangeRun>();
  if (run == nullptr) run = own;
  if (stop != nullptr) own->follow(*stop);
  add_shared_range(manager, begin, end, schedule, body, std::move(run), std::move(own), captures);
}

// One block's partial of a reduction, alone in its slot (a std::vector<bool>
// would pack the slots into shared words).
template <typename T>
struct Partial {
  T value;
};

// The blocks of a reduction: block k folds the indices [k * block, (k + 1)
// * block) of the range from the identity, in increasing order, into slot
// k. The range's blocks are what the schedule hands out.
template <typename T, typename Body, typename Combine>
class BlockFold {
 public:
  BlockFold(const Body* body, const Combine* combine, const T* identity, Partial<T>* partials, std::uint64_t begin,
            std::uint64_t size, std::uint64_t block)
      : body_(body), combine_(combine), identity_(identity), partials_(partials), begin_(begin), size_(size),
        block_(block) {}

  void operator()(std::uint64_t block_index, std::uint64_t thread_index) const {
    const std::uint64_t first = block_index * block_;
    const std::uint64_t last = size_ - first > block_ ? first + block_ : size_;
    T partial = *identity_;
    for (std::uint64_t offset = first; offset < last; ++offset) {
      partial = (*combine_)(std::move(partial), call_body(*body_, begin_ + offset, thread_index));
    }
    partials_[block_index].value = std::move(partial);
  }

 private:
  const Body* body_;
  const Combine* combine_;
  const T* identity_;
  Partial<T>* partials_;
  std::uint64_t begin_;
  std::uint64_t size_;
  std::uint64_t block_;
};

// A reduction cuts its range into at most this many blocks.
constexpr std::uint64_t kReduceBlocks = 1024;

// The block of a reduction over `size` indices: whole grains, enough of them
// that the range has at most kReduceBlocks blocks.
inline std::uint64_t reduce_block(std::uint64_t size, std::uint64_t grain) {
  const std::uint64_t each = size / kReduceBlocks + (size % kReduceBlocks != 0 ? 1 : 0);
  if (grain >= size || grain >= size - each) return size;
  const std::uint64_t grains = each / grain + (each % grain != 0 ? 1 : 0);
  return grains * grain;
}

template <typename T, typename Body, typename Combine>
T reduce_range(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
               T identity, const Body& body, const Combine& combine) {
  static_assert(is_index_body<Body>, "a reduction's body takes (index, thread_index) or (index), both std::uint64_t");
  if (begin >= end) return identity;
  const std::uint64_t size = end - begin;
  const std::uint64_t block = reduce_block(size, schedule.grain());
  const std::uint64_t blocks = size / block + (size % block != 0 ? 1 : 0);
  std::vector<Partial<T>> partials(static_cast<std::size_t>(blocks), Partial<T>{identity});
  const BlockFold<T, Body, Combine> fold(&body, &combine, &identity, partials.data(), begin, size, block);
  const RyCoRangeSchedule over_blocks = schedule.kind() == RyCoRangeSchedule::Kind::guided
                                            ? RyCoRangeSchedule::guided(1)
                                            : RyCoRangeSchedule::dynamic(1);
  run_range(manager, 0, blocks, over_blocks, fold, nullptr);
  T result = std::move(identity);
  for (Partial<T>& partial : partials) result = combine(std::move(result), std::move(partial.value));
  return result;
}

// The body of parallel_invoke: index i calls the i-th callable.
template <typename... Callables>
class InvokeBody {
 public:
  explicit InvokeBody(Callables&... callables) : callables_(callables...) {}

  void operator()(std::uint64_t index, std::uint64_t thread_index) const {
    call_at(index, thread_index, std::index_sequence_for<Callables...>());
  }

 private:
  template <std::size_t... I>
  void call_at(std::uint64_t index, std::uint64_t thread_index, std::index_sequence<I...>) const {
    static_cast<void>(index);  // for no callables at all
    static_cast<void>(thread_index);
    static_cast<void>(((index == I ? (call_callable(std::get<I>(callables_), thread_index), true) : false) || ...));
  }

  std::tuple<Callables&...> callables_;
};

template <typename... Callables>
RyCoRangeResult invoke_all(RyCoTaskManager& manager, const RyCoStopToken* stop, Callables&... callables) {
  static_assert(((std::is_invocable_v<Callables&, std::uint64_t> || std::is_invocable_v<Callables&>)&&...),
                "parallel_invoke takes callables taking the thread index (std::uint64_t) or nothing");
  return run_range(manager, 0, sizeof...(Callables), RyCoRangeSchedule::dynamic(1), InvokeBody<Callables...>(callables...),
                   stop);
}

template <typename First>
constexpr bool is_stop_token = std::is_same_v<std::decay_t<First>, RyCoStopToken>;

}  // namespace rycocallable_internal

// Hands manager tasks that together call body once for each index of
// [begin, end), in chunks as `schedule` says: body(first, last,
// thread_index) once per chunk if the body takes three unsigned 64-bit
// numbers, otherwise body(index, thread_index) or body(index) once per
// index. The indices of one chunk run in increasing order on one thread, and
// so share its thread index; in a direct run every index runs in increasing
// order. An empty range (begin >= end) adds nothing.
//
// The range holds one copy of the body, which every task calls: it must be
// copyable, and a body called by several workers at once must be safe to
// call so; the thread index lets it pick per-worker data without locking.
// The copy goes once the range's last task has run.
//
// Threads: as add_task, also from inside a task of the same manager; the
// range then runs in the same run.
// Exceptions from the body: the first one stops the range: no index of it
// starts afterwards (indices already started finish). The exception leaves
// the run() of the task that caught it, and the manager passes it on
// (rycotaskmanager.h): in a pool run out of run_tasks_and_wait once the run
// is over, in a direct run at once, that task deleting itself on the way. A
// range added by the code of a run_range_and_wait on the same manager
// belongs to that run instead: it stops with the run, and its exceptions are
// caught and count as the run's.
// Out of memory: std::bad_alloc passes through, and the range hands out no
// index it has not already: outside a run, none will run; the tasks already
// queued stay the manager's, run no index and are deleted at its next run.
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                     const Body& body) {
  rycocallable_internal::add_range(manager, begin, end, schedule, body, nullptr);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                     const Body& body) {
  add_range_tasks(manager, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// The same with the default schedule and grain 1.
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, const Body& body) {
  add_range_tasks(manager, begin, end, RyCoRangeSchedule::by_default(1), body);
}

// add_range_tasks that obeys `stop` too: once its stop is requested no
// further index of the range starts (the request may come before the range
// is added, while it runs, or before its run). How much ran the caller sees
// in the body's own effects; run_range_and_wait reports it.
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, const RyCoStopToken& stop, std::uint64_t begin, std::uint64_t end,
                     RyCoRangeSchedule schedule, const Body& body) {
  rycocallable_internal::add_range(manager, begin, end, schedule, body, &stop);
}

// add_range_tasks, then manager.run_tasks_and_wait(): returns once body has
// run for every index of [begin, end), with ran = end - begin (0 for an empty
// range) and cancelled false. Tasks queued before the call, and those the
// body adds, run in the same run.
//
// Exceptions: the body's first exception stops the range: no index starts
// afterwards on any worker (each worker looks before each index; a chunk
// body, before each chunk), the indices and chunks that have started finish
// or throw, and the indices not yet started go unrun. The rest of the run
// goes on (the tasks queued before and those the body added run, but for
// those of this run not yet started, which the stop skips), and then the
// first exception is rethrown; the others are dropped. What has run is thus
// a part of the range, no index twice. The same holds for what the body adds
// with add_range_tasks and add_callable_task: those ranges and tasks belong
// to this run, their exceptions are caught, the first of all is the one
// rethrown, and it stops this range and theirs alike. A task the body adds
// by hand (add_task) is as for every task: its exception, caught by the
// worker, is rethrown by run_tasks_and_wait and so passes on here. The
// manager stays usable.
//
// Threads: as run_tasks_and_wait: one thread at a time. Called from the
// code of one of the manager's own pool workers that these helpers run (a
// range's body, a callable task's), it does not start the manager: the
// calling worker runs the whole range itself, with its own thread index, in
// increasing order, exceptions and stops as above; what the body adds then
// joins the run the calling code belongs to. From a task made by hand, with
// more than one worker, it is misuse (rycotaskmanager.h).
// Out of memory while adding: as add_range_tasks; nothing has run then.
// Should the run end with indices no worker took (no worker's system thread
// could be started, or null entries queued before the range ended the
// workers first), the calling thread runs them itself, with thread index 0,
// once every worker has ended; tasks the body adds then wait for the next
// run.
// Should run_tasks_and_wait let an exception through (a task made by hand
// threw, or a task added outside every run), that exception passes on and
// the range is stopped: what of it is still queued runs no index at the next
// run.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                                   RyCoRangeSchedule schedule, const Body& body) {
  return rycocallable_internal::run_range(manager, begin, end, schedule, body, nullptr);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                                   std::uint64_t grain, const Body& body) {
  return run_range_and_wait(manager, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// The same with the default schedule and grain 1.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                                   const Body& body) {
  return run_range_and_wait(manager, begin, end, RyCoRangeSchedule::by_default(1), body);
}

// run_range_and_wait that obeys `stop`: once its stop is requested, no
// further index of the range starts, nor a task of the run that the body
// added with these helpers; what has started finishes, and the call returns
// as soon as it has (a request before the call runs nothing). The result
// says how many indices ran and whether the request kept any from starting
// (cancelled); a request that comes after every index has started cancels
// nothing. A stop token is looked at through a callback registered for the
// call, so each index costs one load of a flag, as without a token.
// Exceptions, threads and the rest: as above; an exception wins over a stop.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, RyCoRangeSchedule schedule, const Body& body) {
  return rycocallable_internal::run_range(manager, begin, end, schedule, body, &stop);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, std::uint64_t grain, const Body& body) {
  return run_range_and_wait(manager, stop, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// The same with the default schedule and grain 1.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTaskManager& manager, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, const Body& body) {
  return run_range_and_wait(manager, stop, begin, end, RyCoRangeSchedule::by_default(1), body);
}

// Folds the values body(index) (or body(index, thread_index)) of [begin,
// end) with `combine` and returns the result; `identity` for an empty range.
// T is the identity's type (pass 0.0, not 0, for a sum of doubles); body's
// result must convert to T, and combine(T, T) must return one. `identity`
// must be an identity of `combine` (combine(identity, x) == x), and combine
// associative; it need not be commutative: operands are never swapped.
//
// Order: the range is cut into blocks of consecutive indices, each a whole
// number of grains, at most 1024 blocks in all; the cut depends on the
// range's size and the grain alone. Each block folds its indices from the
// identity in increasing order, on one thread, into a partial of its own;
// once every block is done, the calling thread folds the partials from the
// identity in block order. So integer sums are exact, and a floating-point
// result is the same for the same range and grain whatever the worker count,
// the schedule and the timing (but may differ from a plain loop's, which
// folds in one chain). The schedule hands out whole blocks: dynamic one at a
// time, guided shrinking runs of them.
//
// Exceptions: the first one from body or combine stops the reduction (no
// block starts afterwards; one started finishes or throws) and is rethrown
// once the run is over. Threads and nesting: as run_range_and_wait. Out of
// memory (the partials, the tasks): std::bad_alloc passes through before any
// index has run.
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                        T identity, const Body& body, const Combine& combine) {
  return rycocallable_internal::reduce_range(manager, begin, end, schedule, std::move(identity), body, combine);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                        T identity, const Body& body, const Combine& combine) {
  return reduce_range_and_wait(manager, begin, end, RyCoRangeSchedule::by_default(grain), std::move(identity), body,
                               combine);
}

// The same with the default schedule and grain 1.
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, T identity,
                        const Body& body, const Combine& combine) {
  return reduce_range_and_wait(manager, begin, end, RyCoRangeSchedule::by_default(1), std::move(identity), body,
                               combine);
}

// Calls each callable once, side by side on the manager's workers (one after
// another in a direct run, in the order given), and returns once all have
// returned, with ran the number of callables called. Each is called as an
// lvalue with the thread index if it takes one, with nothing otherwise; a
// result is dropped. Tasks queued before run in the same run.
// Exceptions: the first one is rethrown once the run is over; no callable
// starts after it. Threads, nesting (called from the code of one of the
// manager's pool workers, the calling worker calls them all in order) and
// out of memory: as run_range_and_wait.
template <typename... Callables,
          typename = std::enable_if_t<(sizeof...(Callables) == 0) ||
                                      !rycocallable_internal::is_stop_token<
                                          std::tuple_element_t<0, std::tuple<Callables..., void>>>>>
RyCoRangeResult parallel_invoke(RyCoTaskManager& manager, Callables&&... callables) {
  return rycocallable_internal::invoke_all(manager, nullptr, callables...);
}

// The same, except that once `stop`'s stop is requested no callable not yet
// started starts; the result says how many were called and whether the
// request kept any from starting (cancelled).
template <typename... Callables>
RyCoRangeResult parallel_invoke(RyCoTaskManager& manager, const RyCoStopToken& stop, Callables&&... callables) {
  return rycocallable_internal::invoke_all(manager, &stop, callables...);
}

#endif  // RYCOCALLABLETASK_H
