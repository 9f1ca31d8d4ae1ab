// The forced stop's grace inside the runtime, as each system's stopper
// applies it, taken as a table: a target's sequence of samples in, the
// stopper's decision out. Change a constant of a table (linux/stopper.h,
// win32/stopper.h) and these say what it does. Also the Linux stopper's two
// decisions on its signal: what a tgkill result means, and what a signal
// left unanswered means.
#include "stop_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#if defined(_WIN32)
#include "win32/stopper.h"
#else
#include "linux/proc_look.h"
#include "linux/stopper.h"
#endif

namespace {

using rysystem::stop_policy::Decision;
using rysystem::stop_policy::Grace;
using rysystem::stop_policy::GraceEnd;
using rysystem::stop_policy::Outstanding;
using rysystem::stop_policy::Sample;
#if defined(_WIN32)
using rysystem::win32_backend::win32_grace;
#else
using rysystem::linux_backend::linux_grace;
using rysystem::linux_backend::Sent;
using rysystem::linux_backend::SignalState;
using rysystem::linux_backend::Unanswered;
#endif

constexpr long long us = 1000;
constexpr long long ms = 1000 * us;
constexpr long long start = 1000 * ms;  // the stopper's clock when the stop began

// Addresses the target is interrupted at inside the runtime, one per decline.
std::vector<std::uintptr_t> at_one_address(int declines, std::uintptr_t address = 0x7f0000001000) {
  return std::vector<std::uintptr_t>(static_cast<std::size_t>(declines), address);
}
std::vector<std::uintptr_t> at_new_addresses(int declines) {
  std::vector<std::uintptr_t> addresses;
  for (int i = 0; i < declines; ++i)
    addresses.push_back(0x7f0000001000 + 16 * static_cast<std::uintptr_t>(i));
  return addresses;
}
std::vector<std::uintptr_t> then(std::vector<std::uintptr_t> first, const std::vector<std::uintptr_t>& next) {
  first.insert(first.end(), next.begin(), next.end());
  return first;
}

struct EndCase {
  const char* what;
  std::vector<std::uintptr_t> declined_at;
  long long asked_after;  // since the start
  GraceEnd end;
};

// Where the grace stands after the case's declines, asked at its time.
GraceEnd end_after(const rysystem::stop_policy::GraceTable& table, const EndCase& c) {
  Grace grace(table, start);
  for (const std::uintptr_t address : c.declined_at) (void)grace.after_declined_at(address);
  return grace.end(start + c.asked_after);
}

// The pauses a grace gives a thread declined at these addresses in turn.
struct PauseStep {
  std::uintptr_t address;
  long long pause;
};
void expect_pauses(const rysystem::stop_policy::GraceTable& table, const std::vector<PauseStep>& steps) {
  Grace grace(table, start);
  for (const PauseStep& step : steps) EXPECT_EQ(grace.after_declined_at(step.address), step.pause);
}

#if !defined(_WIN32)
TEST(StopPolicyTest, TheGraceEndsByTheCountOfAddressesAndTheTime) {
  const EndCase cases[] = {
      // A thread that runs on at one address in the runtime (a spin on a lock
      // of the runtime's) is not a thread that moves: only /proc can end its
      // grace, by saying that it waits there.
      {"at one address for 3 s", at_one_address(10000), 3000 * ms, GraceEnd::if_confirmed},
      {"at one address 9 times, after the least grace", at_one_address(9), 10 * ms, GraceEnd::if_confirmed},
      {"at one address 9 times, within the least grace", at_one_address(9), 9 * ms, GraceEnd::not_yet},
      {"at one address 8 times", at_one_address(8), 3000 * ms, GraceEnd::not_yet},
      // A thread that moves gets two seconds of chances to be found outside.
      {"at 200 addresses, at 2 s", at_new_addresses(200), 2000 * ms, GraceEnd::now},
      {"at 200 addresses, before 2 s", at_new_addresses(200), 1999 * ms, GraceEnd::not_yet},
      {"at 199 addresses, long after", at_new_addresses(199), 60000 * ms, GraceEnd::not_yet},
      {"at 300 addresses, then at one", then(at_new_addresses(300), at_one_address(20)), 2500 * ms,
       GraceEnd::now},
      {"at 5 addresses, then at one", then(at_new_addresses(5), at_one_address(9)), 2500 * ms,
       GraceEnd::if_confirmed},
      {"found nowhere yet", {}, 60000 * ms, GraceEnd::not_yet},
  };
  for (const EndCase& c : cases) EXPECT_EQ(end_after(linux_grace, c), c.end) << c.what;
}

TEST(StopPolicyTest, AnAddressSampledAgainIsNotANewAddress) {
  Grace grace(linux_grace, start);
  for (const std::uintptr_t address : then(at_new_addresses(3), at_one_address(50)))
    (void)grace.after_declined_at(address);
  EXPECT_EQ(grace.addresses(), 4);
  EXPECT_EQ(grace.same_address(), 49);
}

TEST(StopPolicyTest, ThePauseDoublesWhileTheThreadStaysAtOneAddress) {
  const std::uintptr_t a = 0x7f0000001000;
  const std::uintptr_t b = 0x7f0000002000;
  expect_pauses(linux_grace, {{a, 20 * us},  {a, 40 * us},   {a, 80 * us},   {a, 160 * us}, {a, 320 * us},
                         {a, 640 * us}, {a, 1280 * us}, {a, 1280 * us}, {b, 20 * us},  {b, 40 * us}});
}

#endif  // !_WIN32

// One sample of the target, as the stopper takes it before it signals.
struct Seen {
  Sample::Kind kind;
  std::uintptr_t address;
  long long processor_time;
  long long at;  // since the start
};

struct SampleCase {
  const char* what;
  std::vector<Seen> samples;
  Decision::Act last;  // the decision after the last sample; all before it say sample again
};

// The decision after the case's last sample; checks that each one before it,
// but after a sample elsewhere, says to sample again after the table's pause.
Decision::Act decision_after(const rysystem::stop_policy::GraceTable& table, const SampleCase& c) {
  Grace grace(table, start);
  Decision decision{Decision::sample_again, 0};
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    const Seen& seen = c.samples[i];
    decision = grace.after_sample({seen.kind, seen.address, seen.processor_time, start + seen.at});
    if (i + 1 < c.samples.size() && seen.kind != Sample::elsewhere) {
      EXPECT_EQ(decision.what, Decision::sample_again) << c.what << ", sample " << i;
      EXPECT_EQ(decision.pause, table.asleep_pause) << c.what << ", sample " << i;
    }
  }
  return decision.what;
}

constexpr std::uintptr_t p = 0x7f0000003000;
constexpr std::uintptr_t q = 0x7f0000004000;
constexpr Sample::Kind asleep = Sample::asleep;
constexpr Sample::Kind briefly = Sample::asleep_briefly;
constexpr Sample::Kind elsewhere = Sample::elsewhere;

#if !defined(_WIN32)

// Samples 30 microseconds apart, as the stopper takes them of a thread asleep
// inside the runtime; the processor time grows by `used_per_sample` between
// two (-1: unknown).
std::vector<Seen> every_30_us(int samples, Sample::Kind kind, std::uintptr_t address,
                              long long used_per_sample) {
  std::vector<Seen> seen;
  for (int i = 0; i < samples; ++i) {
    seen.push_back({kind, address, used_per_sample < 0 ? -1 : 5 * ms + i * used_per_sample, i * 30 * us});
  }
  return seen;
}
std::vector<Seen> then_samples(std::vector<Seen> first, const std::vector<Seen>& next) {
  first.insert(first.end(), next.begin(), next.end());
  return first;
}

TEST(StopPolicyTest, AThreadAsleepAtOneAddressWithItsProcessorTimeStillIsEndedAtTheSecondSample) {
  ASSERT_EQ(linux_grace.asleep_pause, 30 * us);  // the pause these samples are apart
  const SampleCase cases[] = {
      {"one sample", every_30_us(1, asleep, p, 0), Decision::sample_again},
      {"2 samples 30 us apart", every_30_us(2, asleep, p, 0), Decision::end_grace},
      // Two samples closer than the least time asleep (the pause cut short):
      // one more.
      {"2 samples 10 us apart", {{asleep, p, 7, 0}, {asleep, p, 7, 10 * us}}, Decision::sample_again},
      {"3 samples over 20 us", {{asleep, p, 7, 0}, {asleep, p, 7, 10 * us}, {asleep, p, 7, 20 * us}},
       Decision::end_grace},
      {"2 samples 15 ms apart", {{asleep, p, 7, 0}, {asleep, p, 7, 15 * ms}}, Decision::end_grace},
      // Its processor time unknown (the thread is on its way out): as if still.
      {"2 samples, processor time unknown", every_30_us(2, asleep, p, -1), Decision::end_grace},
      // A thread that waits at one address again and again (a lock of the
      // runtime that others take in turn) runs in between: not asleep.
      {"100 samples at one address, running in between", every_30_us(100, asleep, p, 3 * us),
       Decision::sample_again},
      {"asleep at two addresses in turn",
       {{asleep, p, 7, 0},
        {asleep, q, 7, 1 * ms},
        {asleep, p, 7, 2 * ms},
        {asleep, q, 7, 3 * ms},
        {asleep, p, 7, 4 * ms},
        {asleep, q, 7, 5 * ms}},
       Decision::sample_again},
      // In a call that returns by itself (memory mapped, a page read in).
      {"100 samples in a short call", every_30_us(100, briefly, p, 0), Decision::sample_again},
      {"outside the runtime", {{elsewhere, 0, -1, 0}}, Decision::act},
      {"asleep, then outside", then_samples(every_30_us(1, asleep, p, 0), {{elsewhere, 0, -1, 30 * us}}),
       Decision::act},
      // Found outside in between: the count of samples starts again.
      {"asleep, outside, asleep again",
       then_samples(then_samples(every_30_us(1, asleep, p, 0), {{elsewhere, 0, -1, 30 * us}}),
                    {{asleep, p, 5 * ms, 60 * us}}),
       Decision::sample_again},
      {"asleep, outside, asleep twice again",
       then_samples(then_samples(every_30_us(1, asleep, p, 0), {{elsewhere, 0, -1, 30 * us}}),
                    {{asleep, p, 5 * ms, 60 * us}, {asleep, p, 5 * ms, 90 * us}}),
       Decision::end_grace},
  };
  for (const SampleCase& c : cases) EXPECT_EQ(decision_after(linux_grace, c), c.last) << c.what;
}

TEST(StopPolicyTest, OneSignalIsOutstandingAtATimeAndIsAskedAfterOnlyAfter20Milliseconds) {
  Outstanding signal(linux_grace);
  EXPECT_FALSE(signal.waiting());
  signal.sent();
  // Unanswered: the stopper waits, and sends nothing more, until it asks why.
  for (long long after = 0; after < 20 * ms; after += ms) {
    EXPECT_FALSE(signal.ask_why(start + after)) << after;
    EXPECT_TRUE(signal.waiting()) << after;
  }
  EXPECT_TRUE(signal.ask_why(start + 20 * ms));
  // Asking why sends nothing by itself either.
  EXPECT_TRUE(signal.waiting());
  EXPECT_TRUE(signal.ask_why(start + 21 * ms));
  signal.over();
  EXPECT_FALSE(signal.waiting());
  // The next one's silence is counted from its own first wait.
  signal.sent();
  EXPECT_FALSE(signal.ask_why(start + 30 * ms));
  EXPECT_FALSE(signal.ask_why(start + 49 * ms));
  EXPECT_TRUE(signal.ask_why(start + 50 * ms));
}

struct SentCase {
  long result;
  int error;
  Sent sent;
};

TEST(StopPolicyTest, ATgkillThatFindsTheQueueFullIsTriedAgainAndOneThatFindsNoThreadIsNoFailure) {
  const SentCase cases[] = {
      {0, 0, Sent::sent},         {0, EAGAIN, Sent::sent},
      {-1, ESRCH, Sent::gone},    {-1, EAGAIN, Sent::again_later},
      {-1, EINVAL, Sent::failed}, {-1, EPERM, Sent::failed},
  };
  for (const SentCase& c : cases) {
    EXPECT_EQ(rysystem::linux_backend::sent_as(c.result, c.error), c.sent)
        << c.result << " errno " << c.error;
  }
}

struct UnansweredCase {
  const char* what;
  bool handler_taken;
  SignalState state;
  bool send_again;
  bool blocked;
  bool momentary;
};

TEST(StopPolicyTest, ASignalLeftUnansweredIsSentAgainOnlyWhenItIsGone) {
  const UnansweredCase cases[] = {
      // Blocked, and a copy waits for the target: it comes once the target
      // unblocks the signal. Sending again would only queue more copies.
      {"blocked, waiting", false, {true, true, true}, false, true, false},
      // The same in a moment of the C library's own with every signal
      // blocked (a thread's creation): not the body's doing, not told yet.
      {"blocked by the C library, waiting", false, {true, true, true, true}, false, true, true},
      // Neither blocked nor waiting: taken by sigwait() or a handler of the
      // body's; gone.
      {"gone", false, {true, false, false}, true, false, false},
      // Waiting but not blocked: the target has not run yet.
      {"waiting", false, {true, false, true}, false, false, false},
      // Blocked and not waiting: taken by the target's own sigwait() or
      // signalfd. This one is over; the stopper sends no other while the
      // target blocks the signal, and gives up after a while.
      {"blocked, not waiting", false, {true, true, false}, true, true, false},
      {"no /proc", false, {false, false, false}, false, false, false},
      // The program took the signal over: the handler is back, send again.
      {"handler taken", true, {false, false, false}, true, false, false},
  };
  for (const UnansweredCase& c : cases) {
    const Unanswered why = rysystem::linux_backend::why_unanswered(c.handler_taken, c.state);
    EXPECT_EQ(why.send_again, c.send_again) << c.what;
    EXPECT_EQ(why.blocked, c.blocked) << c.what;
    EXPECT_EQ(why.handler_taken, c.handler_taken) << c.what;
    EXPECT_EQ(why.momentary, c.momentary) << c.what;
  }
}

#else  // _WIN32

// The Windows stopper ends the grace after 10 ms, once the thread has been
// found at 200 places, or at one place for 200 looks; it needs no system to
// confirm that a thread waits (it is suspended when it is looked at).
TEST(StopPolicyTest, TheWindowsGraceEndsAfterTenMillisecondsBy200PlacesOr200LooksAtOne) {
  const EndCase cases[] = {
      {"at one address 201 times, after the least grace", at_one_address(201), 10 * ms, GraceEnd::now},
      {"at one address 201 times, within the least grace", at_one_address(201), 9 * ms, GraceEnd::not_yet},
      {"at one address 200 times", at_one_address(200), 3000 * ms, GraceEnd::not_yet},
      // No longer grace for a thread that moves.
      {"at 200 addresses, after the least grace", at_new_addresses(200), 10 * ms, GraceEnd::now},
      {"at 200 addresses, within the least grace", at_new_addresses(200), 9 * ms, GraceEnd::not_yet},
      {"at 199 addresses, long after", at_new_addresses(199), 60000 * ms, GraceEnd::not_yet},
      {"at 5 addresses, then at one 201 times", then(at_new_addresses(5), at_one_address(201)), 10 * ms,
       GraceEnd::now},
      {"at 5 addresses, then at one 200 times", then(at_new_addresses(5), at_one_address(200)), 10 * ms,
       GraceEnd::not_yet},
      {"found nowhere yet", {}, 60000 * ms, GraceEnd::not_yet},
  };
  for (const EndCase& c : cases) EXPECT_EQ(end_after(win32_grace, c), c.end) << c.what;
}

TEST(StopPolicyTest, TheWindowsPauseDoublesFrom20MicrosecondsToAMillisecond) {
  const std::uintptr_t a = 0x7f0000001000;
  const std::uintptr_t b = 0x7f0000002000;
  expect_pauses(win32_grace, {{a, 20 * us},  {a, 40 * us},   {a, 80 * us},   {a, 160 * us}, {a, 320 * us},
                         {a, 640 * us}, {a, 1000 * us}, {a, 1000 * us}, {b, 20 * us},  {b, 40 * us}});
}

// The Windows stopper's samples are its looks, a millisecond apart at a
// thread in a system call; it knows no processor time (-1). A thread found
// in one system call at four looks over four milliseconds is asleep there:
// on a loaded machine a thread in a short call that only waits for a
// processor is found at two looks a millisecond apart.
TEST(StopPolicyTest, AThreadInOneSystemCallAtFourLooksOverFourMillisecondsIsAsleep) {
  ASSERT_EQ(win32_grace.asleep_pause, 1 * ms);  // the pause these looks are apart
  const SampleCase cases[] = {
      {"one look", {{asleep, p, -1, 0}}, Decision::sample_again},
      {"2 looks 1 ms apart", {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}}, Decision::sample_again},
      {"3 looks over 2 ms", {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms}},
       Decision::sample_again},
      {"4 looks over 4 ms",
       {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms}, {asleep, p, -1, 4 * ms}},
       Decision::end_grace},
      // Four looks closer together than four milliseconds (the thread ended
      // the pauses): one more.
      {"4 looks over 3 ms",
       {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms}, {asleep, p, -1, 3 * ms}},
       Decision::sample_again},
      {"5 looks over 4 ms",
       {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms}, {asleep, p, -1, 3 * ms},
        {asleep, p, -1, 4 * ms}},
       Decision::end_grace},
      {"in two system calls in turn",
       {{asleep, p, -1, 0}, {asleep, q, -1, 1 * ms}, {asleep, p, -1, 2 * ms}, {asleep, q, -1, 3 * ms},
        {asleep, p, -1, 4 * ms}, {asleep, q, -1, 5 * ms}},
       Decision::sample_again},
      {"outside a system call", {{elsewhere, p, -1, 0}}, Decision::act},
      // Found outside in between (the cancel of its read made it leave the
      // call, say): the count starts again.
      {"asleep 3 times, outside, asleep 3 times again",
       {{asleep, p, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms}, {elsewhere, 0, -1, 0},
        {asleep, p, -1, 3 * ms}, {asleep, p, -1, 4 * ms}, {asleep, p, -1, 5 * ms}},
       Decision::sample_again},
      {"asleep, outside, asleep 4 times over 4 ms",
       {{asleep, p, -1, 0}, {elsewhere, 0, -1, 0}, {asleep, p, -1, 1 * ms}, {asleep, p, -1, 2 * ms},
        {asleep, p, -1, 3 * ms}, {asleep, p, -1, 5 * ms}},
       Decision::end_grace},
  };
  for (const SampleCase& c : cases) EXPECT_EQ(decision_after(win32_grace, c), c.last) << c.what;
}

#endif  // _WIN32

}  // namespace
