// The module frame: the exported marker and, on Windows, the entry point.
// Loading the module runs nothing else of the toolkit's own: no source here
// defines a global with a constructor.
#include "vexaryco.h"

extern "C" VEXARYCO_API int TARQUEL_ZULF_INTERNAL_VEXAryco() { return 1; }

#if defined(_WIN32)
#include <windows.h>

// No thread that starts or ends in the process, the toolkit's own workers
// included, needs to enter the module: turn those notifications off. The
// result is not acted on, since the load succeeds either way. A MinGW-w64 DLL
// always has a thread-local storage directory (the C runtime's, which the
// linked-in runtime uses for its per-thread data); for such a module wine
// refuses the request and Windows ignores it, so thread notifications may
// still arrive, and the entry point does nothing with them.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) (void)DisableThreadLibraryCalls(module);
  return TRUE;
}
#endif
