// The forced stop's grace inside the C and C++ runtime, as policy: a table of
// constants and the decisions a stopper takes from what it sees of its
// target, with no system call in them, so that a backend's stop loop reads as
// look, decide, act, and the decisions can be tested on their own on a
// sequence of sightings. System-neutral; each backend has its own instance of
// the table. Internal to the layer.
//
// A stop does not cut a thread off inside the runtime, whose locks (the
// heap's, stdio's, the loader's) it would take with it: it lets the thread
// run on, for a grace, and tries again. The grace ends, and the thread is
// ended where it is:
//  - for a thread that moves inside the runtime (found at ever new places:
//    a loop of allocations), once the least grace is over, the thread has
//    been found at `places` different places and, where the table says so,
//    a longer grace for threads that move is over too: a thread that moves
//    gets many chances to be found outside the runtime;
//  - for a thread found at one place again and again, once the least grace
//    is over and it has been found there `same_place` times in a row (where
//    the table says so, only when the system confirms it waits there);
//  - for a thread asleep inside the runtime at one place (in a wait for
//    good: a read, a sleep, a condition variable), after `asleep_looks` looks
//    over at least `asleep_grace`, as long as its processor time stands
//    still: a thread that waits at one place again and again for a lock of
//    the runtime that others take in turn moves on in between.
// A look that finds the thread where it was before, not asleep, says
// nothing: it may not have run since.
#ifndef RYSYSTEM_STOP_POLICY_H
#define RYSYSTEM_STOP_POLICY_H

#include <cstdint>

namespace rysystem {
namespace stop_policy {

// The constants of the grace, in nanoseconds where a time.
struct GraceTable {
  long long least_grace;  // the grace lasts at least this long
  int places;  // a thread that moves: found at this many different places
  long long moving_grace;  // ... and, for a thread that moves, at least this long
  int same_place;  // found at one place this many times in a row
  bool same_place_confirmed;  // ... and, if set, the system confirms it waits there
  int asleep_looks;  // asleep at one place at this many looks in a row
  long long asleep_grace;  // ... over at least this long
  long long asleep_pause;  // the time between two looks at a thread asleep
  long long answer_wait;  // a stop that the target answers: each wait for the answer
  long long why_after;  // ... and how long without an answer before asking why
  long long first_pause;  // after a thread was found at a new place
  long long longest_pause;  // the pause doubles while it is found at one place, up to this
};

// What a look at a target saw.
struct Sighting {
  enum Kind {
    elsewhere,  // outside the runtime, running, or the look could not tell
    asleep_briefly,  // asleep inside the runtime in a call that returns by itself
    asleep,  // asleep inside the runtime in a wait that may never end
  } kind;
  std::uintptr_t place;  // where it sleeps: the address its call returns to
  long long processor_time;  // the processor time it has used; -1 when unknown
  long long time;  // when it was seen, on the stopper's monotonic clock
};

// What the stopper does after a look.
struct Decision {
  enum Act {
    act,  // stop it now (what the stop does there is the backend's)
    look_again,  // after `pause`
    end_grace,  // the grace is over: stop it now, inside the runtime too
  } what;
  long long pause;
};

// Whether the grace is over, from the count of places.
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
      : table_(table), deadline_(start + table.least_grace), moving_deadline_(start + table.moving_grace),
        pause_(table.first_pause) {}

  GraceEnd end(long long now) const {
    if (now < deadline_) return GraceEnd::not_yet;
    if (places_ >= table_.places && now >= moving_deadline_) return GraceEnd::now;
    if (same_place_ < table_.same_place) return GraceEnd::not_yet;
    return table_.same_place_confirmed ? GraceEnd::if_confirmed : GraceEnd::now;
  }

  // A look at the target, which the stopper takes before it acts.
  Decision after_look(const Sighting& seen) {
    if (seen.kind == Sighting::asleep_briefly) return {Decision::look_again, table_.asleep_pause};
    if (seen.kind != Sighting::asleep) {
      asleep_at_ = 0;
      return {Decision::act, 0};
    }
    if (seen.place != asleep_at_ || seen.processor_time != asleep_used_) {
      asleep_at_ = seen.place;
      asleep_used_ = seen.processor_time;
      asleep_looks_ = 0;
      asleep_since_ = seen.time;
    }
    if (++asleep_looks_ < table_.asleep_looks || seen.time - asleep_since_ < table_.asleep_grace) {
      return {Decision::look_again, table_.asleep_pause};
    }
    return {Decision::end_grace, 0};
  }

  // The target was found inside the runtime at `place` and let run on;
  // returns how long to give it before the next look: a moment while it
  // moves, a growing one while it is found at one place.
  long long after_found_inside(std::uintptr_t place) {
    if (place != last_place_) {
      ++places_;
      same_place_ = 0;
      pause_ = table_.first_pause;
    } else {
      ++same_place_;
      if (pause_ < table_.longest_pause) pause_ = pause_ * 2 < table_.longest_pause ? pause_ * 2 : table_.longest_pause;
    }
    last_place_ = place;
    return pause_;
  }

  int places() const { return places_; }
  int same_place() const { return same_place_; }

 private:
  const GraceTable& table_;
  long long deadline_;
  long long moving_deadline_;
  int places_ = 0;
  int same_place_ = 0;
  std::uintptr_t last_place_ = 0;
  long long pause_;
  std::uintptr_t asleep_at_ = 0;
  int asleep_looks_ = 0;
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
