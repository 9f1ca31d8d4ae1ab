#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vexaryco_test {
namespace {

constexpr const char* kCaseVariable = "VEXARYCO_CHILD_CASE";

}  // namespace

std::string child_case() {
  const char* const value = std::getenv(kCaseVariable);
  // An unset variable gives null, from which a std::string must not be built.
  return value != nullptr ? value : "";
}

void end_child(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
#endif
  std::_Exit(exit_code);
}

#if defined(_WIN32)
ChildOutcome run_in_child(const std::string& test_name, const std::string& case_name,
                          std::chrono::seconds bound) {
  ChildOutcome outcome;
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return outcome;
  std::string command = std::string("\"") + program + "\" --gtest_filter=" + test_name +
                        " --gtest_also_run_disabled_tests";
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  // The child inherits the environment, with the case set for it alone.
  if (!SetEnvironmentVariableA(kCaseVariable, case_name.c_str())) return outcome;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableA(kCaseVariable, nullptr);
  if (!started) return outcome;
  const DWORD milliseconds = static_cast<DWORD>(bound.count() * 1000);
  if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) {
      outcome.finished = true;
      outcome.exit_code = static_cast<int>(code);
    }
  } else {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return outcome;
}
#else
namespace {

// Waits for `child`, at most until `deadline`; kills it then.
ChildOutcome wait_for_child(pid_t child, std::chrono::steady_clock::time_point deadline) {
  ChildOutcome outcome;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.finished = true;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace

ChildOutcome wait_for_forked_child(pid_t child, std::chrono::seconds bound) {
  return wait_for_child(child, std::chrono::steady_clock::now() + bound);
}

ChildOutcome run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& variables,
                         std::chrono::seconds bound) {
  if (arguments.empty()) return ChildOutcome{};
  std::vector<std::string> words(arguments);
  std::vector<char*> argument_list;
  for (std::string& word : words) argument_list.push_back(&word[0]);
  argument_list.push_back(nullptr);
  std::vector<std::string> environment_text;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string inherited(*variable);
    bool replaced = false;
    for (const std::string& given : variables) {
      const std::size_t equals = given.find('=');
      replaced = replaced || inherited.compare(0, equals + 1, given, 0, equals + 1) == 0;
    }
    if (!replaced) environment_text.push_back(inherited);
  }
  environment_text.insert(environment_text.end(), variables.begin(), variables.end());
  std::vector<char*> environment;
  for (std::string& variable : environment_text) environment.push_back(&variable[0]);
  environment.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argument_list[0], nullptr, nullptr, argument_list.data(), environment.data()) != 0) {
    return ChildOutcome{};
  }
  return wait_for_child(child, std::chrono::steady_clock::now() + bound);
}

ChildOutcome run_in_child(const std::string& test_name, const std::string& case_name,
                          std::chrono::seconds bound) {
  return run_program({"/proc/self/exe", "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"},
                     {std::string(kCaseVariable) + "=" + case_name}, bound);
}
#endif

}  // namespace vexaryco_test
