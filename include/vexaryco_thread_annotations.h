// Clang thread-safety annotations for the toolkit's lock and the data it
// guards. They expand to nothing on other compilers; with clang and
// -Wthread-safety, taking the data without the lock is a compile-time warning.
#ifndef VEXARYCO_THREAD_ANNOTATIONS_H
#define VEXARYCO_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#  define VEXARYCO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define VEXARYCO_THREAD_ANNOTATION(x)
#endif

#define VEXARYCO_CAPABILITY(name) VEXARYCO_THREAD_ANNOTATION(capability(name))
#define VEXARYCO_SCOPED_CAPABILITY VEXARYCO_THREAD_ANNOTATION(scoped_lockable)
#define VEXARYCO_GUARDED_BY(lock) VEXARYCO_THREAD_ANNOTATION(guarded_by(lock))
#define VEXARYCO_ACQUIRE(...) VEXARYCO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEXARYCO_RELEASE(...) VEXARYCO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEXARYCO_NO_THREAD_SAFETY_ANALYSIS VEXARYCO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VEXARYCO_THREAD_ANNOTATIONS_H
