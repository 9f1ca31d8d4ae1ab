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
//
// The tasks follow the rules of every task (rycorunnabletask.h): the manager
// runs each once, with the index of the worker that took it, and deletes it
// right afterwards, which destroys the callable the task holds.
//
// A range is not cut into one task per chunk. add_range_tasks queues one task
// per worker (one for a direct run, and never more than there are chunks);
// the tasks share the range and a cursor into it, and each takes the next
// chunk from the cursor, one atomic operation per chunk, until the range is
// used up. Queuing a range thus costs a few tasks whatever its size, and the
// workers keep taking chunks while the ones that started early are busy.
//
// Exceptions: run_range_and_wait catches the first exception of its body
// and rethrows it once the run is over; see there. Tasks that are only added
// cannot pass an exception to anyone: a range added with add_range_tasks, a
// callable task, or any task made by hand lets it escape from the task's
// run(), with what that means for the run (rycotaskmanager.h) — unless it
// was added by a body of run_range_and_wait (see there).
//
//   RyCoTaskManager manager(4);
//   std::vector<double> values = ...;
//   run_range_and_wait(manager, 0, values.size(), 1,
//                      [&values](std::uint64_t i) { values[i] *= values[i]; });
//   run_range_and_wait(manager, 0, rows, RyCoRangeSchedule::dynamic(1),
//                      [&](std::uint64_t row, std::uint64_t thread_index) { ... });
//   add_callable_task(manager, [&total](std::uint64_t thread_index) { ... });
#ifndef RYCOCALLABLETASK_H
#define RYCOCALLABLETASK_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "rycorunnabletask.h"
#include "rycotaskmanager.h"

namespace rycocallable_internal {

class RangeRun;

// Calls body(index, thread_index) or body(index), whichever the body takes.
template <typename Body>
inline void call_body(const Body& body, std::uint64_t index, std::uint64_t thread_index) {
  if constexpr (std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t>) {
    body(index, thread_index);
  } else {
    static_cast<void>(thread_index);
    body(index);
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
  // thread index and the exceptions are as for every task's run()
  // (rycorunnabletask.h): with more than one worker the callable must not let
  // an exception escape.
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

namespace rycocallable_internal {

// What one run_range_and_wait shares with the tasks that run its range and
// with those its body adds through add_range_tasks and add_callable_task:
// whether an exception has stopped it, and the first such exception.
class RangeRun {
 public:
  // Keeps the exception if it is the run's first, and stops the run's
  // ranges from handing out further indices. Any thread.
  void fail(std::exception_ptr exception) {
    if (!failed_.exchange(true, std::memory_order_acq_rel)) first_ = std::move(exception);
    stop();
  }

  // Ranges of the run hand out no further index.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The first exception; read once the run is over, when the threads that
  // could write it have ended (pool run) or it is the same thread (direct).
  const std::exception_ptr& first() const { return first_; }

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr first_;
};

// The runs whose code is running on this thread, innermost first, each for
// its manager. A helper adding to a manager joins the innermost run of that
// manager; a range added outside every run joins none (a null run shadows
// the outer ones while its body runs).
struct RunFrame {
  const RyCoTaskManager* manager;
  const std::shared_ptr<RangeRun>* run;
  RunFrame* outer;
};

inline RunFrame*& innermost_frame() {
  thread_local RunFrame* frame = nullptr;
  return frame;
}

class FrameScope {
 public:
  FrameScope(const RyCoTaskManager* manager, const std::shared_ptr<RangeRun>* run)
      : frame_{manager, run, innermost_frame()} {
    innermost_frame() = &frame_;
  }
  ~FrameScope() { innermost_frame() = frame_.outer; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  RunFrame frame_;
};

// The run that a task added to `manager` now, on this thread, belongs to;
// null outside every run of run_range_and_wait on that manager.
inline std::shared_ptr<RangeRun> enclosing_run(const RyCoTaskManager& manager) {
  for (const RunFrame* frame = innermost_frame(); frame != nullptr; frame = frame->outer) {
    if (frame->manager == &manager) return frame->run == nullptr ? nullptr : *frame->run;
  }
  return nullptr;
}

// A callable added by the code of a run: runs as part of that run, and an
// exception it lets out goes to the run instead of out of the task.
template <typename Callable>
class CaughtCallable {
 public:
  CaughtCallable(Callable callable, std::shared_ptr<RangeRun> run, const RyCoTaskManager* manager)
      : callable_(std::move(callable)), run_(std::move(run)), manager_(manager) {}

  void operator()(std::uint64_t thread_index) {
    FrameScope frame(manager_, &run_);
    try {
      if constexpr (std::is_invocable_v<Callable&, std::uint64_t>) {
        callable_(thread_index);
      } else {
        static_cast<void>(thread_index);
        callable_();
      }
    } catch (...) {
      run_->fail(std::current_exception());
    }
  }

 private:
  Callable callable_;
  std::shared_ptr<RangeRun> run_;
  const RyCoTaskManager* manager_;
};

}  // namespace rycocallable_internal

// Makes a RyCoCallableTask of `callable` and hands it to manager.add_task().
// Threads: as add_task.
// Exceptions from the callable: as for every task (rycorunnabletask.h),
// except when it is added by the code of a run_range_and_wait on the same
// manager (its body, or a task the body added with these helpers): then the
// task belongs to that run, and an exception it lets out is caught and
// counts as the run's (see run_range_and_wait).
// Out of memory, while making the task or while adding it: std::bad_alloc
// passes through, the queue is left as it was and nothing leaks: the task,
// if it was made, is deleted again, and with it the callable's copy.
template <typename Callable>
void add_callable_task(RyCoTaskManager& manager, Callable&& callable) {
  using Stored = std::decay_t<Callable>;
  std::shared_ptr<rycocallable_internal::RangeRun> run = rycocallable_internal::enclosing_run(manager);
  if (run != nullptr) {
    using Caught = rycocallable_internal::CaughtCallable<Stored>;
    rycocallable_internal::hand_over(
        new RyCoCallableTask<Caught>(Caught(Stored(std::forward<Callable>(callable)), std::move(run), &manager)),
        manager);
    return;
  }
  rycocallable_internal::hand_over(new RyCoCallableTask<Stored>(std::forward<Callable>(callable)), manager);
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
  enum class Kind { dynamic, guided };

  // Chunks of exactly `grain` indices.
  static constexpr RyCoRangeSchedule dynamic(std::uint64_t grain) { return {Kind::dynamic, grain}; }
  // Chunks of max(grain, r / 32n) indices.
  static constexpr RyCoRangeSchedule guided(std::uint64_t grain = 1) { return {Kind::guided, grain}; }
  // The schedule a bare grain stands for.
  static constexpr RyCoRangeSchedule by_default(std::uint64_t grain) { return guided(grain); }

  constexpr Kind kind() const { return kind_; }
  // At least 1.
  constexpr std::uint64_t grain() const { return grain_; }

 private:
  constexpr RyCoRangeSchedule(Kind kind, std::uint64_t grain) : kind_(kind), grain_(grain == 0 ? 1 : grain) {}

  Kind kind_;
  std::uint64_t grain_;
};

namespace rycocallable_internal {

// A range shared by the tasks that run it: the body, the schedule, and the
// cursor the tasks take their chunks from. The cursor counts from 0 (the
// range's first index) and sits on a cache line of its own, away from what
// every task only reads.
template <typename Body>
class SharedRange {
 public:
  // A guided chunk is the indices left over this many times the tasks.
  static constexpr std::uint64_t kGuidedDivisor = 32;

  SharedRange(std::uint64_t begin, std::uint64_t size, RyCoRangeSchedule schedule, std::uint64_t parts,
              const Body& body, std::shared_ptr<RangeRun> run, const RyCoTaskManager* manager)
      : begin_(begin),
        size_(size),
        grain_(schedule.grain() < size ? schedule.grain() : size),
        divisor_(kGuidedDivisor * parts),
        guided_(schedule.kind() == RyCoRangeSchedule::Kind::guided),
        // A fetch_add may carry the cursor past the end: once per task at
        // most, each stopping at its first failed take, and once more for
        // the caller's look after the run. Where that could overflow the
        // cursor, the chunks are taken by compare-and-swap.
        adds_fit_(grain_ <= (std::numeric_limits<std::uint64_t>::max() - size) / (parts + 2)),
        body_(body),
        run_(std::move(run)),
        manager_(manager) {}

  // Runs chunks until the range is used up or stopped. With a run, an
  // exception from the body goes to it; without one (a range only added), it
  // stops the range and leaves run() as for every task.
  void run_part(std::uint64_t thread_index) {
    FrameScope frame(manager_, run_ == nullptr ? nullptr : &run_);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    try {
      while (take(first, last)) {
        for (std::uint64_t offset = first; offset < last; ++offset) call_body(body_, begin_ + offset, thread_index);
      }
    } catch (...) {
      if (run_ == nullptr) {
        abandon();
        throw;
      }
      run_->fail(std::current_exception());
    }
  }

  // No further chunk is handed out; chunks already taken run on.
  void abandon() { next_.store(size_, std::memory_order_relaxed); }

 private:
  // The next chunk's offsets [first, last); false once none is left. The
  // cursor orders nothing but itself: the data the body reads was published
  // by the start of the run, and what it writes is published by its end.
  bool take(std::uint64_t& first, std::uint64_t& last) {
    if (run_ != nullptr && run_->stopped()) return false;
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
  alignas(64) const std::uint64_t begin_;
  const std::uint64_t size_;
  const std::uint64_t grain_;
  const std::uint64_t divisor_;
  const bool guided_;
  const bool adds_fit_;
  const Body body_;
  std::shared_ptr<RangeRun> run_;
  const RyCoTaskManager* manager_;
};

// One of the tasks that run a shared range.
template <typename Body>
class SharedRangeTask final : public RyCoRunnableTask {
 public:
  explicit SharedRangeTask(std::shared_ptr<SharedRange<Body>> range) : range_(std::move(range)) {}
  void run(std::uint64_t thread_index) override { range_->run_part(thread_index); }

 private:
  std::shared_ptr<SharedRange<Body>> range_;
};

// Queues the tasks of a range that belongs to `run` (null: to none), and
// returns the range (null if empty). Should a task fail to be made or added,
// the range is abandoned: the tasks already queued run no index that was not
// taken yet.
template <typename Body>
std::shared_ptr<SharedRange<Body>> add_shared_range(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                      const Body& body, std::shared_ptr<RangeRun> run) {
  static_assert(std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t> ||
                    std::is_invocable_v<const Body&, std::uint64_t>,
                "a range's body takes (index, thread_index) or (index), both std::uint64_t");
  static_assert(std::is_copy_constructible_v<Body>, "the range keeps a copy of the body");
  if (begin >= end) return nullptr;
  const std::uint64_t size = end - begin;
  const std::uint64_t workers = manager.thread_group.number_of_threads();
  const std::uint64_t chunks = size / schedule.grain() + (size % schedule.grain() != 0 ? 1 : 0);
  std::uint64_t parts = workers > 1 ? workers : 1;
  if (parts > chunks) parts = chunks;
  auto range = std::make_shared<SharedRange<Body>>(begin, size, schedule, parts, body, std::move(run), &manager);
  try {
    for (std::uint64_t part = 0; part < parts; ++part) hand_over(new SharedRangeTask<Body>(range), manager);
  } catch (...) {
    range->abandon();
    throw;
  }
  return range;
}

}  // namespace rycocallable_internal

// Hands manager tasks that together call body once for each index of
// [begin, end), in chunks as `schedule` says: body(index, thread_index) if
// the body takes two unsigned 64-bit numbers, body(index) otherwise. The
// indices of one chunk run in increasing order on one thread, and so share
// its thread index; in a direct run every index runs in increasing order. An
// empty range (begin >= end) adds nothing.
//
// The range holds one copy of the body, which every task calls: it must be
// copyable, and a body called by several workers at once must be safe to
// call so; the thread index lets it pick per-worker data without locking.
// The copy goes once the range's last task has run.
//
// Threads: as add_task, also from inside a task of the same manager; the
// range then runs in the same run.
// Exceptions from the body: the first one stops the range, whose indices not
// yet taken go unrun; the exception leaves the run() of the task that caught
// it, as for every task (rycorunnabletask.h): in a pool run that ends the
// process (std::terminate), in a direct run it reaches the caller of
// run_tasks_and_wait, with that one task not deleted (nor the body's copy it
// shares). A range added by the code of a run_range_and_wait on the same
// manager belongs to that run instead: its exceptions are caught and count
// as the run's.
// Out of memory: std::bad_alloc passes through, and the range hands out no
// index it has not already: outside a run, none will run; the tasks already
// queued stay the manager's, run no index and are deleted at its next run.
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                     const Body& body) {
  rycocallable_internal::add_shared_range(manager, begin, end, schedule, body,
                                          rycocallable_internal::enclosing_run(manager));
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                     const Body& body) {
  add_range_tasks(manager, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// add_range_tasks, then manager.run_tasks_and_wait(): returns once body has
// run for every index of [begin, end). Tasks queued before the call, and
// those the body adds, run in the same run.
//
// Exceptions: the body's first exception stops the range: each worker
// finishes nothing of the chunk it threw in, the chunks other workers are in
// run to their end or to an exception of their own, and no further chunk is
// taken, so the indices not yet taken go unrun. The rest of the run goes on
// (the tasks queued before and those the body added run), and then the first
// exception is rethrown; the others are dropped. What has run is thus every
// index before the thrower's in its chunk, other chunks whole or up to their
// own throw, and no index twice. The same holds for what the body adds with
// add_range_tasks and add_callable_task: those ranges and tasks belong to
// this run, their exceptions are caught, the first of all is the one
// rethrown, and it stops this range and theirs alike. A task the body adds
// by hand (add_task) is not covered: an exception it lets out is as for
// every task. The manager stays usable.
//
// Threads: as run_tasks_and_wait: one thread at a time and, with more than
// one worker, never from inside one of the manager's own tasks.
// Out of memory while adding: as add_range_tasks; nothing has run then.
// Should the run end with indices no worker took (no worker's system thread
// could be started, or null entries queued before the range ended the
// workers first), the calling thread runs them itself, with thread index 0,
// once every worker has ended; tasks the body adds then wait for the next
// run.
// Should run_tasks_and_wait let an exception through (a direct run, where a
// task made by hand threw), that exception passes on and the range is
// stopped: what of it is still queued runs no index at the next run.
template <typename Body>
void run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                        RyCoRangeSchedule schedule, const Body& body) {
  auto run = std::make_shared<rycocallable_internal::RangeRun>();
  try {
    const auto range = rycocallable_internal::add_shared_range(manager, begin, end, schedule, body, run);
    manager.run_tasks_and_wait();
    // What no worker took: the run ended before any took the range's tasks.
    if (range != nullptr) range->run_part(0);
  } catch (...) {
    run->stop();
    throw;
  }
  if (run->first() != nullptr) std::rethrow_exception(run->first());
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
void run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                        const Body& body) {
  run_range_and_wait(manager, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

#endif  // RYCOCALLABLETASK_H
