#include "thread_refusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<std::int64_t> refusals{0};
std::atomic<std::int64_t> created{0};

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction real_create() {
  static const CreateFunction function =
      reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return function;
}

bool take_refusal() {
  std::int64_t left = refusals.load();
  while (left > 0) {
    if (refusals.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

namespace vexaryco_test {

void refuse_thread_creations(std::int64_t k) { refusals.store(k); }

std::int64_t threads_created() { return created.load(); }

}  // namespace vexaryco_test

// Default visibility: the toolkit binds to this definition, not to the system's.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                  void* (*routine)(void*), void* argument) noexcept {
  if (take_refusal()) return EAGAIN;
  const int result = real_create()(thread, attributes, routine, argument);
  if (result == 0) created.fetch_add(1);
  return result;
}
