// The Mandelbrot demo seen from its command line: exit codes, error lines,
// and the picture it writes, decoded with libpng.
#include <png.h>
#include <sched.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  EXPECT_TRUE(files_left().empty());
}

TEST_F(MandelbrotDemo, OutputOntoAFolderExitsWithOneAndLeavesNoPartialFile) {
  fs::create_directory(folder_ / "taken");
  const Outcome outcome = run({"--size", "32x24", "--workers", "2", "--out", "taken"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
  EXPECT_EQ(files_left(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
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

  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&png, (folder_ / "set.png").c_str()), 0) << png.message;
  EXPECT_EQ(png.width, 96u);
  EXPECT_EQ(png.height, 60u);
  png.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(png));
  ASSERT_NE(png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr), 0) << png.message;

  std::vector<std::vector<png_byte>> colours;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    std::vector<png_byte> colour(pixels.begin() + static_cast<std::ptrdiff_t>(i),
                                 pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    if (std::find(colours.begin(), colours.end(), colour) == colours.end()) colours.push_back(colour);
    if (colours.size() >= 10) break;
  }
  EXPECT_GE(colours.size(), 10u) << "the picture has hardly any colours";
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
