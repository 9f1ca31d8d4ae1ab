// This process's resident memory, as Linux reports it in /proc/self, and
// running this program again as a child to read what it prints.
#ifndef VEXARYCO_BENCH_PROCESS_MEMORY_H
#define VEXARYCO_BENCH_PROCESS_MEMORY_H

#include <string>

namespace vexaryco_bench {

// Resident set size now, and its peak so far, in KiB; -1 when unknown.
long resident_kib();
long peak_resident_kib();
// Lowers the peak to the current size; false where the kernel refuses.
bool reset_peak_resident();

// The path of this program.
std::string own_executable();
// Runs a command and returns what it wrote to standard output; ends the suite
// with a message if it fails.
std::string output_of(const std::string& command);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PROCESS_MEMORY_H
