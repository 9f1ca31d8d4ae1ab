// The forced stop's grace inside the C and C++ runtime, as policy: a table of
// constants and the decisions a stopper takes from what it samples of its
// target, with no system call in them, so that a backend's stop loop reads as
// sample, decide, act, and the decisions can be tested on their own on a
// sequence of samples. System-neutral; each backend has its own instance of
// the table. Internal to the layer.
//
// A stop does not cut a thread off inside the runtime, whose locks (the
// heap's, stdio's, the loader's) it would take with it: it lets the thread
// run on, for a grace, and tries again. Each try samples the thread's
// program counter (the address it was interrupted at, or the return address
// of the system call it sleeps in). The grace ends, and the thread is ended
// where it is:
//  - for a thread that moves inside the runtime (sampled at ever new
//    addresses: a loop of allocations), once the least grace is over, the
//    thread has been sampled at `addresses` different addresses and, where
//    the table says so, a longer grace for threads that move is over too: a
//    thread that moves gets many chances to be sampled outside the runtime;
//  - for a thread sampled at one address again and again, once the least
//    grace is over and it has been sampled there `same_address` times in a
//    row (where the table says so, only when the system confirms that it
//    waits there);
//  - for a thread asleep inside the runtime at one address (in a blocking
//    call: a read, a sleep, a condition variable's wait), after
//    `asleep_samples` samples over at least `asleep_grace`, as long as its
//    processor time stands still: a thread that waits at one address again
//    and again for a lock of the runtime that others take in turn runs in
//    between.
// A sample that finds the thread where it was before, not asleep, says
// nothing: it may not have run since.
#ifndef RYSYSTEM_STOP_POLICY_H
#define RYSYSTEM_STOP_POLICY_H

#include <cstdint>

namespace rysystem {
namespace stop_policy {

// The constants of the grace, in nanoseconds where a time.
struct GraceTable {
  long long least_grace;        // the grace lasts at least this long
  int addresses;                // a thread that moves: sampled at this many different addresses
  long long moving_grace;       // ... and, for a thread that moves, at least this long
  int same_address;             // sampled at one address this many times in a row
  bool same_address_confirmed;  // ... and, if set, the system confirms it waits there
  int asleep_samples;           // asleep at one address at this many samples in a row
  long long asleep_grace;       // ... over at least this long
  long long asleep_pause;       // the time between two samples of a thread asleep
  long long answer_wait;        // a stop that the target answers: each wait for the answer
  long long why_after;          // ... and how long without an answer before asking why
  long long first_pause;        // after a thread was sampled at a new address
  long long longest_pause;      // the pause doubles while it stays at one address, up to this
};

// What one sample of a target saw.
struct Sample {
  enum Kind {
    elsewhere,       // outside the runtime, running, or the sample could not tell
    asleep_briefly,  // asleep inside the runtime in a call that returns by itself
    asleep,          // asleep inside the runtime in a wait that may never end
  } kind;
  std::uintptr_t address;    // where it sleeps: the return address of its system call
  long long processor_time;  // the processor time it has used; -1 when unknown
  long long time;            // when it was seen, on the stopper's monotonic clock
};

// What the stopper does after a sample.
struct Decision {
  enum Act {
    act,           // stop it now (what the stop does there is the backend's)
    sample_again,  // after `pause`
    end_grace,     // the grace is over: stop it now, inside the runtime too
  } what;
  long long pause;
};

// Whether the grace is over, from the count of addresses.
enum class GraceEnd {
  not_yet,
  now,
  if_confirmed,  // only if the system confirms that the thread waits for good
};

// The grace of one stop, from its start. Not thread-safe: one stopper drives
// a stop.
class Grace {
 public:
  Grace(const GraceTable& table, long long start)
      : table_(table),
        deadline_(start + table.least_grace),
        moving_deadline_(start + table.moving_grace),
        pause_(table.first_pause) {}

  GraceEnd end(long long now) const {
    if (now < deadline_) return GraceEnd::not_yet;
    if (moving(now)) return GraceEnd::now;
    if (same_address_ < table_.same_address) return GraceEnd::not_yet;
    return table_.same_address_confirmed ? GraceEnd::if_confirmed : GraceEnd::now;
  }

  // A sample of the target, which the stopper takes before it acts.
  Decision after_sample(const Sample& seen) {
    if (seen.kind == Sample::asleep_briefly) return {Decision::sample_again, table_.asleep_pause};
    if (seen.kind != Sample::asleep) {
      asleep_at_ = 0;
      return {Decision::act, 0};
    }
    if (seen.address != asleep_at_ || seen.processor_time != asleep_used_) {
      asleep_at_ = seen.address;
      asleep_used_ = seen.processor_time;
      asleep_samples_ = 0;
      asleep_since_ = seen.time;
    }
    if (++asleep_samples_ < table_.asleep_samples || seen.time - asleep_since_ < table_.asleep_grace) {
      return {Decision::sample_again, table_.asleep_pause};
    }
    return {Decision::end_grace, 0};
  }

  // The target was interrupted inside the runtime at `address` and let run
  // on; returns how long to give it before the next try: a moment while it
  // moves, a growing one while it stays at one address.
  long long after_declined_at(std::uintptr_t address) {
    if (address != last_address_) {
      ++addresses_;
      same_address_ = 0;
      pause_ = table_.first_pause;
    } else {
      ++same_address_;
      if (pause_ < table_.longest_pause)
        pause_ = pause_ * 2 < table_.longest_pause ? pause_ * 2 : table_.longest_pause;
    }
    last_address_ = address;
    return pause_;
  }

  // Whether the grace is over for a thread that moves inside the runtime:
  // it is ended wherever it is. Otherwise a grace that is over ends the
  // thread only at last_address(), where it was found again and again.
  bool moving(long long now) const {
    return now >= deadline_ && addresses_ >= table_.addresses && now >= moving_deadline_;
  }
  std::uintptr_t last_address() const { return last_address_; }

  // The thread that was to be ended where it slept was found elsewhere: it
  // has woken and moved on, and is sampled afresh.
  void woke() {
    asleep_at_ = 0;
    same_address_ = 0;
  }

  int addresses() const { return addresses_; }
  int same_address() const { return same_address_; }

 private:
  const GraceTable& table_;
  long long deadline_;
  long long moving_deadline_;
  int addresses_ = 0;
  int same_address_ = 0;
  std::uintptr_t last_address_ = 0;
  long long pause_;
  std::uintptr_t asleep_at_ = 0;
  int asleep_samples_ = 0;
  long long asleep_since_ = 0;
  long long asleep_used_ = -1;
};

// A stop that the target answers (a signal whose handler answers): one at a
// time. Once sent it is waited for; after `why_after` without an answer the
// stopper asks why, and sends again only for one that is gone unanswered.
class Outstanding {
 public:
  explicit Outstanding(const GraceTable& table) : why_after_(table.why_after) {}

  bool waiting() const { return outstanding_; }
  void sent() { outstanding_ = true; }
  // Answered, or found gone unanswered: the next may be sent.
  void over() {
    outstanding_ = false;
    unanswered_since_ = 0;
  }
  // No answer yet at `now`: whether it is time to ask why.
  bool ask_why(long long now) {
    if (unanswered_since_ == 0) unanswered_since_ = now;
    return now - unanswered_since_ >= why_after_;
  }

 private:
  long long why_after_;
  bool outstanding_ = false;
  long long unanswered_since_ = 0;
};

}  // namespace stop_policy
}  // namespace rysystem

#endif  // RYSYSTEM_STOP_POLICY_H
