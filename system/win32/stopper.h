// The Windows backend's forced stop of a thread, which terminate_thread
// runs. Internal to the backend.
#ifndef RYSYSTEM_WIN32_STOPPER_H
#define RYSYSTEM_WIN32_STOPPER_H

#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

// Drives the stop of `thread` to its end (see stopper.cpp); false when the
// thread may still run (the caller's own stop is pending, say).
bool terminate(SystemThread* thread);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_STOPPER_H
