// A recording assertion hook for tests: while a RecordingHook lives, every
// failed check reported through vmb_assertion_handler is recorded (from any
// thread) instead of being silent.
#ifndef VEXARYCO_TEST_RECORDING_HOOK_H
#define VEXARYCO_TEST_RECORDING_HOOK_H

#include <string>
#include <vector>

namespace vexaryco_test {

struct Report {
  std::string file;
  int line = 0;

  // The file's name without its directory, e.g. "rycomutex.cpp".
  std::string file_name() const;
  // The text of the reported line, read from the reported file; empty when
  // the file cannot be read.
  std::string source_line() const;
};

class RecordingHook {
 public:
  RecordingHook();   // installs the hook and clears earlier reports
  ~RecordingHook();  // removes it
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;

  std::vector<Report> reports() const;
  std::size_t count() const;
  void clear();
};

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_RECORDING_HOOK_H
