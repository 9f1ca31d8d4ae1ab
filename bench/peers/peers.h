// The peers every task workload runs, in the order they are listed. Each
// peer is built with a thread count n and offers
//   add(body)        queue a callable; from the adding thread or from a task;
//   run(produce)     call produce() (which adds), then wait for every task,
//                    those added by tasks included; returns the two phases;
//   id, label        names for the CSV and the tables;
//   runs_while_adding, can_hold_workers (see the memory workload).
#ifndef VEXARYCO_BENCH_PEERS_PEERS_H
#define VEXARYCO_BENCH_PEERS_PEERS_H

#include <string>
#include <utility>

#include "peers/asio_thread_pool.h"
#include "peers/design_model.h"
#include "peers/openmp_tasks.h"
#include "peers/std_function_pool.h"
#include "peers/task_manager.h"
#include "peers/tbb_task_group.h"
#include "results.h"

namespace vexaryco_bench {

template <class Peer>
struct PeerType {
  using type = Peer;
};

// A list of peers; for_each(f) calls f(PeerType<Peer>{}) for each, in order.
template <class... Peers>
struct PeerList {
  template <class F>
  static void for_each(F&& f) {
    (f(PeerType<Peers>{}), ...);
  }
};

// Every peer, as the task workloads run them.
using AllPeers = PeerList<TaskManagerPeer, ListModelPeer, DequeModelPeer, TbbTaskGroupPeer, AsioThreadPoolPeer,
                          OpenMpTasksPeer, StdFunctionPoolPeer>;

template <class F>
void for_each_peer_type(F&& f) {
  AllPeers::for_each(std::forward<F>(f));
}

template <class Peer>
PeerName name_of() {
  return {Peer::id, Peer::label};
}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_PEERS_H
