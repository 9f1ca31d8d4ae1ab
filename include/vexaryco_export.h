// Export macro of the toolkit VEXAryco.
//
// The toolkit is built with hidden visibility; only what is marked
// VEXARYCO_API crosses the module boundary, and the linker's export list keeps
// everything else (including standard-library template code) out of the
// dynamic symbol table. On Windows the macro selects dllimport for the
// toolkit's clients; while the toolkit itself is built it is empty, and the
// module definition file src/vexaryco.def lists the exports. A static build
// of the toolkit (VEXARYCO_STATIC, which its CMake target and pkg-config file
// define for the client) has no module boundary, and the macro is empty.
#ifndef VEXARYCO_EXPORT_H
#define VEXARYCO_EXPORT_H

#if defined(VEXARYCO_STATIC)
#  define VEXARYCO_API
#elif defined(_WIN32)
#  if defined(VEXARYCO_BUILDING)
#    define VEXARYCO_API
#  else
#    define VEXARYCO_API __declspec(dllimport)
#  endif
#else
#  define VEXARYCO_API __attribute__((visibility("default")))
#endif

#endif  // VEXARYCO_EXPORT_H
