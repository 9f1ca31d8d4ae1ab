/*
 * Holds a mutex for an object's lifetime.
 */
#include "rycolock.h"

RyCoLock::RyCoLock(RyCoMutex& guarded) : mutex(guarded) { mutex.lock(); }

// Runs during exception unwinding too.
RyCoLock::~RyCoLock() { mutex.unlock(); }
