// The thread record behind RyCoThread: the object whose run() a start runs,
// the handle of the newest system thread, the number of RyCoThread objects
// that share the record, and the group holds of those objects.
#ifndef RYCOTHREADRECORD_H
#define RYCOTHREADRECORD_H

#include <atomic>
#include <cstdint>

#include "rysystem.h"

class RyCoThread;

// How many thread groups hold one RyCoThread object. One record per object
// that was ever added to a group, made by the first add_thread and kept,
// listed from the thread record the object uses, until that record is freed.
// The count belongs to the object, not to the shared thread record, since
// copies of a thread share the record but each is owned on its own.
struct RyCoGroupHold {
  explicit RyCoGroupHold(const RyCoThread* object) : thread(object) {}

  const RyCoThread* const thread;
  std::atomic<std::uint64_t> groups{0};
  RyCoGroupHold* next = nullptr;
};

struct RyCoThreadRecord {
  explicit RyCoThreadRecord(RyCoThread* creator) : owner(creator) {}

  // The object that created the record; null once it is destroyed or has
  // been assigned another record.
  std::atomic<RyCoThread*> owner;
  // The newest system thread started through the record; null when idle.
  // Atomic so that a body that mistakenly stops its own object reads it
  // without a data race.
  std::atomic<rysystem::Handle> handle{nullptr};
  std::atomic<std::uint64_t> holders{1};
  // Taken around reading `handle` to make another handle of it, and around
  // letting go of it, so that a thread that stops or waits never uses a
  // handle that another one closes meanwhile.
  std::atomic_flag handle_lock = ATOMIC_FLAG_INIT;
  // Starts through the record under way. Only a body that its start created
  // a moment ago can call stop() meanwhile (the object's operations come
  // from one thread at a time), so such a stop is a body stopping itself.
  std::atomic<std::uint32_t> starting{0};
  // Only ever pushed at the front, so readers need no lock.
  std::atomic<RyCoGroupHold*> holds{nullptr};
};

#endif  // RYCOTHREADRECORD_H
