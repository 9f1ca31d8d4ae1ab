// The fields of the exported classes are part of the module's interface:
// clients allocate the objects and the toolkit's members work on them. Any
// change of size or field offset here breaks every client built before it.
#include <cstddef>

#include "rycolock.h"
#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycotaskmanager.h"
#include "rycothread.h"
#include "rycothreadgroup.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

static_assert(sizeof(void*) == 8, "the layout below is that of the 64-bit targets");

static_assert(sizeof(RyCoMutex) == 8, "RyCoMutex is one pointer to its handle box");
static_assert(offsetof(RyCoMutex, handle_box) == 0, "");

static_assert(sizeof(RyCoLock) == 8, "RyCoLock is one reference to its mutex");

static_assert(sizeof(RyCoThread) == 16, "RyCoThread: virtual table, then the record pointer");
static_assert(offsetof(RyCoThread, thread_record) == 8, "");

static_assert(sizeof(RyCoThreadGroup) == 40, "RyCoThreadGroup is its thread array");
static_assert(offsetof(RyCoThreadGroup, thread_array) == 0, "");

static_assert(sizeof(RyCoRunnableTask) == 8, "RyCoRunnableTask is its virtual table");

static_assert(sizeof(RyCoTaskManager) == 112, "RyCoTaskManager: queue, mutex, thread group");
static_assert(offsetof(RyCoTaskManager, task_queue) == 0, "");
static_assert(offsetof(RyCoTaskManager, mutex) == 64, "");
static_assert(offsetof(RyCoTaskManager, thread_group) == 72, "");
