#include "rycorunnabletask.h"

// ---------------------------------------------------------------------------
// RyCoRunnableTask: no state of its own; defined here so that its members and
// its virtual table are the module's.

RyCoRunnableTask::RyCoRunnableTask() = default;

RyCoRunnableTask::RyCoRunnableTask(const RyCoRunnableTask& /*other*/) {}

RyCoRunnableTask& RyCoRunnableTask::operator=(const RyCoRunnableTask& /*other*/) { return *this; }

RyCoRunnableTask::~RyCoRunnableTask() = default;
