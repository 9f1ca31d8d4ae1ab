// Where the demo writes its picture: a temporary file of its own beside the
// target, renamed onto the target once complete.
//
// The temporary file is made before any rendering, which proves early that
// the target's folder takes new files; its name is unique and the file is
// created exclusively, so it is never a file of the user's. SIGINT and SIGTERM
// remove it, at any moment from its making to its renaming and however many
// of them come on whichever threads, and then end the program as the signal
// would have (the default action, re-raised), so the caller sees the usual
// status. A signal that is ignored when the program starts stays ignored.
// For the tests, VEXARYCO_DEMO_SIGNAL_ON_FILE_MADE=INT (or TERM) raises that
// signal right after the file is made.
//
// One OutputFile at a time, made and committed while the program has no
// other thread (the signals are held back on the calling thread only while
// the file is made, renamed or removed).
#ifndef MANDELBROT_OUTPUT_FILE_H
#define MANDELBROT_OUTPUT_FILE_H

#include <cstdio>
#include <string>

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file if it was not committed.
  ~OutputFile();

  // Checks that `target` can be written, not being a folder, and makes the
  // temporary file beside it. On failure returns false with a one-line
  // reason in `error`, and leaves no file.
  bool open(const std::string& target, std::string& error);

  // The temporary file, open for writing; null before open().
  std::FILE* stream() const { return stream_; }

  // Closes the temporary file and renames it onto the target. On failure
  // returns false with a one-line reason in `error`, and removes it.
  bool commit(std::string& error);

 private:
  void discard();

  std::string target_;
  std::FILE* stream_ = nullptr;
};

#endif  // MANDELBROT_OUTPUT_FILE_H
