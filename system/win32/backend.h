// What the Windows backend's two files share: the tagged objects behind
// handles, the calling thread's layer record, and the stop points of the
// waits. Internal to the backend.
#ifndef RYSYSTEM_WIN32_BACKEND_H
#define RYSYSTEM_WIN32_BACKEND_H

#include <cstdint>

#include "rysystem.h"
#include "rysystem_object.h"

namespace rysystem {
namespace win32_backend {

using rysystem::Kind;
using rysystem::Object;

struct SystemThread;

// The layer record of the calling thread; null on threads the layer did not
// create, and on a layer thread once its routine has returned.
SystemThread* calling_thread();

// Marks the calling thread's wait as a stop point while it holds no stop
// hold: a stopper may terminate it there at once. The waiter holds nothing
// there; what a stop there leaves to tidy (a handle to close) is in the
// thread's record, and the stopper tidies it.
class StopPoint {
 public:
  StopPoint();
  ~StopPoint();
  StopPoint(const StopPoint&) = delete;
  StopPoint& operator=(const StopPoint&) = delete;

 private:
  SystemThread* const thread_;
  bool active_;
};

// close_handle for a mutex; false for any other handle.
bool close_mutex(Handle handle);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_BACKEND_H
