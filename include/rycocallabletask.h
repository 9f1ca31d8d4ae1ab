// Tasks made from any callable: a lambda, a function, a function object.
// Everything here is a template over RyCoRunnableTask and RyCoTaskManager,
// compiled into the caller's own code; the toolkit's library is unchanged.
//
//   RyCoCallableTask<Callable>  a task that calls a callable once, with the
//                               thread index or without it
//   add_callable_task()         makes such a task and hands it to a manager
//   RyCoRangeTask<Body>         a task that calls a body for each index of a
//                               range [first, last)
//   add_range_tasks()           splits [begin, end) into such tasks of at most
//                               `grain` indices each and hands them to a manager
//   run_range_and_wait()        the same, then runs the manager
//
// The tasks follow the rules of every task (rycorunnabletask.h): the manager
// runs each once, with the index of the worker that took it, and deletes it
// right afterwards, which destroys the callable the task holds.
//
//   RyCoTaskManager manager(4);
//   std::vector<double> values = ...;
//   run_range_and_wait(manager, 0, values.size(), 1024,
//                      [&values](std::uint64_t i) { values[i] *= values[i]; });
//   add_callable_task(manager, [&total](std::uint64_t thread_index) { ... });
#ifndef RYCOCALLABLETASK_H
#define RYCOCALLABLETASK_H

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "rycorunnabletask.h"
#include "rycotaskmanager.h"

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

// Makes a RyCoCallableTask of `callable` and hands it to manager.add_task().
// Threads: as add_task.
// Out of memory, while making the task or while adding it: std::bad_alloc
// passes through, the queue is left as it was and nothing leaks: the task,
// if it was made, is deleted again, and with it the callable's copy.
template <typename Callable>
void add_callable_task(RyCoTaskManager& manager, Callable&& callable) {
  std::unique_ptr<RyCoRunnableTask> task(
      new RyCoCallableTask<std::decay_t<Callable>>(std::forward<Callable>(callable)));
  manager.add_task(task.get());  // the manager owns it once this returns
  task.release();
}

// A task that calls its body for each index of [first, last), in increasing
// order: body(index, thread_index) if the body takes two unsigned 64-bit
// numbers, body(index) otherwise. All the indices of one task run on one
// thread, so they share its thread index.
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
      if constexpr (std::is_invocable_v<const Body&, std::uint64_t, std::uint64_t>) {
        body_(index, thread_index);
      } else {
        static_cast<void>(thread_index);
        body_(index);
      }
    }
  }

 private:
  std::uint64_t first_;
  std::uint64_t last_;
  Body body_;
};

// Hands manager tasks that together call body once for each index of
// [begin, end): one RyCoRangeTask for each run of `grain` consecutive
// indices (the last one may be shorter), queued in increasing order. A grain
// of 0 counts as 1; an empty range (begin >= end) adds nothing.
//
// The body is copied into each task, so it must be copyable and cheap to
// copy: capture large data by reference. A body called by several workers at
// once must be safe to call so; the thread index lets it pick per-worker data
// without locking.
//
// Threads: as add_task, also from inside a task of the same manager.
// Out of memory: std::bad_alloc passes through; the task that was being made
// or added is deleted again, as add_callable_task does. The tasks queued
// before it, which cover a first part of the range, stay queued and belong
// to the manager, as after any add_task: they run at its next run.
template <typename Body>
void add_range_tasks(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                     std::uint64_t grain, const Body& body) {
  static_assert(std::is_copy_constructible_v<Body>, "add_range_tasks copies the body into each task");
  if (grain == 0) grain = 1;
  for (std::uint64_t first = begin; first < end;) {
    // Written so that no sum passes the largest index.
    const std::uint64_t last = end - first > grain ? first + grain : end;
    std::unique_ptr<RyCoRunnableTask> task(new RyCoRangeTask<Body>(first, last, body));
    manager.add_task(task.get());
    task.release();
    first = last;
  }
}

// add_range_tasks, then manager.run_tasks_and_wait(): returns once body has
// run for every index of [begin, end). Tasks queued before the call run in
// the same run.
// Threads: as run_tasks_and_wait: one thread at a time and, with more than
// one worker, never from inside one of the manager's own tasks.
// Out of memory while adding: as add_range_tasks; nothing has run then, and
// the part of the range already queued runs at the manager's next run.
template <typename Body>
void run_range_and_wait(RyCoTaskManager& manager, std::uint64_t begin, std::uint64_t end,
                        std::uint64_t grain, const Body& body) {
  add_range_tasks(manager, begin, end, grain, body);
  manager.run_tasks_and_wait();
}

#endif  // RYCOCALLABLETASK_H
