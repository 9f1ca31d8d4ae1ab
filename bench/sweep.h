// The loop every task workload runs: for each thread count, build every peer
// (peers.h), then run them one after another, repeatedly, in the same
// process. Each repetition starts one peer further along the list, so that no
// peer always runs first or right after the same neighbour.
#ifndef VEXARYCO_BENCH_SWEEP_H
#define VEXARYCO_BENCH_SWEEP_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace vexaryco_bench {

// One measured run of one peer (or of a reference such as a plain loop).
struct Runner {
  std::string name;
  std::function<void()> run;
};

// Runs every runner `repetitions` times, rotated as above, pausing (settle())
// before each run; reports progress on standard error.
void run_rotated(const std::vector<Runner>& runners, unsigned repetitions, const std::string& what);

// body(peer, n) runs one repetition of the workload on a peer of n threads and
// records its figures; extra(n, runners) may add reference runners for n.
template <class Body, class Extra>
void sweep(const std::string& workload, const std::vector<unsigned>& thread_counts, unsigned repetitions,
           Body&& body, Extra&& extra) {
  for (unsigned threads : thread_counts) {
    std::vector<Runner> runners;
    for_each_peer_type([&](auto type) {
      using Peer = typename decltype(type)::type;
      auto peer = std::make_shared<Peer>(threads);
      runners.push_back({Peer::label, [peer, threads, &body] { body(*peer, threads); }});
    });
    extra(threads, runners);
    run_rotated(runners, repetitions, workload + ", " + std::to_string(threads) + " threads");
  }
}

inline void no_references(unsigned, std::vector<Runner>&) {}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_SWEEP_H
