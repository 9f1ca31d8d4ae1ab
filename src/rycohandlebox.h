// The handle box behind RyCoMutex: the system mutex's handle and the number of
// RyCoMutex objects that share it.
#ifndef RYCOHANDLEBOX_H
#define RYCOHANDLEBOX_H

#include <atomic>
#include <cstdint>

#include "rysystem.h"

struct RyCoHandleBox {
  rysystem::Handle handle = nullptr;
  std::atomic<std::uint64_t> holders{1};
};

#endif  // RYCOHANDLEBOX_H
