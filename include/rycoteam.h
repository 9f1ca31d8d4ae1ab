// RyCoTeam is a fork-join team: n members that run one body together, each
// with a thread index of its own, and that keep their threads from one run to
// the next. It is the task manager's counterpart for loops and regions: the
// manager (rycotaskmanager.h) makes its system threads anew in each pool run
// and ends them once its queue is empty; a team starts its n - 1 threads once,
// on its first run, parks them between runs, and ends them in its destructor.
//
//   run(body)             calls body(thread_index) once for each thread index
//                         0 to n - 1, side by side, and returns once all have
//                         returned; the first exception reaches the caller
//   run_range_and_wait()  a loop over [begin, end) shared out by the team's
//                         members, in chunks as a RyCoRangeSchedule says;
//   reduce_range_and_wait(), parallel_invoke()
//                         the same helpers as on a manager
//                         (rycocallabletask.h), taking a stop token
//                         (rycostoptoken.h) where those do, with the team's
//                         thread indices (below the class)
//
// Where each thread index runs: index 0 on the thread that called run(),
// always; index i (1 to n - 1) on the team's member thread i, except when
// that member has not taken it up by the time the calling thread has
// finished index 0: then the calling thread runs it itself, after index 0
// (a member whose system thread the system refused to create, or one that
// the system has not yet woken or scheduled). The indices are thus run once
// each, by one thread each; two bodies with the same index never run at the
// same time, within a run or across runs, so a body may use the index to pick
// per-thread data without locking. A team of 1 (or 0, which counts as 1)
// has no member thread: run() calls body(0) on the calling thread.
//
// Between runs a member spins for about a tenth of a millisecond, looking for
// the next run, and then sleeps on a condition variable until the next run
// wakes it: a team that is not running uses no processor time. The calling
// thread, done with its own indices, spins in the same way for the members
// to finish, then sleeps until the last one wakes it.
//
// Everything here is compiled into the caller's own code on top of
// RyCoThread's public operations and the standard library; the toolkit's
// library is unchanged.
//
// Ownership: the team owns its members (RyCoThread objects) and their
// threads; it cannot be copied. The body of a run is the caller's: the team
// calls it through a reference, so it must outlive the run (it does, run()
// being a blocking call).
//
// Threads: any thread may call run(); runs from several threads at once are
// taken one after another, each caller being index 0 of its own run. A body
// may run another team (it is then index 0 there). A run of the same team from
// inside one of its bodies cannot wait for the run it is part of: run() then
// is misuse, reported through the assertion hook (vmbassertion.h) from
// rycoteam.h, with nothing run; the helpers below (run_range_and_wait(),
// the reduction, parallel_invoke()) instead run the whole range at once on
// the calling member, in increasing order, with that member's thread index.
// Destroy the team only while no run is in progress and not from one of its
// bodies.
//
// Stops: the members are the team's own and are not handed out, so
// RyCoThread::stop() on a member is not offered: a body that never returns
// holds up its run, and then the team's destructor, for ever. Ask such a body
// to return instead: a flag it looks at, or a stop token (rycostoptoken.h)
// handed to the helpers below, which then start no further index once its
// stop is requested. Should the thread inside run() be
// stopped by force (it is itself the body of a RyCoThread), the stop lands in
// the team's code as in the body's own: the run is left half done, the
// members may still be running the body, whose state lived with the stopped
// thread, and the team's lock stays held, so the team can be neither run nor
// destroyed again; leave it be.
//
//   RyCoTeam team(4);
//   std::vector<double> partial(team.number_of_threads());
//   team.run([&](std::uint64_t thread_index) { partial[thread_index] = ...; });
//   run_range_and_wait(team, 0, values.size(), 1,
//                      [&](std::uint64_t i, std::uint64_t thread_index) { ... });
#ifndef RYCOTEAM_H
#define RYCOTEAM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

#include "rycocallabletask.h"
#include "rycostoptoken.h"
#include "rycothread.h"
#include "vmbassertion.h"

class RyCoTeam;

namespace rycoteam_internal {

// The runs of teams this thread is a member of, innermost first: the team
// and the thread index the thread has in its run.
struct MemberFrame {
  const RyCoTeam* team;
  std::uint64_t index;
  MemberFrame* outer;
};

inline MemberFrame*& innermost_member_frame() {
  thread_local MemberFrame* frame = nullptr;
  return frame;
}

class MemberScope {
 public:
  MemberScope(const RyCoTeam* team, std::uint64_t index) : frame_{team, index, innermost_member_frame()} {
    innermost_member_frame() = &frame_;
  }
  ~MemberScope() { innermost_member_frame() = frame_.outer; }
  MemberScope(const MemberScope&) = delete;
  MemberScope& operator=(const MemberScope&) = delete;

 private:
  MemberFrame frame_;
};

// Whether this thread runs a body of `team` now, and if so with which index.
inline bool member_index(const RyCoTeam& team, std::uint64_t& index) {
  for (const MemberFrame* frame = innermost_member_frame(); frame != nullptr; frame = frame->outer) {
    if (frame->team == &team) {
      index = frame->index;
      return true;
    }
  }
  return false;
}

// One step of a busy wait: the processor's spin-wait hint where there is one.
inline void relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Spins until ready() holds or `budget` has passed; true if it held. The
// first microseconds with the spin-wait hint alone, the rest yielding the
// processor between looks, so that on a busy machine the threads the spinner
// waits for get to run.
template <typename Ready>
bool spin_until(const Ready& ready, std::chrono::nanoseconds budget) {
  constexpr std::chrono::microseconds kHintOnly{20};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int look = 0; look < 64; ++look) {
      if (ready()) return true;
      relax();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= budget) return false;
    if (spent >= kHintOnly) std::this_thread::yield();
  }
}

}  // namespace rycoteam_internal

class RyCoTeam {
 public:
  // A team of `number_of_threads` thread indices: the calling thread of each
  // run and number_of_threads - 1 member threads (0 counts as 1). Makes the
  // members' objects; starts no thread (the first run does). Out of memory:
  // lets std::bad_alloc through with nothing left allocated.
  explicit RyCoTeam(std::uint64_t number_of_threads)
      : size_(number_of_threads == 0 ? 1 : number_of_threads), slots_(new Slot[size_]) {
    members_.reserve(size_ - 1);
    for (std::uint64_t index = 1; index < size_; ++index) members_.push_back(std::make_unique<Member>(*this, index));
  }

  RyCoTeam(const RyCoTeam&) = delete;
  RyCoTeam& operator=(const RyCoTeam&) = delete;

  // Ends the member threads: wakes them, lets each return, and waits for
  // each (RyCoThread::wait()), so that no code of the team runs once it
  // returns. Nothing is stopped by force. Call it while no run is in
  // progress, and not from one of the team's bodies.
  ~RyCoTeam() {
    quit_.store(true, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    wake_members();
    for (std::uint64_t member = 0; member < started_; ++member) members_[member]->wait();
  }

  // The number of thread indices, at least 1.
  std::uint64_t number_of_threads() const { return size_; }

  // Calls body(thread_index) once for each thread index 0 to
  // number_of_threads() - 1, side by side (see the top of this file for where
  // each runs), and returns once every call has returned. A body that takes
  // no argument is called as body(). The body is called through a const
  // reference by several threads at once.
  // The first run starts the member threads. Should the system refuse one,
  // the team does without it, for good: its index runs on the calling thread.
  // Out of memory while starting them: std::bad_alloc passes through with no
  // body called; the members that did start stay, and the next run starts
  // the rest.
  // Exceptions: a body's exception ends that call only; the others run to
  // their end, and then the first exception (the first to be caught) is
  // rethrown; the others are dropped. The team stays usable.
  // Misuse: from inside a body of a run of this same team, reported through
  // the assertion hook; nothing is run.
  template <typename Body>
  void run(const Body& body) {
    static_assert(std::is_invocable_v<const Body&, std::uint64_t> || std::is_invocable_v<const Body&>,
                  "RyCoTeam::run needs a body taking the thread index (std::uint64_t) or nothing");
    run_erased(&call_body<Body>, &body);
  }

 private:
  // A member's claim on its index: the latest run whose index it is, taken
  // by the member or by the calling thread, whichever came first. On a cache
  // line of its own.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> claimed{0};
  };

  // A member thread: waits for each run, runs its index, and returns once the
  // team ends.
  class Member final : public RyCoThread {
   public:
    Member(RyCoTeam& team, std::uint64_t index) : team_(team), index_(index) {}
    void run() override { team_.serve(index_, first_seen_); }
    // The run before the first this member may take part in; set before it
    // starts.
    std::uint64_t first_seen_ = 0;

   private:
    RyCoTeam& team_;
    const std::uint64_t index_;
  };

  // How long a member spins for the next run before it sleeps, and the
  // calling thread for the members to finish. A run that follows the last
  // within the member's spin starts without a wake-up (tens of microseconds
  // for a sleeping thread here); past it the member's processor is free.
  static constexpr std::chrono::microseconds kMemberSpin{100};
  static constexpr std::chrono::microseconds kCallerSpin{500};

  template <typename Body>
  static void call_body(const void* body, std::uint64_t thread_index) {
    const Body& call = *static_cast<const Body*>(body);
    if constexpr (std::is_invocable_v<const Body&, std::uint64_t>) {
      call(thread_index);
    } else {
      static_cast<void>(thread_index);
      call();
    }
  }

  using Invoke = void (*)(const void*, std::uint64_t);

  void run_erased(Invoke invoke, const void* body) {
    std::uint64_t own = 0;
    if (VMB_REPORT_IF(rycoteam_internal::member_index(*this, own))) return;
    std::unique_lock<std::mutex> one_run(run_mutex_);
    if (size_ == 1) {
      rycoteam_internal::MemberScope scope(this, 0);
      invoke(body, 0);
      return;
    }
    start_members();
    // The run: published before the epoch moves, read by whoever claims an
    // index of it, and left alone until every index is done.
    invoke_ = invoke;
    body_ = body;
    first_ = nullptr;
    failed_.store(false, std::memory_order_relaxed);
    remaining_.store(size_ - 1, std::memory_order_relaxed);
    const std::uint64_t epoch = epoch_.load(std::memory_order_relaxed) + 1;
    epoch_.store(epoch, std::memory_order_seq_cst);
    wake_members();
    run_index(0);
    // The indices whose members have not begun.
    for (std::uint64_t index = 1; index < size_; ++index) {
      if (claim(index, epoch)) {
        run_index(index);
        remaining_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    await_members();
    std::exception_ptr first = std::move(first_);
    one_run.unlock();
    if (first != nullptr) std::rethrow_exception(first);
  }

  // Starts the members not started yet; they take part from this run on.
  void start_members() {
    while (started_ < members_.size()) {
      Member& member = *members_[started_];
      member.first_seen_ = epoch_.load(std::memory_order_relaxed);
      member.start();
      ++started_;
    }
  }

  // Wakes the members asleep between runs. A member about to sleep counts
  // itself among the sleepers before it looks at the epoch a last time, and
  // the epoch has moved before the sleepers are counted here, so either the
  // member sees the new epoch or it is counted and woken; taking the mutex
  // once means a counted member is asleep in the wait, or about to look at
  // the epoch under the mutex, when the notification comes.
  void wake_members() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    wake_.notify_all();
  }

  // Takes index `index` of run `epoch`, unless it is taken already.
  bool claim(std::uint64_t index, std::uint64_t epoch) {
    std::atomic<std::uint64_t>& claimed = slots_[index].claimed;
    std::uint64_t before = claimed.load(std::memory_order_relaxed);
    while (before < epoch) {
      if (claimed.compare_exchange_weak(before, epoch, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Runs one index of the current run, keeping its exception if it is the
  // run's first.
  void run_index(std::uint64_t index) {
    rycoteam_internal::MemberScope scope(this, index);
    try {
      invoke_(body_, index);
    } catch (...) {
      if (!failed_.exchange(true, std::memory_order_acq_rel)) first_ = std::current_exception();
    }
  }

  // A member's life: for each run after `seen`, its index, until the team
  // ends.
  void serve(std::uint64_t index, std::uint64_t seen) {
    for (;;) {
      seen = await_run(seen);
      if (quit_.load(std::memory_order_relaxed)) return;
      if (!claim(index, seen)) continue;
      run_index(index);
      // The last index done wakes the calling thread if it sleeps: it counts
      // itself as asleep before it looks at the count a last time, as the
      // sleepers between runs do.
      if (remaining_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          caller_asleep_.load(std::memory_order_seq_cst)) {
        { std::lock_guard<std::mutex> lock(sleep_mutex_); }
        done_.notify_one();
      }
    }
  }

  // The epoch of the next run after `seen` (or of the team's end).
  std::uint64_t await_run(std::uint64_t seen) {
    const auto moved = [this, seen] { return epoch_.load(std::memory_order_acquire) != seen; };
    if (!rycoteam_internal::spin_until(moved, kMemberSpin)) {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, [this, seen] { return epoch_.load(std::memory_order_seq_cst) != seen; });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    return epoch_.load(std::memory_order_acquire);
  }

  // Returns once every member index of the current run is done.
  void await_members() {
    const auto done = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
    if (rycoteam_internal::spin_until(done, kCallerSpin)) return;
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    caller_asleep_.store(true, std::memory_order_seq_cst);
    done_.wait(lock, [this] { return remaining_.load(std::memory_order_seq_cst) == 0; });
    caller_asleep_.store(false, std::memory_order_relaxed);
  }

  const std::uint64_t size_;
  const std::unique_ptr<Slot[]> slots_;  // by thread index; 0 unused
  std::vector<std::unique_ptr<Member>> members_;  // member i - 1 has index i
  std::uint64_t started_ = 0;  // members started; the run's lock guards it

  std::mutex run_mutex_;  // one run at a time
  // The current run, written while no index of it can be claimed.
  Invoke invoke_ = nullptr;
  const void* body_ = nullptr;
  std::exception_ptr first_;

  alignas(64) std::atomic<std::uint64_t> epoch_{0};  // runs so far, and once more at the end
  std::atomic<bool> quit_{false};
  alignas(64) std::atomic<std::uint64_t> remaining_{0};  // member indices of the run not yet done
  std::atomic<bool> failed_{false};

  alignas(64) std::mutex sleep_mutex_;
  std::condition_variable wake_;  // members asleep between runs
  std::condition_variable done_;  // the calling thread asleep until the members are done
  std::atomic<std::uint64_t> sleepers_{0};
  std::atomic<bool> caller_asleep_{false};
};

namespace rycoteam_internal {

// A range run by a team: at most kMostIndices indices (the helpers cut
// longer ones into pieces), so that a block's bounds, as offsets from the
// range's begin, fit together in one 64-bit word, which every take and every
// steal changes with one compare-and-swap.
//   guided: the range is cut into one block of whole grains per member.
//           Member i takes chunks from the front of block i, each max(grain,
//           r / 32) of the r indices the block has left (whole grains), or
//           more while its chunks run quickly (below); no other thread
//           touches that word meanwhile, so a take costs an uncontended
//           atomic operation. A member whose block is used up
//           steals the back half of another's (the blocks after its own, in
//           turn) into its own block, where others may steal from it again;
//           with a grain or less left, it takes that. So a few steals even
//           out the finish, whatever the indices cost, and a member's chunks
//           lie side by side in memory.
//           The least chunk: a chunk that ran in under kQuickChunk (take
//           and body) doubles the member's least chunk, up to its size; one
//           that took over kSlowChunk puts it back to a grain. Cheap indices
//           then cost a few takes per block instead of the r / 32 rule's
//           tail of a grain each (a take, a stop check and a call of the
//           body: tens of nanoseconds, the whole cost of a trivial index),
//           while indices that take longer than the bound keep the rule's
//           chunks and its even finish. A member's least chunk is its own,
//           kept for one run.
//   dynamic: one block for all, chunks of exactly `grain` from its front,
//           taken in increasing order, as on a manager.
// Exceptions and stops go through the run (rycocallabletask.h's RangeRun):
// the first exception stops it, and a stopped run starts no further index
// (a per-index body is looked at before each index, a chunk body before each
// chunk).
template <typename Body>
class TeamRange {
 public:
  static constexpr std::uint64_t kMostIndices = 0xffffffffu;
  // Guided chunks are r >> kGuidedShift of the r indices a block has left:
  // r / 32.
  static constexpr unsigned kGuidedShift = 5;
  // The least chunk doubles after a chunk quicker than kQuickChunk and goes
  // back to a grain after one slower than kSlowChunk. A take and a reading
  // of the clock cost about 50 ns here: a few per cent of a quick chunk.
  static constexpr std::chrono::nanoseconds kQuickChunk{1000};
  static constexpr std::chrono::nanoseconds kSlowChunk{4000};

  TeamRange(std::uint64_t begin, std::uint64_t size, RyCoRangeSchedule schedule, std::uint64_t members,
            const Body& body, rycocallable_internal::RangeRun& run)
      : begin_(begin),
        grain_(schedule.grain() < size ? schedule.grain() : size),
        guided_(schedule.kind() == RyCoRangeSchedule::Kind::guided),
        // A lone member shares with nobody: it takes its block whole.
        shift_(members > 1 ? kGuidedShift : 0),
        count_(guided_ ? members : 1),
        members_(members),
        blocks_(new Block[count_]),
        ran_(new Count[members]),
        body_(body),
        run_(run) {
    const std::uint64_t grains = size / grain_ + (size % grain_ != 0 ? 1 : 0);
    std::uint64_t first = 0;
    for (std::uint64_t block = 0; block < count_; ++block) {
      // Block b ends at grain floor(grains * (b + 1) / count_).
      const std::uint64_t part = grains / count_ * (block + 1) + grains % count_ * (block + 1) / count_;
      const std::uint64_t last = block + 1 == count_ ? size : part * grain_;
      blocks_[block].bounds.store(pack(first, last), std::memory_order_relaxed);
      first = last;
    }
  }

  TeamRange(const TeamRange&) = delete;
  TeamRange& operator=(const TeamRange&) = delete;

  // Runs chunks, its own block's and then stolen ones, until none is left
  // or the run is stopped; an exception from the body goes to the run and
  // stops it.
  void run_part(std::uint64_t member) {
    Block& own = blocks_[guided_ ? member % count_ : 0];
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t ran = 0;
    std::uint64_t least = grain_;
    auto mark = guided_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    try {
      do {
        while (take(own, least, first, last)) {
          // Bounds in locals: what the body writes cannot then be taken to
          // change them.
          const std::uint64_t from = begin_ + first;
          const std::uint64_t stop = begin_ + last;
          if constexpr (rycocallable_internal::is_chunk_body<Body>) {
            ran += last - first;
            body_(from, stop, member);
          } else {
            for (std::uint64_t index = from; index < stop; ++index) {
              if (run_.stopped()) {
                run_.note_skipped();
                break;
              }
              ++ran;
              static_cast<void>(rycocallable_internal::call_body(body_, index, member));
            }
          }
          if (guided_) least = next_least(least, last - first, mark);
        }
        // The steal's own time is no chunk's.
        if (guided_) mark = std::chrono::steady_clock::now();
      } while (guided_ && steal(member, own));
    } catch (...) {
      ran_[member % members_].indices = ran;
      run_.fail(std::current_exception());
      return;
    }
    ran_[member % members_].indices = ran;
  }

  // The indices whose body was called; read once every member is done (the
  // end of the run publishes each member's count).
  std::uint64_t ran() const noexcept {
    std::uint64_t total = 0;
    for (std::uint64_t member = 0; member < members_; ++member) total += ran_[member].indices;
    return total;
  }

  // Whether an index was never handed out (the run stopped first); read
  // once every member is done.
  bool left_over() const noexcept {
    for (std::uint64_t block = 0; block < count_; ++block) {
      const std::uint64_t bounds = blocks_[block].bounds.load(std::memory_order_relaxed);
      if (next_of(bounds) < end_of(bounds)) return true;
    }
    return false;
  }

 private:
  struct alignas(64) Block {
    std::atomic<std::uint64_t> bounds{0};  // next << 32 | end
  };
  // A member's count of the indices it ran, written by that member alone,
  // once, at the end of its part.
  struct alignas(64) Count {
    std::uint64_t indices = 0;
  };

  static std::uint64_t pack(std::uint64_t next, std::uint64_t end) { return next << 32 | end; }
  static std::uint64_t next_of(std::uint64_t bounds) { return bounds >> 32; }
  static std::uint64_t end_of(std::uint64_t bounds) { return bounds & kMostIndices; }

  // The next chunk from the front of `block`, as offsets [first, last);
  // false once the block is used up or the run stopped. The bounds order
  // nothing but themselves: the run's start and end publish what the body
  // reads and writes.
  // Guided chunks are at least `least` indices (whole grains).
  bool take(Block& block, std::uint64_t least, std::uint64_t& first, std::uint64_t& last) {
    std::uint64_t bounds = block.bounds.load(std::memory_order_relaxed);
    for (;;) {
      if (run_.stopped()) return false;
      const std::uint64_t next = next_of(bounds);
      const std::uint64_t end = end_of(bounds);
      if (next >= end) return false;
      const std::uint64_t left = end - next;
      std::uint64_t chunk = grain_;
      if (guided_) {
        chunk = left >> shift_;
        if (grain_ != 1) chunk = chunk / grain_ * grain_;
        if (chunk < least) chunk = least;
      }
      if (chunk < grain_) chunk = grain_;
      if (chunk > left) chunk = left;
      if (block.bounds.compare_exchange_weak(bounds, pack(next + chunk, end), std::memory_order_relaxed)) {
        first = next;
        last = next + chunk;
        return true;
      }
    }
  }

  // The least chunk after one of `size` indices that ended now, `mark`
  // being when the one before it ended (or the part began); moves `mark`.
  std::uint64_t next_least(std::uint64_t least, std::uint64_t size,
                           std::chrono::steady_clock::time_point& mark) const {
    const auto now = std::chrono::steady_clock::now();
    const auto took = now - mark;
    mark = now;
    if (took < kQuickChunk) {
      // Whole grains: only a block's last chunk can be shorter than one.
      const std::uint64_t twice = size / grain_ * grain_ * 2;
      return twice > least && twice <= kMostIndices ? twice : least;
    }
    return took > kSlowChunk ? grain_ : least;
  }

  // Moves the back half of another member's block (whole grains; all of it
  // when a grain or less is left) into `own`, which is used up; false when
  // every other block is, or the run stopped.
  bool steal(std::uint64_t member, Block& own) {
    for (std::uint64_t step = 1; step < count_; ++step) {
      Block& victim = blocks_[(member + step) % count_];
      std::uint64_t bounds = victim.bounds.load(std::memory_order_relaxed);
      for (;;) {
        if (run_.stopped()) return false;
        const std::uint64_t next = next_of(bounds);
        const std::uint64_t end = end_of(bounds);
        if (next >= end) break;
        const std::uint64_t grains = (end - next) / grain_ + ((end - next) % grain_ != 0 ? 1 : 0);
        const std::uint64_t middle = next + (grains - grains / 2) * grain_;
        const std::uint64_t from = middle < end ? middle : next;
        if (victim.bounds.compare_exchange_weak(bounds, pack(next, from), std::memory_order_relaxed)) {
          // Only this member fills its own block, and only once it is used
          // up; the others look at it meanwhile and find nothing.
          own.bounds.store(pack(from, end), std::memory_order_relaxed);
          return true;
        }
      }
    }
    return false;
  }

  const std::uint64_t begin_;
  const std::uint64_t grain_;
  const bool guided_;
  const unsigned shift_;
  const std::uint64_t count_;
  const std::uint64_t members_;
  const std::unique_ptr<Block[]> blocks_;
  const std::unique_ptr<Count[]> ran_;
  const Body body_;
  rycocallable_internal::RangeRun& run_;
};

// Runs [begin, end) of `body` on `team` and waits: at once on the calling
// thread if it runs a body of the same team, otherwise as a run of the team
// per piece. `stop` may be null.
template <typename Body>
RyCoRangeResult run_on_team(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                            const Body& body, const RyCoStopToken* stop) {
  rycocallable_internal::check_range_body<Body>();
  using Range = TeamRange<Body>;
  // On the heap, as the manager's runs keep theirs (on the stack, MinGW's
  // GCC at -O3 warns, wrongly, that the stop callback inside it may be used
  // uninitialised).
  const auto shared = std::make_shared<rycocallable_internal::RangeRun>();
  rycocallable_internal::RangeRun& run = *shared;
  if (stop != nullptr) run.follow(*stop);
  std::uint64_t own = 0;
  const bool nested = member_index(team, own);
  // Pieces of whole grains that a TeamRange holds, one run each; a grain
  // longer than a piece counts as a piece.
  if (schedule.grain() > Range::kMostIndices) {
    schedule = schedule.kind() == RyCoRangeSchedule::Kind::guided ? RyCoRangeSchedule::guided(Range::kMostIndices)
                                                                   : RyCoRangeSchedule::dynamic(Range::kMostIndices);
  }
  const std::uint64_t piece = Range::kMostIndices / schedule.grain() * schedule.grain();
  std::uint64_t ran = 0;
  for (std::uint64_t first = begin; first < end;) {
    if (run.stopped()) {
      run.note_skipped();
      break;
    }
    const std::uint64_t last = end - first > piece ? first + piece : end;
    if (nested) {
      Range range(first, last - first, RyCoRangeSchedule::dynamic(last - first), 1, body, run);
      range.run_part(own);
      ran += range.ran();
      if (run.stopped() && range.left_over()) run.note_skipped();
    } else {
      Range range(first, last - first, schedule, team.number_of_threads(), body, run);
      team.run([&range](std::uint64_t thread_index) { range.run_part(thread_index); });
      ran += range.ran();
      if (run.stopped() && range.left_over()) run.note_skipped();
    }
    first = last;
  }
  run.rethrow_if_failed();
  return {ran, run.skipped()};
}

}  // namespace rycoteam_internal

// Calls body once for each index of [begin, end), the team's members sharing
// the range out in chunks: body(first, last, thread_index) once per chunk if
// the body takes three unsigned 64-bit numbers, otherwise body(index,
// thread_index) or body(index) once per index. Returns once every index has
// run, with ran = end - begin and cancelled false. The thread index is the
// team member's (see RyCoTeam); the indices of one chunk run in increasing
// order on one thread, and a chunk is a whole number of grains counted from
// begin, as on a manager. An empty range runs nothing and wakes no member.
// How the members share the range (RyCoRangeSchedule):
//   guided (the default): the range is cut into one block of whole grains
//     per member; each member takes chunks from the front of its own block,
//     of max(grain, r / 32) indices of the r the block has left, and once
//     that is used up steals the back half of another member's block into
//     its own, where it can be stolen from in turn. A member's chunks thus
//     lie side by side in memory, and members meet only to steal. While a
//     member's chunks run in under a microsecond each, its next chunk is at
//     least twice its last, so that cheap indices are not taken a grain at a
//     time. (On a manager every worker takes from one cursor over the whole
//     range.)
//   dynamic(grain): chunks of `grain` indices from one cursor, taken in
//     increasing order, as on a manager.
// The range holds one copy of the body, which every member calls, perhaps
// several at once.
// Exceptions: as run_range_and_wait on a manager (rycocallabletask.h): the
// first stops the range (no index starts afterwards; those started finish or
// throw) and is rethrown once every member is done; the others are dropped.
// From inside a body of the same team: the whole range runs at once on the
// calling thread, in increasing order, with its thread index.
// Threads: as RyCoTeam::run. Out of memory (the range's blocks, or the
// members' first start): std::bad_alloc passes through, nothing has run.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end,
                                   RyCoRangeSchedule schedule, const Body& body) {
  return rycoteam_internal::run_on_team(team, begin, end, schedule, body, nullptr);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                                   const Body& body) {
  return run_range_and_wait(team, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// The same with the default schedule and grain 1.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, const Body& body) {
  return run_range_and_wait(team, begin, end, RyCoRangeSchedule::by_default(1), body);
}

// run_range_and_wait that obeys `stop`, as on a manager: once its stop is
// requested no further index starts, what has started finishes, and the
// call returns with the number of indices that ran and whether the request
// kept any from starting (cancelled). A request before the call runs
// nothing. An exception wins over a stop.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, RyCoRangeSchedule schedule, const Body& body) {
  return rycoteam_internal::run_on_team(team, begin, end, schedule, body, &stop);
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, std::uint64_t grain, const Body& body) {
  return run_range_and_wait(team, stop, begin, end, RyCoRangeSchedule::by_default(grain), body);
}

// The same with the default schedule and grain 1.
template <typename Body>
RyCoRangeResult run_range_and_wait(RyCoTeam& team, const RyCoStopToken& stop, std::uint64_t begin,
                                   std::uint64_t end, const Body& body) {
  return run_range_and_wait(team, stop, begin, end, RyCoRangeSchedule::by_default(1), body);
}

// Folds body's values over [begin, end) with `combine`, as
// reduce_range_and_wait on a manager does (rycocallabletask.h): the same
// blocks, folded in the same order, so the result is the same as a
// manager's for the same range and grain, whatever the team's size and the
// timing. The team's members share out the blocks as a range of them.
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, RyCoRangeSchedule schedule,
                        T identity, const Body& body, const Combine& combine) {
  namespace detail = rycocallable_internal;
  static_assert(detail::is_index_body<Body>,
                "a reduction's body takes (index, thread_index) or (index), both std::uint64_t");
  if (begin >= end) return identity;
  // The manager's blocks (rycocallabletask.h), each folded on one member
  // into a slot of its own, then the slots in block order on this thread.
  const std::uint64_t size = end - begin;
  const std::uint64_t block = detail::reduce_block(size, schedule.grain());
  const std::uint64_t count = size / block + (size % block != 0 ? 1 : 0);
  std::vector<detail::Partial<T>> partials(static_cast<std::size_t>(count), detail::Partial<T>{identity});
  const detail::BlockFold<T, Body, Combine> fold(&body, &combine, &identity, partials.data(), begin, size, block);
  rycoteam_internal::run_on_team(team, 0, count,
                                 schedule.kind() == RyCoRangeSchedule::Kind::guided ? RyCoRangeSchedule::guided(1)
                                                                                    : RyCoRangeSchedule::dynamic(1),
                                 fold, nullptr);
  T result = std::move(identity);
  for (detail::Partial<T>& partial : partials) result = combine(std::move(result), std::move(partial.value));
  return result;
}

// The same with the default schedule of that grain (RyCoRangeSchedule).
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, std::uint64_t grain, T identity,
                        const Body& body, const Combine& combine) {
  return reduce_range_and_wait(team, begin, end, RyCoRangeSchedule::by_default(grain), std::move(identity), body,
                               combine);
}

// The same with the default schedule and grain 1.
template <typename T, typename Body, typename Combine>
T reduce_range_and_wait(RyCoTeam& team, std::uint64_t begin, std::uint64_t end, T identity, const Body& body,
                        const Combine& combine) {
  return reduce_range_and_wait(team, begin, end, RyCoRangeSchedule::by_default(1), std::move(identity), body,
                               combine);
}

// Calls each callable once, side by side on the team's members, taken in the
// order given, and returns once all have returned, with ran the number
// called; as parallel_invoke on a manager (rycocallabletask.h), exceptions,
// nesting (from a body of the same team, all in order on the calling
// thread) and thread indices as for run_range_and_wait on a team.
template <typename... Callables,
          typename = std::enable_if_t<(sizeof...(Callables) == 0) ||
                                      !rycocallable_internal::is_stop_token<
                                          std::tuple_element_t<0, std::tuple<Callables..., void>>>>>
RyCoRangeResult parallel_invoke(RyCoTeam& team, Callables&&... callables) {
  return rycoteam_internal::run_on_team(team, 0, sizeof...(Callables), RyCoRangeSchedule::dynamic(1),
                                        rycocallable_internal::InvokeBody<std::remove_reference_t<Callables>...>(
                                            callables...),
                                        nullptr);
}

// The same, except that once `stop`'s stop is requested no callable not yet
// started starts; the result says how many were called and whether the
// request kept any from starting (cancelled).
template <typename... Callables>
RyCoRangeResult parallel_invoke(RyCoTeam& team, const RyCoStopToken& stop, Callables&&... callables) {
  return rycoteam_internal::run_on_team(team, 0, sizeof...(Callables), RyCoRangeSchedule::dynamic(1),
                                        rycocallable_internal::InvokeBody<std::remove_reference_t<Callables>...>(
                                            callables...),
                                        &stop);
}

#endif  // RYCOTEAM_H
