/*
 * Collects failed checks in one process-wide list guarded by one mutex. The handler is a plain
 * function without an object to write to, so every RecordingHook shares that list.
 */
#include "recording_hook.h"

#include <fstream>
#include <mutex>

#include "vmbassertion.h"

namespace vexaryco_test {
namespace {

std::mutex& reports_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Report>& recorded() {
  static std::vector<Report> reports;
  return reports;
}

void record(const char* file, int line) {
  std::lock_guard<std::mutex> lock(reports_mutex());
  recorded().push_back(Report{file, line});
}

}  // namespace

std::string Report::file_name() const {
  const std::size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string Report::source_line() const {
  std::ifstream in(file);
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? text : std::string();
}

RecordingHook::RecordingHook() {
  clear();
  vmb_assertion_handler = &record;
}

RecordingHook::~RecordingHook() { vmb_assertion_handler = nullptr; }

std::vector<Report> RecordingHook::reports() const {
  std::lock_guard<std::mutex> lock(reports_mutex());
  return recorded();
}

// Locks through reports(); holding the non-recursive mutex here too would deadlock.
std::size_t RecordingHook::count() const { return reports().size(); }

void RecordingHook::clear() {
  std::lock_guard<std::mutex> lock(reports_mutex());
  recorded().clear();
}

}  // namespace vexaryco_test
