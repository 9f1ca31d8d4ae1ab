// The Mandelbrot demo seen from its command line: exit codes, error lines,
// the picture it writes, decoded with libpng, and what SIGINT and SIGTERM
// leave behind.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "usable_cpus.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string quoted(const std::string& argument) {
  std::string result = "'";
  for (char c : argument) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether the demo started rendering: the table's heading is printed first.
bool rendered(const std::string& out) { return out.find("workers  progress") != std::string::npos; }

// Whether `path` holds a complete PNG of width x height.
bool decodes_as_png(const fs::path& path, png_uint_32 width, png_uint_32 height,
                    std::vector<png_byte>* pixels = nullptr) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  const bool size_right = png.width == width && png.height == height;
  png.format = PNG_FORMAT_RGB;
  std::vector<png_byte> buffer(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, buffer.data(), 0, nullptr) == 0) return false;
  if (pixels != nullptr) *pixels = std::move(buffer);
  return size_right;
}

class MandelbrotDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = fs::path(VEXARYCO_TEST_WORK_DIR) / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  // Runs the demo with `arguments`, in the test's own folder.
  Outcome run(const std::vector<std::string>& arguments) {
    std::string command = "cd " + quoted(folder_.string()) + " && " + quoted(VEXARYCO_DEMO);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    command += " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    Outcome outcome;
    if (status != -1 && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    outcome.out = read_text(folder_ / "out.txt");
    outcome.err = read_text(folder_ / "err.txt");
    return outcome;
  }

  // The files the demo left in its folder, besides its captured output.
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name != "out.txt" && name != "err.txt") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

struct BadArguments {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const BadArguments& arguments, std::ostream* out) { *out << arguments.name; }

class MandelbrotDemoBadArguments : public MandelbrotDemo,
                                   public ::testing::WithParamInterface<BadArguments> {};

TEST_P(MandelbrotDemoBadArguments, ExitsWithTwoAndOneLineOnStderrAndWritesNothing) {
  const Outcome outcome = run(GetParam().arguments);
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
  EXPECT_EQ(outcome.err.rfind("vexaryco_mandelbrot: ", 0), 0u) << outcome.err;
  EXPECT_TRUE(outcome.out.empty()) << outcome.out;
  EXPECT_TRUE(files_left().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MandelbrotDemoBadArguments,
    ::testing::Values(BadArguments{"UnknownArgument", {"--frobnicate"}},
                      BadArguments{"StrayWord", {"picture.png"}},
                      BadArguments{"WorkersWithoutValue", {"--workers"}},
                      BadArguments{"WorkersZero", {"--workers", "0"}},
                      BadArguments{"WorkersNegative", {"--workers", "-3"}},
                      BadArguments{"WorkersNotANumber", {"--workers", "many"}},
                      BadArguments{"WorkersTrailingText", {"--workers", "4x"}},
                      BadArguments{"WorkersHuge", {"--workers", "99999999999999999999"}},
                      BadArguments{"SizeWithoutHeight", {"--size", "640"}},
                      BadArguments{"SizeTooSmall", {"--size", "4x4"}},
                      BadArguments{"SizeTooLarge", {"--size", "100000x10"}},
                      BadArguments{"SizeWithJunk", {"--size", "64x48y"}},
                      BadArguments{"OutWithoutValue", {"--size", "64x48", "--out"}},
                      BadArguments{"OutEmpty", {"--out", ""}}),
    [](const ::testing::TestParamInfo<BadArguments>& param) { return std::string(param.param.name); });

TEST_F(MandelbrotDemo, HelpGoesToStdoutAndExitsWithZero) {
  const Outcome outcome = run({"--help"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out.rfind("Usage: vexaryco_mandelbrot", 0), 0u) << outcome.out;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
}

TEST_F(MandelbrotDemo, OutputInMissingFolderExitsWithOneAndLeavesNoFile) {
  const Outcome outcome = run({"--size", "32x24", "--workers", "2", "--out", "missing/picture.png"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
  EXPECT_NE(outcome.err.find("missing/picture.png"), std::string::npos) << outcome.err;
  EXPECT_FALSE(rendered(outcome.out)) << "reported only after rendering:\n" << outcome.out;
  EXPECT_TRUE(files_left().empty());
}

TEST_F(MandelbrotDemo, OutputOntoAFolderExitsWithOneAndLeavesNoPartialFile) {
  fs::create_directory(folder_ / "taken");
  const Outcome outcome = run({"--size", "32x24", "--workers", "2", "--out", "taken"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
  EXPECT_FALSE(rendered(outcome.out)) << "reported only after rendering:\n" << outcome.out;
  EXPECT_EQ(files_left(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
}

TEST_F(MandelbrotDemo, OutputInAFolderWithoutWritePermissionFailsBeforeRendering) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  fs::create_directory(folder_ / "locked");
  fs::permissions(folder_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const Outcome outcome = run({"--size", "32x24", "--workers", "2", "--out", "locked/picture.png"});
  fs::permissions(folder_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
  EXPECT_FALSE(rendered(outcome.out)) << outcome.out;
  EXPECT_TRUE(fs::is_empty(folder_ / "locked"));
}

// The demo's temporary file is its own: a user's file named like a
// temporary one, and the file it replaces, are not touched until the rename.
TEST_F(MandelbrotDemo, LeavesTheUsersOwnFilesBesideTheTargetAlone) {
  for (const char* name : {"set.png.partial", ".set.png.partial", ".set.png.XXXXXX"}) {
    std::ofstream(folder_ / name) << "mine";
  }
  std::ofstream(folder_ / "set.png") << "the old picture";
  const Outcome outcome = run({"--size", "40x30", "--workers", "2", "--out", "set.png"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(files_left(),
            (std::vector<std::string>{".set.png.XXXXXX", ".set.png.partial", "set.png", "set.png.partial"}));
  for (const char* name : {"set.png.partial", ".set.png.partial", ".set.png.XXXXXX"}) {
    EXPECT_EQ(read_text(folder_ / name), "mine") << name;
  }
  EXPECT_TRUE(decodes_as_png(folder_ / "set.png", 40, 30));
}

// A small render: a valid PNG of the asked size that is not one flat colour,
// and a table row for each worker count of the sweep.
TEST_F(MandelbrotDemo, WritesAPictureOfTheAskedSizeAndPrintsTheSweep) {
  const Outcome outcome = run({"--size", "96x60", "--workers", "3", "--out", "set.png"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  EXPECT_EQ(files_left(), std::vector<std::string>{"set.png"});
  for (const char* row : {"\n      1  [", "\n      2  [", "\n      3  ["}) {
    EXPECT_NE(outcome.out.find(row), std::string::npos) << outcome.out;
  }
  EXPECT_EQ(outcome.out.find("\n      4  ["), std::string::npos) << outcome.out;
  // The same picture on a team, twice.
  for (const char* row : {"\n   team  [", "\n  again  ["}) {
    EXPECT_NE(outcome.out.find(row), std::string::npos) << outcome.out;
  }

  std::vector<png_byte> pixels;
  ASSERT_TRUE(decodes_as_png(folder_ / "set.png", 96, 60, &pixels));

  std::vector<std::vector<png_byte>> colours;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    std::vector<png_byte> colour(pixels.begin() + static_cast<std::ptrdiff_t>(i),
                                 pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    if (std::find(colours.begin(), colours.end(), colour) == colours.end()) colours.push_back(colour);
    if (colours.size() >= 10) break;
  }
  EXPECT_GE(colours.size(), 10u) << "the picture has hardly any colours";
}

// The demo started in the background, its stdout read through a pipe.
class RunningDemo {
 public:
  // `environment` adds NAME=value entries to the test's own environment.
  RunningDemo(const fs::path& folder, const std::vector<std::string>& arguments,
              std::vector<std::string> environment = {}) {
    std::vector<std::string> words{VEXARYCO_DEMO};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string where = folder.string();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (chdir(where.c_str()) != 0) _exit(126);
      dup2(pipe_ends[1], STDOUT_FILENO);
      const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
      close(pipe_ends[0]);
      close(pipe_ends[1]);
      // The signals as a shell starts a program in the foreground.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(pipe_ends[1]);
    out_ = pipe_ends[0];
  }
  ~RunningDemo() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RunningDemo(const RunningDemo&) = delete;
  RunningDemo& operator=(const RunningDemo&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }

  // Reads stdout until it holds `text`, for at most a minute; false if the
  // demo ends first or the minute passes.
  bool wait_for_output(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out_text_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{out_, POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      out_text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits until `condition` holds, for at most a minute.
  static bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void send(int signal_number) const { kill(pid_, signal_number); }

  // The demo's wait status, once it has ended (at most two minutes), or -1.
  int end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  const std::string& out() const { return out_text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string out_text_;
};

// When a signal is sent: once the temporary file exists, while the bands
// render, or once the picture is being written.
enum class Moment { kTemporaryFileMade, kRendering, kWritingThePicture };

struct SignalCase {
  const char* name;
  int signal_number;
  Moment moment;
};

void PrintTo(const SignalCase& signal_case, std::ostream* out) { *out << signal_case.name; }

class MandelbrotDemoSignal : public MandelbrotDemo, public ::testing::WithParamInterface<SignalCase> {
 protected:
  bool temporary_file_exists() const {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().rfind(".set.png.", 0) == 0) return true;
    }
    return false;
  }
};

// The demo removes its temporary file and ends as the signal ends a program,
// leaving nothing behind; had the picture been renamed into place already,
// it is whole.
TEST_P(MandelbrotDemoSignal, RemovesItsTemporaryFileAndEndsByTheSignal) {
  const SignalCase signal_case = GetParam();
  RunningDemo demo(folder_, {"--size", "800x600", "--workers", "1", "--out", "set.png"});
  ASSERT_TRUE(demo.started());
  switch (signal_case.moment) {
    case Moment::kTemporaryFileMade:
      ASSERT_TRUE(RunningDemo::wait_until([this] { return temporary_file_exists(); }));
      break;
    case Moment::kRendering:
      ASSERT_TRUE(demo.wait_for_output("      1  [")) << demo.out();
      ASSERT_TRUE(temporary_file_exists());
      break;
    case Moment::kWritingThePicture:
      ASSERT_TRUE(demo.wait_for_output("Band costs")) << demo.out();
      break;
  }
  demo.send(signal_case.signal_number);
  const int status = demo.end();
  ASSERT_NE(status, -1) << "the demo did not end after the signal";
  const std::vector<std::string> left = files_left();
  if (signal_case.moment == Moment::kWritingThePicture && WIFEXITED(status)) {
    // The signal came after the rename: the picture is whole.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(left, std::vector<std::string>{"set.png"});
    EXPECT_TRUE(decodes_as_png(folder_ / "set.png", 800, 600));
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", stderr: " << read_text(folder_ / "err.txt");
  EXPECT_EQ(WTERMSIG(status), signal_case.signal_number);
  if (signal_case.moment == Moment::kWritingThePicture && left == std::vector<std::string>{"set.png"}) {
    EXPECT_TRUE(decodes_as_png(folder_ / "set.png", 800, 600));
  } else {
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MandelbrotDemoSignal,
    ::testing::Values(SignalCase{"InterruptOnceTheFileIsMade", SIGINT, Moment::kTemporaryFileMade},
                      SignalCase{"InterruptWhileRendering", SIGINT, Moment::kRendering},
                      SignalCase{"InterruptWhileWriting", SIGINT, Moment::kWritingThePicture},
                      SignalCase{"TerminateOnceTheFileIsMade", SIGTERM, Moment::kTemporaryFileMade},
                      SignalCase{"TerminateWhileRendering", SIGTERM, Moment::kRendering},
                      SignalCase{"TerminateWhileWriting", SIGTERM, Moment::kWritingThePicture}),
    [](const ::testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

// A signal that comes while the demo makes its temporary file, raised by the
// demo itself right after making it (VEXARYCO_DEMO_SIGNAL_ON_FILE_MADE): the
// file is already marked for the handler when the signal gets through, so
// the demo removes it and ends by the signal before rendering anything.
TEST_F(MandelbrotDemo, ASignalRightAfterTheFileIsMadeRemovesIt) {
  const struct {
    const char* name;
    int signal_number;
  } cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningDemo demo(folder_, {"--size", "300x200", "--workers", "2", "--out", "set.png"},
                     {std::string("VEXARYCO_DEMO_SIGNAL_ON_FILE_MADE=") + c.name});
    ASSERT_TRUE(demo.started());
    const int status = demo.end();
    ASSERT_NE(status, -1) << "the demo did not end after the signal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(files_left(), std::vector<std::string>{});
    EXPECT_FALSE(rendered(demo.out())) << demo.out();
  }
}

// A second signal that comes while the handler of the first runs, on
// another thread, right before the handler removes the file (the demo sends
// it itself, VEXARYCO_DEMO_SIGNAL_AGAIN_BEFORE_REMOVING): the handler is
// still in place for it, so whichever thread gets there first removes the
// file before the program ends.
TEST_F(MandelbrotDemo, ASecondSignalWhileTheHandlerRunsLeavesNoTemporaryFile) {
  const struct {
    const char* name;
    int signal_number;
  } cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningDemo demo(folder_, {"--size", "600x400", "--workers", "8", "--out", "set.png"},
                     {"VEXARYCO_DEMO_SIGNAL_AGAIN_BEFORE_REMOVING=1"});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for_output("      2  [")) << demo.out();
    demo.send(c.signal_number);
    const int status = demo.end();
    ASSERT_NE(status, -1) << "the demo did not end after the signals";
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(files_left(), std::vector<std::string>{});
  }
}

// A signal once the picture is written, right before the rename (raised by
// the demo itself, VEXARYCO_DEMO_SIGNAL_BEFORE_RENAME): the file is still
// marked for the handler, which removes it; nothing is left.
TEST_F(MandelbrotDemo, ASignalRightBeforeTheRenameRemovesTheFile) {
  const struct {
    const char* name;
    int signal_number;
  } cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningDemo demo(folder_, {"--size", "300x200", "--workers", "2", "--out", "set.png"},
                     {std::string("VEXARYCO_DEMO_SIGNAL_BEFORE_RENAME=") + c.name});
    ASSERT_TRUE(demo.started());
    const int status = demo.end();
    ASSERT_NE(status, -1) << "the demo did not end after the signal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(files_left(), std::vector<std::string>{});
  }
}

// Two SIGINTs close together, as `timeout` sends them, while several workers
// render: whichever thread each lands on, the temporary file goes and the
// demo ends by SIGINT. Repeated, since where a signal lands is up to the
// system.
TEST_F(MandelbrotDemo, TwoSignalsCloseTogetherLeaveNoTemporaryFile) {
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(testing::Message() << "attempt " << attempt);
    RunningDemo demo(folder_, {"--size", "600x400", "--workers", "8", "--out", "set.png"});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for_output("      2  [")) << demo.out();
    demo.send(SIGINT);
    demo.send(SIGINT);
    const int status = demo.end();
    ASSERT_NE(status, -1) << "the demo did not end after the signals";
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    ASSERT_EQ(files_left(), std::vector<std::string>{});
  }
}

// Signals at moments spread over a whole short run, from its start on: at
// every one the demo either finished or ended by the signal, and no
// temporary file remains.
TEST_F(MandelbrotDemo, ASignalAtAnyMomentLeavesNoTemporaryFile) {
  int finished = 0;
  int signalled = 0;
  for (int delay_ms : {0, 1, 2, 4, 8, 15, 30, 60, 120, 250}) {
    for (const fs::path& entry : fs::directory_iterator(folder_)) fs::remove(entry);
    RunningDemo demo(folder_, {"--size", "300x200", "--workers", "2", "--out", "set.png"});
    ASSERT_TRUE(demo.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const int signal_number = delay_ms % 2 == 0 ? SIGTERM : SIGINT;
    demo.send(signal_number);
    const int status = demo.end();
    ASSERT_NE(status, -1) << "after " << delay_ms << " ms";
    const std::vector<std::string> left = files_left();
    if (WIFSIGNALED(status)) {
      ++signalled;
      EXPECT_EQ(WTERMSIG(status), signal_number) << "after " << delay_ms << " ms";
      for (const std::string& name : left) EXPECT_EQ(name, "set.png") << "after " << delay_ms << " ms";
    } else {
      ++finished;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "after " << delay_ms << " ms";
      EXPECT_EQ(left, std::vector<std::string>{"set.png"}) << "after " << delay_ms << " ms";
    }
    if (std::find(left.begin(), left.end(), "set.png") != left.end()) {
      EXPECT_TRUE(decodes_as_png(folder_ / "set.png", 300, 200)) << "after " << delay_ms << " ms";
    }
  }
  EXPECT_GT(signalled, 0) << finished << " runs finished before their signal";
}

// Without --workers the sweep ends at the CPUs the process may use, not the
// machine's: the demo is started from a thread whose affinity mask holds 3
// CPUs, which the demo inherits.
TEST_F(MandelbrotDemo, DefaultSweepEndsAtTheCpusTheProcessMayUse) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  if (CPU_COUNT(&mask) < 3) GTEST_SKIP() << "needs 3 CPUs";
  cpu_set_t three;
  CPU_ZERO(&three);
  int taken = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &three);
      ++taken;
    }
  }
  int set_result = -1;
  unsigned expected = 0;
  Outcome outcome;
  std::thread restricted([&] {
    set_result = sched_setaffinity(0, sizeof three, &three);
    expected = vexaryco_internal::usable_cpus();  // 3, or a lower cgroup quota
    outcome = run({"--size", "32x24", "--out", "set.png"});
  });
  restricted.join();
  ASSERT_EQ(set_result, 0);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("This process may use " + std::to_string(expected) + " CPUs."), std::string::npos)
      << outcome.out;
  char last_row[32];
  std::snprintf(last_row, sizeof last_row, "\n%7u  [", expected);
  EXPECT_NE(outcome.out.find(last_row), std::string::npos) << outcome.out;
  std::snprintf(last_row, sizeof last_row, "\n%7u  [", expected + 1);
  EXPECT_EQ(outcome.out.find(last_row), std::string::npos) << outcome.out;
}

}  // namespace
