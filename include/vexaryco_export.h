// Export macro of the toolkit VEXAryco.
//
// The toolkit is built with hidden visibility; only what is marked
// VEXARYCO_API crosses the module boundary, and the linker's export list keeps
// everything else (including standard-library template code) out of the
// dynamic symbol table. On Windows the macro selects dllexport while the
// toolkit itself is built and dllimport for its clients.
#ifndef VEXARYCO_EXPORT_H
#define VEXARYCO_EXPORT_H

#if defined(_WIN32)
#  if defined(VEXARYCO_BUILDING)
#    define VEXARYCO_API __declspec(dllexport)
#  else
#    define VEXARYCO_API __declspec(dllimport)
#  endif
#else
#  define VEXARYCO_API __attribute__((visibility("default")))
#endif

#endif  // VEXARYCO_EXPORT_H
