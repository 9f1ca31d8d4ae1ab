// The peers every task workload runs, in the order they are listed. Each
// peer is built with a thread count n and offers
//   add(body)        queue a callable; from the adding thread or from a task;
//   run(produce)     call produce() (which adds), then wait for every task,
//                    those added by tasks included; returns the two phases;
//   id, label        names for the CSV and the tables;
//   runs_while_adding, can_hold_workers (see the memory workload).
#ifndef VEXARYCO_BENCH_PEERS_H
#define VEXARYCO_BENCH_PEERS_H

#include <string>

#include "peer_asio_thread_pool.h"
#include "peer_design_model.h"
#include "peer_openmp_tasks.h"
#include "peer_rycotaskmanager.h"
#include "peer_std_function_pool.h"
#include "peer_tbb_task_group.h"
#include "results.h"

namespace vexaryco_bench {

template <class Peer>
struct PeerType {
  using type = Peer;
};

template <class F>
void for_each_peer_type(F&& f) {
  f(PeerType<TaskManagerPeer>{});
  f(PeerType<ListModelPeer>{});
  f(PeerType<DequeModelPeer>{});
  f(PeerType<TbbTaskGroupPeer>{});
  f(PeerType<AsioThreadPoolPeer>{});
  f(PeerType<OpenMpTasksPeer>{});
  f(PeerType<StdFunctionPoolPeer>{});
}

template <class Peer>
PeerName name_of() {
  return {Peer::id, Peer::label};
}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_H
