#include "rycothread.h"

#include "rycothreadrecord.h"
#include "vmbassertion.h"

namespace {

// The start routine of every system thread a RyCoThread starts. Not noexcept:
// a forced stop unwinds through it.
std::uint32_t thread_entry(void* object) {
  if (VMB_REPORT_IF(object == nullptr)) return 0;
  static_cast<RyCoThread*>(object)->run();
  return 0;
}

void close_thread_handle(RyCoThreadRecord* record) {
  (void)rysystem::close_handle(record->handle);
  record->handle = nullptr;
}

// Lets `object` go of `record`; the last holder releases the handle and frees
// the record.
void release_record(RyCoThreadRecord* record, const RyCoThread* object) {
  if (record == nullptr) return;
  RyCoThread* expected = const_cast<RyCoThread*>(object);
  record->owner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  if (record->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    close_thread_handle(record);
    delete record;
  }
}

}  // namespace

RyCoThread::RyCoThread() : thread_record(new RyCoThreadRecord(this)) {}

RyCoThread::RyCoThread(const RyCoThread& other) : thread_record(other.thread_record) {
  if (thread_record != nullptr) thread_record->holders.fetch_add(1, std::memory_order_relaxed);
}

RyCoThread& RyCoThread::operator=(const RyCoThread& other) {
  if (thread_record == other.thread_record) return *this;
  if (other.thread_record != nullptr) {
    other.thread_record->holders.fetch_add(1, std::memory_order_relaxed);
  }
  release_record(thread_record, this);
  thread_record = other.thread_record;
  return *this;
}

RyCoThread::~RyCoThread() {
  release_record(thread_record, this);
  thread_record = nullptr;
}

void RyCoThread::start() {
  if (VMB_REPORT_IF(thread_record == nullptr)) return;
  RyCoThread* const owner = thread_record->owner.load(std::memory_order_acquire);
  if (VMB_REPORT_IF(owner == nullptr)) return;
  const rysystem::Handle started = rysystem::create_thread(&thread_entry, owner);
  close_thread_handle(thread_record);
  thread_record->handle = started;
}

void RyCoThread::stop() {
  if (VMB_REPORT_IF(thread_record == nullptr)) return;
  if (thread_record->handle == nullptr) return;
  (void)rysystem::terminate_thread(thread_record->handle);
  close_thread_handle(thread_record);
}

void RyCoThread::wait() {
  if (VMB_REPORT_IF(thread_record == nullptr)) return;
  if (thread_record->handle == nullptr) return;
  (void)rysystem::wait_for_thread(thread_record->handle);
}
