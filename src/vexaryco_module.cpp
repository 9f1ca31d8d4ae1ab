// The module frame: the exported marker and, on Windows, the entry point.
// Loading the module runs nothing else of the toolkit's own: no source here
// defines a global with a constructor.
#include "vexaryco.h"

extern "C" VEXARYCO_API int TARQUEL_ZULF_INTERNAL_VEXAryco() { return 1; }

#if defined(_WIN32)
#include <windows.h>

// No thread that starts or ends in the process, the toolkit's own workers
// included, needs to enter the module: turn those notifications off.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) (void)DisableThreadLibraryCalls(module);
  return TRUE;
}
#endif
