// A client module: its own thread and task classes, derived from the
// toolkit's, run through the toolkit, with every exported member called.
#include "client_module.h"

#include <atomic>
#include <cstdio>

#include "vexaryco.h"

namespace {

int failures = 0;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "client check failed: %s\n", what);
    ++failures;
  }
}

std::atomic<int> destroyed_threads{0};
std::atomic<int> destroyed_tasks{0};

class Spinner : public RyCoThread {
 public:
  ~Spinner() override { destroyed_threads.fetch_add(1); }
  void run() override {
    for (;;) turns.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> turns{0};
};

class Adder : public RyCoThread {
 public:
  Adder(RyCoMutex* mutex, long* total) : mutex_(mutex), total_(total) {}
  ~Adder() override { destroyed_threads.fetch_add(1); }
  void run() override {
    for (int i = 0; i < 1000; ++i) {
      RyCoLock lock(*mutex_);
      ++*total_;
    }
  }

 private:
  RyCoMutex* mutex_;
  long* total_;
};

class Sum : public RyCoRunnableTask {
 public:
  Sum(std::atomic<long>* total, long value) : total_(total), value_(value) {}
  ~Sum() override { destroyed_tasks.fetch_add(1); }
  void run(std::uint64_t) override { total_->fetch_add(value_); }

 private:
  std::atomic<long>* total_;
  long value_;
};

void mutexes() {
  RyCoMutex mutex;
  RyCoMutex copy(mutex);  // inline, on top of the exported assignment
  RyCoMutex assigned;
  assigned = mutex;
  mutex.lock();
  mutex.unlock();
  { RyCoLock lock(copy); }
  { RyCoLock lock(assigned); }
}

void threads() {
  Spinner spinner;
  spinner.start();
  while (spinner.turns.load() == 0) {
  }
  spinner.stop();
  const long turns = spinner.turns.load();
  spinner.wait();
  check(spinner.turns.load() == turns, "a stopped body ran on");
  spinner.start();  // restarted
  while (spinner.turns.load() == turns) {
  }
  spinner.stop();

  RyCoMutex mutex;
  long total = 0;
  Adder adder(&mutex, &total);
  Adder copy(adder);  // shares the record: starts adder's body
  copy.start();
  copy.wait();
  Adder assigned(&mutex, &total);
  assigned = adder;
  assigned.start();
  assigned.wait();
  check(total == 2000, "the adder ran twice");
}

void groups() {
  RyCoMutex mutex;
  long total = 0;
  {
    RyCoThreadGroup group;
    for (int i = 0; i < 4; ++i) group.add_thread(new Adder(&mutex, &total));
    check(group.number_of_threads() == 4, "four threads in the group");
    group.run_all_and_wait();
    RyCoThreadGroup copy(group);
    RyCoThreadGroup assigned;
    assigned = copy;
    assigned.run_all_and_wait();
  }
  check(total == 8000, "every adder ran twice");
}

void tasks() {
  std::atomic<long> total{0};
  RyCoTaskManager manager(4);
  for (long i = 1; i <= 100; ++i) manager.add_task(new Sum(&total, i));
  manager.run_tasks_and_wait();
  check(total.load() == 5050, "the pool summed 1..100");

  RyCoTaskManager copy(manager);
  RyCoTaskManager direct(0);
  direct = copy;
  direct.add_task(new Sum(&total, 1));
  direct.run_tasks_and_wait();
  check(total.load() == 5051, "the assigned manager ran its task");

  Sum a(&total, 1);
  Sum b(a);
  b = a;
}

// An exception of the client's own type, thrown by a task on the calling
// thread (a direct run), unwinds through the toolkit's frames back into the
// client's catch: on Windows across two DLLs with a runtime each.
struct ClientError {
  int code;
};

class Failing : public RyCoRunnableTask {
 public:
  void run(std::uint64_t) override { throw ClientError{7}; }
};

void exceptions() {
  RyCoTaskManager direct(1);
  auto* task = new Failing;
  direct.add_task(task);
  bool caught = false;
  try {
    direct.run_tasks_and_wait();
  } catch (const ClientError& error) {
    caught = error.code == 7;
  }
  check(caught, "a task's exception reached the client's catch");
  delete task;  // the manager let go of it when it threw
}

}  // namespace

int run_client_checks() {
  check(TARQUEL_ZULF_INTERNAL_VEXAryco() == 1, "the marker");
  mutexes();
  threads();
  const int threads_before = destroyed_threads.load();
  groups();
  check(destroyed_threads.load() - threads_before == 4, "the group destroyed its four threads");
  tasks();
  check(destroyed_tasks.load() == 101 + 2, "every task was deleted once");
  exceptions();
  return failures;
}
