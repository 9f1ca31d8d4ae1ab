// What both backends' thread records do alike, written once: the stop-hold
// protocol (rysystem.h: hold_stops, allow_stops, let_stops_in,
// stops_let_in_end), the stopper's wait for a stop that acts on its own, and
// the counting of a record's references. System-neutral; what acts on a
// stop (a jump to the thread's entry frame, the end of the thread) is the
// backend's. Internal to the layer.
#ifndef RYSYSTEM_THREAD_PROTOCOL_H
#define RYSYSTEM_THREAD_PROTOCOL_H

#include <atomic>

namespace rysystem {
namespace thread_protocol {

// Who reads a thread's stop holds while the thread runs, which sets the
// ordering of its stores. The holds are the thread's own, and only it writes
// them.
//  - The thread's own signal handler (Linux): a compiler barrier on each side
//    of the store (std::atomic_signal_fence) is all the order it needs.
//  - A stopper on another processor that suspends the thread and reads them
//    (Windows): sequentially consistent stores and loads.
struct ReadBySignalHandler {
  static constexpr std::memory_order store = std::memory_order_relaxed;
  static constexpr std::memory_order load = std::memory_order_relaxed;
};
struct ReadWhileSuspended {
  static constexpr std::memory_order store = std::memory_order_seq_cst;
  static constexpr std::memory_order load = std::memory_order_seq_cst;
};

// A thread's stop holds: how many holds it is inside (they nest), and
// whether a stop is pending, held off by one. A stop that comes inside a
// hold marks itself pending; the outermost allow() then says it acts.
template <class Reader>
struct StopHolds {
  std::atomic<int> count{1};  // a new thread begins inside the layer
  std::atomic<bool> pending{false};

  bool stop_pending() const { return pending.load(Reader::load); }
  void mark_pending() { pending.store(true, Reader::store); }

  void hold() {
    count.store(count.load(std::memory_order_relaxed) + 1, Reader::store);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // Ends one hold; true when that was the outermost and a stop is pending,
  // which must act now.
  bool allow() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int left = count.load(std::memory_order_relaxed) - 1;
    count.store(left, Reader::store);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return left == 0 && stop_pending();
  }

  // Opens every hold, returning how many were open; a pending stop must then
  // act at once (stop_pending()).
  int let_in() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int opened = count.load(std::memory_order_relaxed);
    count.store(0, Reader::store);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return opened;
  }

  // Restores what let_in() opened.
  void let_in_end(int opened) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    count.store(opened, Reader::store);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // For a thread on its way out, whose stop has nothing left to act on.
  void hold_for_good() { count.store(1, Reader::store); }
};

// The wait of a stopper for a target whose stop another stopper drives, or
// that ends at its own hold's end: true once ended() says so, pausing with
// pause() in between. It gives up (false: the target may still run) once the
// stopper's own stop is pending (`self`: its holds, null for a thread that is
// not the layer's), so that two threads that stop each other both end.
template <class Holds, class Ended, class Pause>
bool await_end(const Holds* self, Ended ended, Pause pause) {
  for (;;) {
    if (ended()) return true;
    if (self != nullptr && self->stop_pending()) return false;
    pause();
  }
}

// A count of the references to a record (its handles, the thread itself);
// whoever drops the last frees it.
class ReferenceCount {
 public:
  explicit ReferenceCount(int count) : count_(count) {}
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  void add() { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when that was the last reference.
  bool release() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  std::atomic<int> count_;
};

}  // namespace thread_protocol
}  // namespace rysystem

#endif  // RYSYSTEM_THREAD_PROTOCOL_H
