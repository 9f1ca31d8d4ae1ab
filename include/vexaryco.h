// VEXAryco, a small concurrency toolkit: a mutex with its scoped lock, a
// thread object with start, forced stop and wait (and one that is asked to
// stop before it is stopped by force), a thread group, and a task
// manager whose fixed set of workers drains a first-in-first-out queue of
// heap-allocated tasks. This header includes every public header, the
// version (vexaryco_version.h), the tasks made from callables
// (rycocallabletask.h), the stop token (rycostoptoken.h), the stoppable
// thread (rycostoppablethread.h) and the fork-join team (rycoteam.h) among
// them.
#ifndef VEXARYCO_H
#define VEXARYCO_H

#include "rycocallabletask.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycostoppablethread.h"
#include "rycostoptoken.h"
#include "rycotaskmanager.h"
#include "rycoteam.h"
#include "rycothread.h"
#include "rycothreadgroup.h"
#include "vexaryco_export.h"
#include "vexaryco_version.h"

// The module's marker: returns 1 and does nothing else. Its plain, unmangled
// name identifies the module.
extern "C" VEXARYCO_API int TARQUEL_ZULF_INTERNAL_VEXAryco();

#endif  // VEXARYCO_H
