// The way out of the runtime: a thread found inside the system's or the C
// runtime's code has the return address by which it goes back to its own
// code replaced, so that it ends as it comes back. Internal to the backend.
#ifndef RYSYSTEM_WIN32_WAY_OUT_H
#define RYSYSTEM_WIN32_WAY_OUT_H

#include <windows.h>

#include "win32/runtime_code.h"
#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

// Replaces the return address by which the suspended thread goes back to its
// own code by the way out (see way_out.cpp). True when one is (or was
// already) the way out.
bool redirect_way_out(SystemThread* thread, const CONTEXT& context, const RuntimeCode& runtime);

// Whether a frame of the suspended thread, by the same walk, is in the code
// of the condition variable linked into the program.
bool inside_cond_wait(const CONTEXT& context, const RuntimeCode& runtime);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_WAY_OUT_H
