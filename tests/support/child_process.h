// Running one case of a test program in a child process of its own, so that
// a case that crashes, aborts or hangs the process fails by name instead of
// taking the whole program down.
//
// The parent calls run_in_child("Suite.DISABLED_Name", "case"): the program
// runs again with only that (disabled) test selected and the environment
// variable VEXARYCO_CHILD_CASE set to the case's name. The child test reads it
// with child_case() and ends the process itself with end_child().
#ifndef VEXARYCO_TEST_CHILD_PROCESS_H
#define VEXARYCO_TEST_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace vexaryco_test {

struct ChildOutcome {
  bool finished = false;  // false: still running at the bound, and killed
  int exit_code = -1;     // when finished: its exit code, or 128 + a POSIX signal that ended it
};

// Runs the child and waits for it, at most `bound`.
ChildOutcome run_in_child(const std::string& test_name, const std::string& case_name,
                          std::chrono::seconds bound);

#if !defined(_WIN32)
// Runs `arguments` (the program's path first) as a child with the
// environment of this process plus `variables` ("NAME=value", replacing a
// variable of that name), and waits for it, at most `bound`.
ChildOutcome run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& variables,
                         std::chrono::seconds bound);

// Waits for the forked child `child`, at most `bound`; kills it then.
ChildOutcome wait_for_forked_child(pid_t child, std::chrono::seconds bound);
#endif

// The case this process runs as a child; empty in the parent.
std::string child_case();

// Ends the child at once with `exit_code`, after flushing its output: no
// destructor of a static object runs, and no leak check, since a stopped
// thread's memory is lost by design.
[[noreturn]] void end_child(int exit_code);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_CHILD_PROCESS_H
