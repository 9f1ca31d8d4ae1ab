// One look at a thread that a stop is for: the target suspended, read, and
// let go of. Internal to the backend.
#ifndef RYSYSTEM_WIN32_SUSPENSION_LOOK_H
#define RYSYSTEM_WIN32_SUSPENSION_LOOK_H

#include <cstdint>

#include "win32/runtime_code.h"
#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

// What one look saw, and what the stopper does next.
enum class Look { wait_for_end, look_again, busy, refused, terminated, failed };

struct Seen {
  std::uintptr_t place = 0;
  bool in_system_call = false;
  bool way_out_redirected = false;
  // Set by the stopper: a thread found at this place again is asleep there,
  // and is ended.
  std::uintptr_t asleep_at = 0;
  // The look ended the thread inside the condition variable's code linked
  // into the program (ProgramRuntime::in_cond_wait).
  bool ended_in_cond_wait = false;
};

// One look: the target suspended, read, and let go of. A stopper that is
// itself a layer thread says so in its record first, and does not suspend
// a target that says the same: of threads that look at each other, in a
// ring of any length, one at least sees the next one's mark and backs off
// (busy), so no two ever hold each other suspended. A thread that is looking
// is never suspended by another stopper, so none is left suspended by a
// stopper that is itself held suspended.
Look look_at(SystemThread* thread, SystemThread* self, const RuntimeCode& runtime, bool grace_left,
             Seen& seen);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_SUSPENSION_LOOK_H
