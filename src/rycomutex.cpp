#include "rycomutex.h"

#include <new>

#include "rycohandlebox.h"
#include "vmbassertion.h"

namespace {

// Lets go of one share of a box; the last share releases the system mutex.
void release_box(RyCoHandleBox* box) {
  if (box == nullptr) return;
  if (box->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)rysystem::close_handle(box->handle);
    delete box;
  }
}

}  // namespace

// A mutex that excluded nothing would fail silently, so no mutex is made
// without a system mutex: the layer gives no handle only when its own memory
// or the system's resources for mutexes run out, and both reach the caller
// as std::bad_alloc, with the box freed.
RyCoMutex::RyCoMutex() : handle_box(nullptr) {
  rysystem::StopHold stops_held;
  handle_box = new RyCoHandleBox;
  handle_box->handle = rysystem::create_mutex();
  if (handle_box->handle == nullptr) {
    delete handle_box;
    handle_box = nullptr;
    throw std::bad_alloc();
  }
}

RyCoMutex::~RyCoMutex() {
  rysystem::StopHold stops_held;
  release_box(handle_box);
  handle_box = nullptr;
}

RyCoMutex& RyCoMutex::operator=(const RyCoMutex& other) {
  rysystem::StopHold stops_held;
  if (handle_box == other.handle_box) return *this;
  if (other.handle_box != nullptr) other.handle_box->holders.fetch_add(1, std::memory_order_relaxed);
  release_box(handle_box);
  handle_box = other.handle_box;
  return *this;
}

// lock() and unlock() hold no stops: the layer's mutex is whole at every
// instruction, and a stopped owner's mutex passes to the next locker. A wait
// that fails leaves the caller without the mutex, which it must be told.
// Flattened: the layer's fast paths are inlined here whole (otherwise the
// compiler splits the lock's off into a call of its own); its slow paths stay
// out of line. With them inlined, these are the mutex's code that a stop
// tells by address (RYSYSTEM_MUTEX_CODE): out of line, in its section.
RYSYSTEM_MUTEX_CODE __attribute__((flatten)) void RyCoMutex::lock() {
  if (VMB_REPORT_IF(handle_box == nullptr)) return;
  (void)VMB_REPORT_IF(!rysystem::wait_for_mutex(handle_box->handle));
}

RYSYSTEM_MUTEX_CODE __attribute__((flatten)) void RyCoMutex::unlock() {
  if (VMB_REPORT_IF(handle_box == nullptr)) return;
  (void)rysystem::release_mutex(handle_box->handle);
}
