// Boost.Asio: a thread_pool of n threads made per run (a thread_pool cannot
// be waited for without joining it, after which it has no threads), one
// posted handler per task. Handlers start as soon as they are posted.
#ifndef VEXARYCO_BENCH_PEERS_ASIO_THREAD_POOL_H
#define VEXARYCO_BENCH_PEERS_ASIO_THREAD_POOL_H

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <utility>

#include "support.h"

namespace vexaryco_bench {

class AsioThreadPoolPeer {
 public:
  static constexpr const char* id = "asio_thread_pool";
  static constexpr const char* label = "Boost.Asio thread_pool";
  static constexpr bool runs_while_adding = true;
  static constexpr bool can_hold_workers = true;

  explicit AsioThreadPoolPeer(unsigned threads) : threads_(threads) {}

  template <class F>
  void add(F body) {
    boost::asio::post(*pool_, std::move(body));
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    const auto start = now_ns();
    boost::asio::thread_pool pool(threads_);
    pool_ = &pool;
    produce();
    const auto added = now_ns();
    pool.join();
    pool_ = nullptr;
    return {added - start, now_ns() - added};
  }

 private:
  unsigned threads_;
  boost::asio::thread_pool* pool_ = nullptr;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_ASIO_THREAD_POOL_H
