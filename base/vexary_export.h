// Export macro of the base library VEXAry.
//
// Everything the base library offers other modules is marked VEXARY_API; the
// rest of the library is built with hidden visibility. On Windows the macro
// selects dllexport while the library itself is built and dllimport for its
// clients; elsewhere it gives the symbol default visibility. A static build
// (VEXARY_STATIC, defined for the client by the CMake target and the
// pkg-config file) has no module boundary, and the macro is empty.
#ifndef VEXARY_EXPORT_H
#define VEXARY_EXPORT_H

#if defined(VEXARY_STATIC)
#  define VEXARY_API
#elif defined(_WIN32)
#  if defined(VEXARY_BUILDING)
#    define VEXARY_API __declspec(dllexport)
#  else
#    define VEXARY_API __declspec(dllimport)
#  endif
#else
#  define VEXARY_API __attribute__((visibility("default")))
#endif

#endif  // VEXARY_EXPORT_H
