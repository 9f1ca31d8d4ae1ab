// The process-wide assertion hook of the base library.
//
// vmb_assertion_handler is a pointer to a function that receives the path of
// the source file holding a failed check and the line of that check. It is
// null until a program installs a handler; the libraries built on VEXAry never
// set it and read it anew at every check, so a handler installed or removed at
// any time takes effect at the next check. With no handler a failed check is
// silent. Once the handler returns, the operation that made the check carries
// on as it documents.
//
// Installing or removing a handler is not synchronised with checks running on
// other threads: set it while no other thread can be inside a library call.
//
//   void report(const char* file, int line) { std::fprintf(stderr, "%s:%d\n", file, line); }
//   vmb_assertion_handler = report;
#ifndef VMBASSERTION_H
#define VMBASSERTION_H

#include "vexary_export.h"

using vmb_assertion_function = void (*)(const char* file, int line);

extern VEXARY_API vmb_assertion_function vmb_assertion_handler;

// Reports a failed check at file:line through the hook, if one is installed.
inline void vmb_report_failure(const char* file, int line) {
  const vmb_assertion_function handler = vmb_assertion_handler;
  if (handler != nullptr) handler(file, line);
}

// VMB_REPORT_IF(failure) evaluates the failure condition of a check; when it
// holds, the check is reported with this source file and line. The value is
// the condition, so a check reads
//
//   if (VMB_REPORT_IF(count == 0)) return;
#define VMB_REPORT_IF(failure) \
  ((failure) ? (vmb_report_failure(__FILE__, __LINE__), true) : false)

#endif  // VMBASSERTION_H
