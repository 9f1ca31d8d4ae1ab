// The stopper: terminate_thread drives a forced stop of another thread, by
// the stop's signal (stop_signal.cpp) and by samples read from /proc
// (proc_look.cpp), for as long as the grace inside the runtime lasts.
//
// A target asleep in the kernel is not signalled to be sampled: the stopper
// reads where it sleeps from /proc (its state, and the return address of its
// system call), so that no call of the body fails with EINTR for a stop that
// declines. A target asleep at one address inside the runtime is ended there
// after a short grace; one asleep anywhere else, at once.
//
// A signal that gets no answer is not sent again: the stopper finds out why
// from /proc and from the signal's disposition. A target that blocks the
// signal is stopped once it unblocks it; a program that took the signal over
// gets the layer's handler back; after a signal the body took with sigwait()
// no other is sent while the body blocks the signal or sleeps in a sigwait()
// for it. Each is told to the caller of the stop.
//
// One stopper drives a stop; others that come meanwhile wait for the mark. A
// stopper that is itself stopped while it waits for a target whose stop is
// pending stops waiting, so that two threads that stop each other both end.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/cond_clean_up.h"
#include "linux/proc_look.h"
#include "linux/runtime_code.h"
#include "linux/stop_signal.h"
#include "linux/stopper.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {
namespace {

// Waits for the end of a thread whose stop another stopper drives, or that
// will end at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  return thread_protocol::await_end(
             self != nullptr ? &self->holds : nullptr,
             [thread] { return thread->ended.load(std::memory_order_acquire) != 0; },
             [thread] { sleep_until_ended(thread, 1000000); }) &&
         join(thread);
}

// The processor time the thread has used, in nanoseconds; -1 when it
// cannot be read (the thread is gone).
long long processor_time(const SystemThread* thread) {
  clockid_t clock = 0;
  std::timespec time{};
  if (pthread_getcpuclockid(thread->system_thread, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    return -1;
  }
  return time.tv_sec * 1000000000LL + time.tv_nsec;
}

// Whether the thread runs on a processor, where /proc cannot say: its
// processor time, which the kernel counts to the nanosecond of the running
// slice, moves from one read (about a microsecond) to the next, most often
// within 5 microseconds. A thread whose time does not move so soon counts
// as one that does not run, which only costs a closer look.
bool is_on_a_processor(const SystemThread* thread) {
  const long long first = processor_time(thread);
  const long long until = monotonic_nanoseconds() + 5000;
  while (first >= 0) {
    const long long now = processor_time(thread);
    if (now != first) return now >= 0;
    if (monotonic_nanoseconds() >= until) return false;
  }
  return false;
}

// Learns the condition variable's clean-up before a stop may end a thread
// inside the runtime, once per process. Where the probe learned nothing, the
// first such stop tells that a stopped waiter's mutex stays locked; where no
// probe thread could be started, every such stop tells it, until a later
// stop starts one.
void learn_cond_clean_up(StopTrouble& trouble) {
  learn_cond_clean_up_once();
  static std::atomic<bool> told_cond_clean_up_unknown{false};
  if (cond_clean_up_unknown() && !told_cond_clean_up_unknown.exchange(true)) {
    trouble.cond_clean_up_unknown = true;
  }
  if (!cond_clean_up_tried()) trouble.cond_clean_up_unknown = true;
}

// Ends the grace of a stop: from now on the thread is ended wherever it is,
// inside the runtime too, maybe in a condition variable's wait.
void end_grace(SystemThread* thread, StopTrouble& trouble) {
  learn_cond_clean_up(trouble);
  thread->force.store(true, std::memory_order_relaxed);
}

// Ends the grace at one place only, where the thread was found asleep for
// good (`place`: where its call returns to, or where the handler last found
// it): a signal that finds it there ends it, maybe in a condition variable's
// wait; one that finds it elsewhere declines, and the thread is looked at
// afresh.
void end_grace_at(SystemThread* thread, std::uintptr_t place, StopTrouble& trouble) {
  learn_cond_clean_up(trouble);
  thread->force_at.store(place, std::memory_order_release);
}

// How long a stop waits for a signal it cannot send (the target blocks it,
// or the signal queue is full) before it gives up.
constexpr long long give_up_after = 2000000000LL;

// Gives a stop up before it acted: a later stop starts afresh. A copy of the
// signal still queued for the target finds no stop requested.
bool give_up(SystemThread* thread) {
  thread->force.store(false, std::memory_order_relaxed);
  thread->force_at.store(0, std::memory_order_relaxed);
  thread->stop_at_fork_end.store(false, std::memory_order_relaxed);
  thread->end_if_cut_short.store(false, std::memory_order_relaxed);
  thread->stop_requested.store(false, std::memory_order_release);
  thread->stop_claimed.store(false, std::memory_order_release);
  return false;
}

using stop_policy::Decision;
using stop_policy::GraceEnd;
using stop_policy::Sample;

// How long the stopper spins on the answers' futex word before it sleeps on
// it: a handler that runs at once answers within a few tens of microseconds.
// Only a stopper that waits alone spins: where many stops wait at once (a
// stop of many bodies side by side), spinning stoppers would take the
// processors from the targets whose answers they wait for. (A fork child
// may inherit a count of a stop in flight: its stops then only sleep.)
constexpr long answer_spin = 60000;
std::atomic<int> answers_awaited{0};

void await_answer(std::atomic<std::uint32_t>* answers, std::uint32_t seen, long nanoseconds) {
  const bool alone = answers_awaited.fetch_add(1, std::memory_order_relaxed) == 0;
  wait_while(answers, seen, nanoseconds, alone ? answer_spin : 0);
  answers_awaited.fetch_sub(1, std::memory_order_relaxed);
}

// Whether the stopper samples the target through /proc before it signals:
// a target asleep inside the runtime, outside the layer's own waits and
// holds, must not be signalled, since the signal would cut its call short.
// Past the grace, or once it is to be ended where it sleeps, nothing is
// sampled.
bool worth_sampling(const SystemThread* thread, pid_t target) {
  return target != 0 && !thread->at_stop_point.load(std::memory_order_relaxed) &&
         thread->holds.count.load(std::memory_order_relaxed) == 0 &&
         !thread->force.load(std::memory_order_relaxed) &&
         thread->force_at.load(std::memory_order_relaxed) == 0;
}

// Where /proc cannot be read, a look says nothing: the first stop that finds
// so tells, once per process.
void tell_if_proc_unreadable(StopTrouble& trouble) {
  static std::atomic<bool> told_proc_unreadable{false};
  if (told_proc_unreadable.load(std::memory_order_relaxed) || proc_readable()) return;
  if (!told_proc_unreadable.exchange(true)) trouble.proc_unreadable = true;
}

// Room for the text of a target's syscall file ("nr", six arguments, sp, pc).
constexpr std::size_t call_text_size = 256;

// What the first sample of a target read besides its call: the status
// file, read first, since every send needs it (signal_fate), whether it says
// the target runs, and whether the target stood still (its processor time
// the same) from before that read to after the look at its call, and since
// when.
struct FirstReads {
  char status[2048];
  bool running;
  bool still;
  long long since;
};

// One sample of the target, for the grace (stop_policy.h). The first reads
// the status file first: a thread that runs or is ready to needs no look at
// its call; one that sleeps is looked at, and a first sample that found it
// standing still from before the status was read counts as a second one too
// (see drive()). Where /proc cannot tell, a thread whose processor time
// stands still is asleep somewhere: the signal that follows tells where, and
// ends it in a call it cuts short (stop_signal.cpp) rather than have that
// call return early with EINTR.
// The text of the look at the target's call goes to `call` (empty when none
// was read).
Sample sample(SystemThread* thread, TaskFiles& files, FirstReads* first, long long now, StopTrouble& trouble,
              char (&call)[call_text_size]) {
  call[0] = '\0';
  long long time_before = -1;
  bool computing = false;
  if (first != nullptr) {
    first->still = false;
    first->since = monotonic_nanoseconds();
    time_before = processor_time(thread);
    read_status_file(files, first->status, sizeof first->status);
    first->running = status_says_running(first->status);
    // Where the status cannot be read, the thread's processor time tells
    // whether it computes (and, below, whether it stands still).
    computing = first->status[0] != '\0' ? first->running : is_on_a_processor(thread);
  }
  const Look seen = computing ? Look{Look::running, 0, -1} : look_at(files, call, sizeof call);
  if (seen.kind == Look::unknown) {
    tell_if_proc_unreadable(trouble);
    const bool still = !(first != nullptr ? computing : is_on_a_processor(thread));
    // The call cut short may be a condition variable's wait.
    if (still) learn_cond_clean_up(trouble);
    thread->end_if_cut_short.store(still, std::memory_order_relaxed);
  }
  const long long time_after = first != nullptr && !computing ? processor_time(thread) : -1;
  if (first != nullptr) first->still = time_before >= 0 && time_after == time_before;
  if (seen.kind != Look::asleep || !thread->runtime.contains(seen.pc)) {
    return {Sample::elsewhere, seen.pc, -1, now};
  }
  if (!may_block_indefinitely(seen.call)) return {Sample::asleep_briefly, seen.pc, -1, now};
  if (first != nullptr) return {Sample::asleep, seen.pc, time_after, monotonic_nanoseconds()};
  return {Sample::asleep, seen.pc, processor_time(thread), now};
}

// Ends the grace once it is over. A thread interrupted at the same address
// again and again, past the time, is stuck there (asleep, when /proc could
// not tell): it is ended at that address only. One that moves is sampled
// outside the runtime sooner or later, however little of its time it spends
// there (a loop of allocations under a sanitizer, of writes into a FILE): it
// is ended inside, wherever it is, only when it has not been, at many
// addresses, for a long while.
void end_grace_if_over(SystemThread* thread, const stop_policy::Grace& grace, long long now, TaskFiles& files,
                       StopTrouble& trouble) {
  switch (grace.end(now)) {
    case GraceEnd::now:
      if (grace.moving(now)) {
        end_grace(thread, trouble);
      } else {
        end_grace_at(thread, grace.last_address(), trouble);
      }
      return;
    case GraceEnd::if_confirmed:
      if (files.id() != 0 && thread->force_at.load(std::memory_order_relaxed) == 0 &&
          blocked_indefinitely(look_at(files))) {
        end_grace_at(thread, grace.last_address(), trouble);
      }
      return;
    case GraceEnd::not_yet:
      return;
  }
}

// Sends the stop's signal. With the signal's default action, the signal
// would end the process: a take-over is put right first.
Sent send_stop_signal(pid_t target, StopTrouble& trouble) {
  if (handler_was_taken()) trouble.signal_taken = true;
  if (void (*const hook)() = testing::before_signal_sent.load()) hook();
  const long result = ::syscall(SYS_tgkill, ::getpid(), target, stop_signal());
  return sent_as(result, errno);
}

// No answer for a while. A handler that runs late (the target waits for a
// processor) answers in the end; find out why, and send again only for a
// signal that is gone unanswered.
Unanswered ask_why(TaskFiles& files, stop_policy::Outstanding& signal, StopTrouble& trouble, long long deadline) {
  const bool taken = handler_was_taken();
  const SignalState state = taken ? SignalState{false, false, false} : signal_state(files);
  const Unanswered why = why_unanswered(taken, state);
  if (why.handler_taken) trouble.signal_taken = true;
  // A moment of the C library's with every signal blocked is told only if
  // it lasts until the stop gives up.
  if (why.blocked && !why.momentary) trouble.signal_blocked = true;
  if (why.send_again) signal.over();
#if defined(RYSYSTEM_TSAN)
  // ThreadSanitizer hands the signal over only at the target's next call
  // into its runtime.
  if (!taken && monotonic_nanoseconds() >= deadline) trouble.waits_for_call = true;
#else
  (void)deadline;
#endif
  return why;
}

// What one drive of a stop came to: the stop's result, or the stop handed
// back by the target's fork (fork_hold.cpp), to be driven again.
struct Driven {
  bool handed_back;
  bool result;
};
constexpr Driven handed_back{true, false};
Driven done(bool result) { return {false, result}; }

// Waits for the end of a target whose stop is pending in a hold, as
// await_stop does; a fork's hold hands the stop back instead of acting on
// it, once fork() is all but done.
Driven await_pending(SystemThread* thread, const SystemThread* self, std::uint32_t handed_back_before) {
  const bool ended = thread_protocol::await_end(
      self != nullptr ? &self->holds : nullptr,
      [thread, handed_back_before] {
        return thread->ended.load(std::memory_order_acquire) != 0 ||
               thread->stops_handed_back.load(std::memory_order_seq_cst) != handed_back_before;
      },
      [thread] { sleep_until_ended(thread, 1000000); });
  if (!ended) return done(false);
  if (thread->ended.load(std::memory_order_acquire) == 0) return handed_back;
  return done(join(thread));
}

Driven drive(SystemThread* thread, const SystemThread* self, StopTrouble& trouble, long long stop_start);

// Claims and drives a stop. A stop handed back by a fork (fork_hold.cpp) is
// driven afresh, with a new grace: what the target did inside fork() does
// not count. Once the stop has gone on for the least grace, a stop pending
// in a fork's hold acts at the hold's end instead.
bool terminate(SystemThread* thread, StopTrouble& trouble) {
  SystemThread* const self = calling_thread;
  if (thread == self) return false;
  if (thread->ended.load(std::memory_order_acquire) != 0) return join(thread);
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  copy_runtime_code(thread->runtime);
  // A program with the C library linked in: its allocator's code cannot be
  // told from the body's, and a stop may end the body inside it. Told once.
  static std::atomic<bool> told_runtime_in_program{false};
  if (thread->runtime.runtime_in_program && !told_runtime_in_program.exchange(true)) {
    trouble.runtime_in_program = true;
  }
  if (const std::uintptr_t fixed = testing::one_runtime_place.load()) {
    thread->runtime.ranges[0] = CodeRange{fixed, fixed + 1};
    thread->runtime.count = 1;
  }
  // In one total order with the target's reads of it after its kernel id is
  // set and after its end mark (thread.cpp, thread_end.cpp): either it
  // answers, or this stopper sees the id and the mark.
  thread->stop_requested.store(true, std::memory_order_seq_cst);
  const long long start = monotonic_nanoseconds();
  for (;;) {
    const Driven driven = drive(thread, self, trouble, start);
    if (!driven.handed_back) return driven.result;
    // Whatever the grace had come to, the target has moved through fork()
    // since: a force left on would end it in the C library's end of fork(),
    // with its atfork lock taken again.
    thread->force.store(false, std::memory_order_relaxed);
    thread->force_at.store(0, std::memory_order_relaxed);
  }
}

// Drives a stop: sample, decide (stop_policy.h), act, until the target has
// ended, its stop is pending, or a fork's hold handed it back.
Driven drive(SystemThread* thread, const SystemThread* self, StopTrouble& trouble, long long stop_start) {
  const std::uint32_t handed_back_before = thread->stops_handed_back.load(std::memory_order_seq_cst);
  const long long start = monotonic_nanoseconds();
  stop_policy::Grace grace(linux_grace, start);
  stop_policy::Outstanding signal(linux_grace);
  constexpr long answer_wait = linux_grace.answer_wait;
  std::uint32_t seen = 0;
  bool sampled = false;
  // The texts of the last two looks at the target's call, the status file
  // read in the pause between them, and the processor time before it (see
  // below).
  char call[call_text_size] = "";
  char call_before[call_text_size] = "";
  char status_in_pause[2048] = "";
  long long time_before_status = -1;
  FirstReads first_reads;
  long long blocked_since = 0;  // the target found blocking the signal, not sent to
  long long full_since = 0;  // the signal queue found full
  long long taken_since = 0;  // a copy of the signal found taken by the body
  // The target's /proc files, kept open from one look to the next until
  // the signal is sent.
  TaskFiles files(0);
  for (;;) {
    if (thread->ended.load(std::memory_order_seq_cst) != 0) return done(join(thread));
    if (thread->stops_handed_back.load(std::memory_order_seq_cst) != handed_back_before) return handed_back;
    if (thread->holds.pending.load(std::memory_order_acquire)) return await_pending(thread, self, handed_back_before);
    const pid_t target = thread->kernel_id.load(std::memory_order_seq_cst);
    files.bind(target);
    const long long now = monotonic_nanoseconds();
    if (!thread->force.load(std::memory_order_relaxed)) end_grace_if_over(thread, grace, now, files, trouble);
    if (now - stop_start >= linux_grace.least_grace) thread->stop_at_fork_end.store(true, std::memory_order_relaxed);
    // The signal's fate, when the samples around the pause gave it.
    bool fate_known = false;
    Fate fate_now = Fate::unsure;
    if (!signal.waiting()) {
      if (worth_sampling(thread, target)) {
        FirstReads* const first = sampled ? nullptr : &first_reads;
        const Sample seen_now = sample(thread, files, first, now, trouble, call);
        // A target that stood still from before the first sample's status
        // read to after its look sat where the look found it all along: it
        // counts as sampled there at the start too.
        if (first != nullptr && first->still && seen_now.kind == Sample::asleep) {
          (void)grace.after_sample({Sample::asleep, seen_now.address, seen_now.processor_time, first->since});
        }
        const Decision next = grace.after_sample(seen_now);
        sampled = true;
        // The first sample's status read serves the send, when nothing
        // moved since: the target runs (it is signalled at once), or it
        // stood still through the reads.
        if (first != nullptr && first->status[0] != '\0' && next.what != Decision::sample_again &&
            (first->still || first->running)) {
          fate_known = true;
          fate_now = signal_fate_while_still(first->status, call, call);
        }
        if (next.what == Decision::sample_again) {
          // A target asleep for good has its status file read now, within
          // the pause, rather than twice with its call after the next sample,
          // when the stop is to act. Only the thread itself changes its
          // signal mask or leaves the call it sleeps in, and to do so it
          // runs: when the next sample finds its processor time, read after
          // this one's look, still the same, this status and the next look
          // at its call were read while it stood still.
          time_before_status = -1;
          if (seen_now.kind == Sample::asleep && seen_now.processor_time >= 0) {
            read_status_file(files, status_in_pause, sizeof status_in_pause);
            std::memcpy(call_before, call, sizeof call);
            time_before_status = seen_now.processor_time;
          }
          // The pause is between two samples: what this one took (a first
          // read of /proc about a thread takes tens of microseconds) and
          // the status's read are part of it.
          pause_until_ended(thread, static_cast<long>(now + next.pause - monotonic_nanoseconds()));
          continue;
        }
        if (next.what == Decision::end_grace) {
          end_grace_at(thread, seen_now.address, trouble);
          // The grace ends only at a sample that found the target asleep
          // at the same place as the one before, with the same processor
          // time.
          if (time_before_status >= 0 && seen_now.processor_time == time_before_status) {
            fate_known = true;
            fate_now = signal_fate_while_still(status_in_pause, call_before, call);
          }
        }
        time_before_status = -1;
      }
      seen = thread->answers.load(std::memory_order_acquire);
      if (target == 0) {
        sleep_while(&thread->answers, seen, answer_wait);  // it is about to start
        continue;
      }
      // A target that blocks the signal, or sleeps in a sigwait() for it, is
      // not sent it: a thread that takes signals with sigwait() or a
      // signalfd would take it as its own. Read before every send, a thread
      // that computes too: any thread may block the signal at any time. It
      // is sent once the target unblocks it; after give_up_after, the stop
      // gives up, and says why. A target that moved while it was read is
      // read again. For a target whose grace ends here asleep, the reads
      // around the pause (above) gave the fate.
      const Fate fate = fate_known ? fate_now : signal_fate(files);
      if (fate != Fate::delivered) {
        // Told only when it lasts. The C library blocks every signal for
        // a moment in some of its calls (a thread's creation, its end),
        // which can last tens of milliseconds on a loaded machine: a
        // target found so, or read moving, is told only when the stop
        // gives up on it.
        if (blocked_since == 0) blocked_since = now;
        if (fate == Fate::kept && now - blocked_since >= linux_grace.why_after) trouble.signal_blocked = true;
        if (now - blocked_since >= give_up_after) {
          trouble.signal_blocked = true;
          return done(give_up(thread));
        }
        // A fate that stays unsure (the C library blocks every signal
        // for a while: a thread's creation on a loaded machine) is read
        // again less often.
        const bool lasting = fate == Fate::kept || now - blocked_since >= linux_grace.why_after;
        sleep_until_ended(thread, lasting ? answer_wait : linux_grace.asleep_pause);
        continue;
      }
      blocked_since = 0;
      const Sent sent = send_stop_signal(target, trouble);
      if (sent == Sent::failed) return done(false);
      if (sent == Sent::again_later) {
        // The process's or the user's queue of signals is full: try again,
        // for at most give_up_after.
        trouble.signal_queue_full = true;
        if (full_since == 0) full_since = now;
        if (now - full_since >= give_up_after) return done(give_up(thread));
        sleep_until_ended(thread, answer_wait);
      }
      if (sent != Sent::sent) continue;
      // Closed while the target takes the signal, not before it is sent.
      files.close();
      full_since = 0;
      signal.sent();
    }
    await_answer(&thread->answers, seen, answer_wait);
    if (thread->answers.load(std::memory_order_acquire) == seen) {
      if (signal.ask_why(monotonic_nanoseconds())) {
        const Unanswered why = ask_why(files, signal, trouble, start + linux_grace.least_grace);
        // A signal the target blocks comes once it unblocks it, if within
        // give_up_after; one it took with its own sigwait() or signalfd is
        // not sent again while it blocks the signal (above).
        const long long now_why = monotonic_nanoseconds();
        if (why.blocked) {
          if (blocked_since == 0) blocked_since = now_why;
          if (now_why - blocked_since >= give_up_after) {
            trouble.signal_blocked = true;
            return done(give_up(thread));
          }
        }
        // A copy gone without an answer was the body's own: a sigwait() or
        // signalfd took it, sent in the moment before the target blocked
        // the signal (a thread that is leaving took it with the layer's
        // handler). Told; copies that keep going so, for give_up_after, end
        // the stop.
        if (why.send_again && !why.handler_taken && !thread->leaving.load(std::memory_order_relaxed)) {
          trouble.signal_blocked = true;
          if (taken_since == 0) taken_since = now_why;
          if (now_why - taken_since >= give_up_after) return done(give_up(thread));
        }
      }
      continue;
    }
    // Declined inside the runtime. A thread that was to be ended where it
    // slept has woken and moved on: it is sampled afresh.
    signal.over();
    thread->end_if_cut_short.store(false, std::memory_order_relaxed);
    if (thread->force_at.exchange(0, std::memory_order_relaxed) != 0) grace.woke();
    const long long pause = grace.after_declined_at(thread->declined_at.load(std::memory_order_relaxed));
    sleep_until_ended(thread, static_cast<long>(pause));
  }
}

}  // namespace

Sent sent_as(long result, int error) {
  if (result == 0) return Sent::sent;
  if (error == ESRCH) return Sent::gone;
  return error == EAGAIN ? Sent::again_later : Sent::failed;
}

Unanswered why_unanswered(bool handler_taken, const SignalState& state) {
  if (handler_taken) return {true, true, false, false};
  if (state.known && state.blocked && state.waiting) return {false, false, true, state.momentary};
  // Taken by the target's own sigwait() or signalfd while it blocks it: this
  // one is over, and no other is sent while it blocks the signal.
  if (state.known && state.blocked) return {true, false, true, false};
  // Taken with sigwait(), or by a handler of the body's.
  if (state.known && !state.waiting && !state.blocked) return {true, false, false, false};
  return {false, false, false, false};
}

}  // namespace linux_backend

using linux_backend::SystemThread;

bool terminate_thread(Handle handle) {
  StopTrouble ignored;
  return terminate_thread(handle, ignored);
}

bool terminate_thread(Handle handle, StopTrouble& trouble) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  StopHold hold;
  return linux_backend::install_stop_handler() && linux_backend::terminate(thread, trouble);
}

}  // namespace rysystem
