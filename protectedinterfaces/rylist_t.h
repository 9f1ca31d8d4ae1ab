// A typed doubly linked list and a first-in-first-out queue on the base
// library's intrusive link list (rylinklist.h):
//  - RyItem<T>: a node holding one value;
//  - RyList<T>: a counted list of such nodes;
//  - RyQueue<T>: a queue made of a RyList<T> and a 32-bit count of its own.
//
// The containers store values only: destroying a list or queue, or removing
// an element, never deletes what a pointer value points to. Each element costs
// one separately allocated node; append, first, remove_first, enqueue and
// dequeue take constant time, as do their forms that hand a node in or out
// (append_node, take_first, enqueue_node, dequeue_node), for callers that
// make or free the node outside a lock.
//
// Out of memory: std::bad_alloc leaves append, enqueue and replace with the
// list (and the receiving list) as they were, and an assigned list or queue
// with its old elements and counts. Copies are made before a list changes, so
// a list may be replaced from itself.
//
// Misuse, reported through the assertion hook from rylist_t: first() and
// remove_first() on an empty list, replace() with a range outside the list,
// advancing a list iterator that is at the end, and dequeue() on an empty
// queue. After the report first() and dequeue() return a value-initialised T
// and the others change nothing (an iterator stays at the end), so lists,
// queues and their counts stay valid.
//
// Threads: the containers keep no lock; a caller sharing one serialises every
// operation on it.
#ifndef RYLIST_T_H
#define RYLIST_T_H

#include <cstdint>

#include "rylink.h"
#include "rylinklist.h"
#include "vmbassertion.h"

template <typename T>
class RyItem : public RyLink {
 public:
  explicit RyItem(const T& v) : value(v) {}
  ~RyItem() override {}

  T value;
};

template <typename T>
class RyList : private RyLinkList {
 public:
  class iterator;

  RyList() : count_(0) {}
  // The base part starts empty; the elements are then copied in.
  RyList(const RyList& other) : RyLinkList(other), count_(0) { *this = other; }
  RyList& operator=(const RyList& other) {
    if (this == &other) return *this;
    replace(0, count_, &other, nullptr);
    count_ = other.count_;
    return *this;
  }
  ~RyList() override {}

  void append(const T& value) { append_node(new RyItem<T>(value)); }

  // Links `node`, made by the caller with new and in no list, at the back;
  // the list owns it from then on. Cannot fail: a caller that shares the list
  // under a lock makes the node before it locks.
  void append_node(RyItem<T>* node) {
    reset_cache();
    if (last_link != nullptr) {
      node->prev = last_link;
      last_link->next = node;
    } else {
      first_link = node;
    }
    last_link = node;
    ++count_;
  }

  T first() const {
    if (VMB_REPORT_IF(first_link == nullptr)) return T();
    return static_cast<const RyItem<T>*>(first_link)->value;
  }

  void remove_first() { delete take_first(); }

  // Unlinks the first node and hands it to the caller, who deletes it. Null,
  // after the report, on an empty list. A caller that shares the list under a
  // lock deletes the node after it unlocks.
  RyItem<T>* take_first() {
    reset_cache();
    if (VMB_REPORT_IF(first_link == nullptr)) return nullptr;
    RyLink* const node = first_link;
    splice_out(node);
    --count_;
    return static_cast<RyItem<T>*>(node);
  }

  // Replaces the `length` elements from index `position` on by copies of all
  // of source's elements (none for a null source); the elements taken out go
  // to `removed` when it is given, else they are destroyed.
  void replace(std::uint64_t position, std::uint64_t length, const RyList* source,
               RyList* removed) {
    if (VMB_REPORT_IF(length > count_ || position > count_ || position + length > count_)) return;
    const std::uint64_t inserted = source != nullptr ? source->count_ : 0;
    RyList copies;
    if (source != nullptr) {
      for (iterator it = source->begin(); it != source->end(); ++it) copies.append(*it);
    }
    splice_sequence(position, length, &copies, removed);
    count_ = count_ + inserted - length;
    if (removed != nullptr) removed->count_ += length;
  }

  std::uint64_t size() const { return count_; }

  iterator begin() const { return iterator(first_link, last_link, false); }
  iterator end() const { return iterator(first_link, last_link, true); }

  // Whether the links agree with each other and with the count: each node's
  // previous link is the node before it, the first has none, the last link is
  // the last node. For tests and debugging; walks the list.
  bool is_consistent() const {
    std::uint64_t nodes = 0;
    const RyLink* previous = nullptr;
    for (const RyLink* link = first_link; link != nullptr; link = link->next) {
      if (link->prev != previous) return false;
      previous = link;
      ++nodes;
    }
    return previous == last_link && nodes == count_;
  }

 private:
  void reset_cache() { position_cache[0] = position_cache[1] = 0; }

  std::uint64_t count_;
};

// A read-only forward iterator. It stands on a node, or on no node (null)
// at the end; it also keeps the list's first and last link as they were when
// it was made, so two end iterators are equal when those agree. Advancing an
// iterator at the end is reported and leaves it at the end.
template <typename T>
class RyList<T>::iterator {
 public:
  iterator(const RyLink* first, const RyLink* last, bool at_end)
      : current_(at_end || first == nullptr || last == nullptr ? nullptr : first),
        first_(first),
        last_(last) {}

  bool operator==(const iterator& other) const {
    if ((current_ == nullptr) != (other.current_ == nullptr)) return false;
    if (current_ == nullptr) return first_ == other.first_ && last_ == other.last_;
    return current_ == other.current_;
  }
  bool operator!=(const iterator& other) const { return !(*this == other); }

  const T& operator*() const { return static_cast<const RyItem<T>*>(current_)->value; }

  iterator& operator++() {
    if (VMB_REPORT_IF(current_ == nullptr)) return *this;
    current_ = current_->next;
    return *this;
  }

 private:
  const RyLink* current_;  // null at the end
  const RyLink* first_;
  const RyLink* last_;
};

template <typename T>
class RyQueue {
 public:
  RyQueue() : queue_count(0) {}
  RyQueue(const RyQueue& other) : element_list_(other.element_list_), queue_count(other.queue_count) {}
  RyQueue& operator=(const RyQueue& other) {
    if (this == &other) return *this;
    element_list_ = other.element_list_;  // may throw: then nothing has changed
    queue_count = other.queue_count;
    return *this;
  }
  virtual ~RyQueue() {}

  // Adds the value at the back. Both counts change only once the node exists.
  void enqueue(const T& value) {
    element_list_.append(value);
    ++queue_count;
  }

  // Adds a node the caller made with new (and that is in no list) at the
  // back; the queue owns it from then on. Cannot fail.
  void enqueue_node(RyItem<T>* node) {
    element_list_.append_node(node);
    ++queue_count;
  }

  // Takes the oldest value. The queue must not be empty: test queue_count.
  // On an empty queue the call is reported, changes nothing and returns a
  // value-initialised T.
  T dequeue() {
    if (VMB_REPORT_IF(queue_count == 0)) return T();
    --queue_count;
    T value = element_list_.first();
    element_list_.remove_first();
    return value;
  }

  // Takes the oldest node out and hands it to the caller, who reads its value
  // and deletes it. The queue must not be empty: on an empty queue the call
  // is reported, changes nothing and returns null.
  RyItem<T>* dequeue_node() {
    if (VMB_REPORT_IF(queue_count == 0)) return nullptr;
    --queue_count;
    return element_list_.take_first();
  }

  const RyList<T>& elements() const { return element_list_; }

 private:
  RyList<T> element_list_;

 public:
  // The number of values waiting; what users test before each dequeue.
  std::uint32_t queue_count;
};

#endif  // RYLIST_T_H
