#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary file's path, for the signal handler: written only while the
// signals are held back, and read by the handler only while `have_temporary`
// is set.
char temporary_path[4096];
volatile sig_atomic_t have_temporary = 0;

const int kSignals[] = {SIGINT, SIGTERM};

// For the tests (VEXARYCO_DEMO_SIGNAL_AGAIN_BEFORE_REMOVING set): the first
// handler to run sends its signal to the process once more right before it
// removes the file, and gives another thread a second to take it. Handlers
// on two threads may read it at once: an atomic, lock-free and so
// async-signal-safe, lets exactly one of them send.
std::atomic<int> signal_again_before_removing{0};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

extern "C" void remove_temporary_and_reraise(int signal_number) {
  if (signal_again_before_removing.exchange(0) != 0) {
    kill(getpid(), signal_number);
    struct timespec second {1, 0};
    nanosleep(&second, nullptr);
  }
  // The handler stays in place until the file is gone: a second signal that
  // comes meanwhile, on another thread, runs it there too instead of ending
  // the program with the file still there (removing it twice is harmless).
  if (have_temporary != 0) unlink(temporary_path);
  // Only then the default action: the signal raised here is held back until
  // the handler returns, and then ends the program with the usual status.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

// For the tests: the signal named by an environment variable ("INT" or
// "TERM"); 0 for none. VEXARYCO_DEMO_SIGNAL_ON_FILE_MADE's is raised right
// after the temporary file is made, while the signals are still held back;
// VEXARYCO_DEMO_SIGNAL_BEFORE_RENAME's once the picture is written, right
// before the signals are held back for the rename.
int test_signal(const char* variable) {
  const char* name = std::getenv(variable);
  if (name == nullptr) return 0;
  if (std::strcmp(name, "INT") == 0) return SIGINT;
  if (std::strcmp(name, "TERM") == 0) return SIGTERM;
  return 0;
}

void install_handlers() {
  signal_again_before_removing.store(std::getenv("VEXARYCO_DEMO_SIGNAL_AGAIN_BEFORE_REMOVING") != nullptr ? 1 : 0);
  for (int signal_number : kSignals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;  // ignored by whoever started us
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

// Holds SIGINT and SIGTERM back on this thread while it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kSignals) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

std::string reason(const std::string& target, const char* what) {
  return "cannot write " + target + ": " + what;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& target, std::string& error) {
  struct stat status {};
  if (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    error = reason(target, "it is a folder");
    return false;
  }
  // A hidden name in the target's folder: .<name>.<six random characters>.
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string pattern = folder + "." + name + ".XXXXXX";
  if (pattern.size() >= sizeof temporary_path) {
    error = reason(target, "the name is too long");
    return false;
  }

  install_handlers();
  const int signal_on_file_made = test_signal("VEXARYCO_DEMO_SIGNAL_ON_FILE_MADE");
  int descriptor = -1;
  {
    // The file is marked for the handler before the signals come through
    // again: one that arrived meanwhile then finds it.
    SignalsHeld held;
    std::memcpy(temporary_path, pattern.c_str(), pattern.size() + 1);
    descriptor = mkstemp(temporary_path);  // O_CREAT | O_EXCL: a file of our own
    if (descriptor >= 0) {
      if (signal_on_file_made != 0) raise(signal_on_file_made);
      have_temporary = 1;
    }
  }
  if (descriptor < 0) {
    error = reason(target, std::strerror(errno));
    return false;
  }
  // mkstemp makes the file private; the picture gets the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  stream_ = fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    error = reason(target, std::strerror(errno));
    close(descriptor);
    discard();
    return false;
  }
  target_ = target;
  return true;
}

bool OutputFile::commit(std::string& error) {
  const bool written = std::ferror(stream_) == 0;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!written || !closed) {
    error = reason(target_, written ? std::strerror(errno) : "write error");
    discard();
    return false;
  }
  const int signal_before_rename = test_signal("VEXARYCO_DEMO_SIGNAL_BEFORE_RENAME");
  if (signal_before_rename != 0) raise(signal_before_rename);
  // The mark is cleared only once the file has its final name, with the
  // signals held back: a signal up to the rename removes the file.
  SignalsHeld held;
  const bool renamed = std::rename(temporary_path, target_.c_str()) == 0;
  if (!renamed) {
    error = reason(target_, std::strerror(errno));
    unlink(temporary_path);
  }
  have_temporary = 0;
  return renamed;
}

void OutputFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  SignalsHeld held;
  if (have_temporary != 0) {
    unlink(temporary_path);
    have_temporary = 0;
  }
}
