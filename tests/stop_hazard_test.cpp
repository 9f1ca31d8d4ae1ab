// The forced stop in the programs servers are, tried from outside: a table of
// program kinds (the C library's allocator, jemalloc or tcmalloc preloaded, a
// static link, stripped or not; /proc readable, unreadable for a process that is not
// dumpable, or hidden in a mount namespace) by bodies (a server reading
// requests, an allocating loop, fork and posix_spawn loops, the program's own
// sigwait or signalfd thread, a callback of dl_iterate_phdr, a library's
// constructor, sleeps and a condition variable's wait, a full signal queue,
// a refused probe thread). Each case runs the program stop_hazard/child.cpp
// in a process of its own; the program stops its body many times and after
// each stop checks that it still allocates, forks, spawns, loads a library
// and stops another thread, every step bounded by a watchdog of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

#if defined(__SANITIZE_ADDRESS__)
#define STOP_HAZARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STOP_HAZARD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STOP_HAZARD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STOP_HAZARD_TSAN 1
#endif
#endif

namespace {

enum class Allocator { glibc, jemalloc, tcmalloc, static_link, stripped_static_link };

struct HazardCase {
  const char* name;
  Allocator allocator;
  const char* confinement;  // none, not-dumpable, no-proc
  const char* body;         // a body of stop_hazard/child.cpp
  // Why the case fails today, for a case left disabled; null for one that holds.
  const char* fault;
};

// A case the layer does not hold yet says its fault, and runs only when
// disabled tests are asked for (DISABLED_Faults below).
const std::vector<HazardCase>& hazard_cases() {
  static const std::vector<HazardCase> cases = {
      {"GlibcServer", Allocator::glibc, "none", "server", nullptr},
      {"GlibcAllocating", Allocator::glibc, "none", "allocating", nullptr},
      {"GlibcForkLoop", Allocator::glibc, "none", "fork-loop", nullptr},
      {"GlibcSpawnLoop", Allocator::glibc, "none", "spawn-loop", nullptr},
      {"GlibcSigwaitThread", Allocator::glibc, "none", "sigwait-thread", nullptr},
      {"GlibcSignalfdThread", Allocator::glibc, "none", "signalfd-thread", nullptr},
      {"GlibcDlIteratePhdrCallback", Allocator::glibc, "none", "dl-iterate-phdr-callback", nullptr},
      {"GlibcLibraryConstructor", Allocator::glibc, "none", "library-constructor", nullptr},
      {"GlibcNanosleep", Allocator::glibc, "none", "nanosleep", nullptr},
      {"GlibcPoll", Allocator::glibc, "none", "poll", nullptr},
      {"GlibcConditionVariable", Allocator::glibc, "none", "condition-variable", nullptr},
      {"GlibcFullSignalQueue", Allocator::glibc, "none", "full-signal-queue", nullptr},
      {"GlibcRefusedProbe", Allocator::glibc, "none", "refused-probe", nullptr},
      {"JemallocServer", Allocator::jemalloc, "none", "server", nullptr},
      {"JemallocAllocating", Allocator::jemalloc, "none", "allocating", nullptr},
      {"TcmallocServer", Allocator::tcmalloc, "none", "server", nullptr},
      {"TcmallocAllocating", Allocator::tcmalloc, "none", "allocating", nullptr},
      {"GlibcRuntimeFoundByAddress", Allocator::glibc, "none", "runtime-in-program", nullptr},
      {"StaticRuntimeFoundByAddress", Allocator::static_link, "none", "runtime-in-program", nullptr},
      {"StaticServer", Allocator::static_link, "none", "server", nullptr},
      {"StaticAllocating", Allocator::static_link, "none", "allocating", nullptr},
      {"StaticForkLoop", Allocator::static_link, "none", "fork-loop", nullptr},
      {"StrippedStaticRuntimeFoundByAddress", Allocator::stripped_static_link, "none", "runtime-in-program", nullptr},
      {"StrippedStaticServer", Allocator::stripped_static_link, "none", "server", nullptr},
      {"StrippedStaticAllocating", Allocator::stripped_static_link, "none", "allocating", nullptr},
      {"StaticDlIteratePhdrCallback", Allocator::static_link, "none", "dl-iterate-phdr-callback", nullptr},
      {"StrippedStaticDlIteratePhdrCallback", Allocator::stripped_static_link, "none", "dl-iterate-phdr-callback", nullptr},
      {"NotDumpableNanosleep", Allocator::glibc, "not-dumpable", "nanosleep", nullptr},
      {"NotDumpablePoll", Allocator::glibc, "not-dumpable", "poll", nullptr},
      {"NotDumpableConditionVariable", Allocator::glibc, "not-dumpable", "condition-variable", nullptr},
      {"NotDumpableServer", Allocator::glibc, "not-dumpable", "server", nullptr},
      {"NotDumpableAllocating", Allocator::glibc, "not-dumpable", "allocating", nullptr},
      {"NoProcNanosleep", Allocator::glibc, "no-proc", "nanosleep", nullptr},
      {"NoProcPoll", Allocator::glibc, "no-proc", "poll", nullptr},
      {"NoProcConditionVariable", Allocator::glibc, "no-proc", "condition-variable", nullptr},
      {"NoProcServer", Allocator::glibc, "no-proc", "server", nullptr},
  };
  return cases;
}

const char* allocator_argument(Allocator allocator) {
  switch (allocator) {
    case Allocator::glibc: return "glibc";
    case Allocator::jemalloc: return "jemalloc";
    case Allocator::tcmalloc: return "tcmalloc";
    case Allocator::static_link:
    case Allocator::stripped_static_link: return "static";
  }
  return "?";
}

class StopHazardTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StopHazardTest, TheProgramStaysWholeAfterEachStop) {
#if defined(STOP_HAZARD_TSAN)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its runtime";
#endif
  const HazardCase& hazard = hazard_cases()[GetParam()];
#if defined(STOP_HAZARD_ASAN)
  if (std::string(hazard.body) == "dl-iterate-phdr-callback" || std::string(hazard.body) == "library-constructor") {
    GTEST_SKIP() << "under AddressSanitizer the stop does not look for the loader's frames";
  }
#endif
  std::string program = STOP_HAZARD_CHILD;
  std::vector<std::string> variables;
  switch (hazard.allocator) {
    case Allocator::glibc:
      break;
    case Allocator::jemalloc:
    case Allocator::tcmalloc: {
#if defined(STOP_HAZARD_ASAN)
      GTEST_SKIP() << "AddressSanitizer's runtime must come first: no allocator can be preloaded";
#endif
      const std::string library =
          hazard.allocator == Allocator::jemalloc ? STOP_HAZARD_JEMALLOC : STOP_HAZARD_TCMALLOC;
      if (library.empty() || access(library.c_str(), R_OK) != 0) {
        GTEST_SKIP() << allocator_argument(hazard.allocator)
                     << " is not installed (Debian: libjemalloc2, libgoogle-perftools4; scripts/install-deps.sh)";
      }
      variables.push_back("LD_PRELOAD=" + library);
      break;
    }
    case Allocator::static_link:
      program = STOP_HAZARD_CHILD_STATIC;
      if (program.empty()) GTEST_SKIP() << "no static build of the program with the sanitizers";
      break;
    case Allocator::stripped_static_link:
      program = STOP_HAZARD_CHILD_STRIPPED;
      if (program.empty()) GTEST_SKIP() << "no static build of the program with the sanitizers";
      break;
  }
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_program(
      {program, allocator_argument(hazard.allocator), hazard.confinement, hazard.body}, variables,
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished) << hazard.name << ": the program hung past its own watchdog";
  if (outcome.exit_code == 77) GTEST_SKIP() << hazard.name << ": the confinement is not allowed here (see the output)";
  EXPECT_NE(outcome.exit_code, 3) << hazard.name << ": a step hung (the program's output names it)";
  EXPECT_EQ(outcome.exit_code, 0) << hazard.name << ": the program failed (see its output)";
}

// The indices of the cases that hold (faulty = false), or of those that do not.
std::vector<std::size_t> case_indices(bool faulty) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < hazard_cases().size(); ++i) {
    if ((hazard_cases()[i].fault != nullptr) == faulty) indices.push_back(i);
  }
  return indices;
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& param_info) {
  return hazard_cases()[param_info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopHazardTest, ::testing::ValuesIn(case_indices(false)), &case_name);
// Run them with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_Faults, StopHazardTest, ::testing::ValuesIn(case_indices(true)), &case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopHazardTest);

}  // namespace
