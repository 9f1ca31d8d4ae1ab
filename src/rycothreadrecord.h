// The thread record behind RyCoThread: the object whose run() a start runs,
// the handle of the newest system thread, and the number of RyCoThread
// objects that share the record.
#ifndef RYCOTHREADRECORD_H
#define RYCOTHREADRECORD_H

#include <atomic>
#include <cstdint>

#include "rysystem.h"

class RyCoThread;

struct RyCoThreadRecord {
  explicit RyCoThreadRecord(RyCoThread* creator) : owner(creator) {}

  // The object that created the record; null once it is destroyed or has
  // been assigned another record.
  std::atomic<RyCoThread*> owner;
  // The newest system thread started through the record; null when idle.
  rysystem::Handle handle = nullptr;
  std::atomic<std::uint64_t> holders{1};
};

#endif  // RYCOTHREADRECORD_H
