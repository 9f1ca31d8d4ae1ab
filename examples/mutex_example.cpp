// A RyCoMutex guarding a shared total, taken three ways: with the toolkit's
// scoped guard RyCoLock, and, since lock() and unlock() make it a standard
// lockable, with std::lock_guard and std::unique_lock.
#include <cstdio>
#include <mutex>

#include "rycolock.h"
#include "rycomutex.h"
#include "rycothreadgroup.h"

namespace {

// Few enough that the example stays quick where each lock is a system call.
constexpr int kDeposits = 10000;

struct Account {
  RyCoMutex mutex;
  long total = 0;  // guarded by mutex
};

enum class Guard { ryco_lock, lock_guard, unique_lock };

class Depositor : public RyCoThread {
 public:
  Depositor(Account& account, Guard guard) : account_(account), guard_(guard) {}

  void run() override {
    for (int i = 0; i < kDeposits; ++i) {
      switch (guard_) {
        case Guard::ryco_lock: {
          RyCoLock lock(account_.mutex);  // unlocks at the end of the scope
          account_.total += 1;
          break;
        }
        case Guard::lock_guard: {
          std::lock_guard<RyCoMutex> lock(account_.mutex);
          account_.total += 1;
          break;
        }
        case Guard::unique_lock: {
          std::unique_lock<RyCoMutex> lock(account_.mutex);
          account_.total += 1;
          lock.unlock();  // given up early; the destructor then leaves it alone
          break;
        }
      }
    }
  }

 private:
  Account& account_;
  Guard guard_;
};

}  // namespace

int main() {
  Account account;
  RyCoThreadGroup group;
  for (Guard guard : {Guard::ryco_lock, Guard::lock_guard, Guard::unique_lock}) {
    group.add_thread(new Depositor(account, guard));
    group.add_thread(new Depositor(account, guard));
  }
  group.run_all_and_wait();

  RyCoLock lock(account.mutex);
  std::printf("6 threads deposited %d each: total %ld\n", kDeposits, account.total);
  return account.total == 6L * kDeposits ? 0 : 1;
}
