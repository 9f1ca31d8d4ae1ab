// RyArray<T*, RyAllocator<T*>> is a growable array of pointers kept in one
// contiguous block. This file holds its storage: construction, assignment,
// set_size, set_capacity, append and the growth rule. Element access and the
// checked iterator are in ryarray_i.h, which this file includes.
//
// Ownership: the array owns its block, never what the pointers point to;
// destroying the array, or shrinking it, deletes none of them.
//
// Growth: when room is needed for n elements and n exceeds the capacity k,
// the capacity doubles (from 1 when it is 0) until it reaches n while n is
// below 64000; from 64000 on it grows by whole steps of 4096 elements. append
// applies the same rule for one more element: 1, 2, 4, ... 32768, 65536, then
// 4096 more at each growth. An assignment never lowers the capacity.
//
// Invariants: count <= capacity; every slot from count up to capacity is
// null; a zero capacity holds no block.
//
// Out of memory: the allocator's std::bad_alloc leaves every operation with
// the array unchanged, since a new block is always obtained before the array
// is touched. A size whose capacity or storage cannot be computed is out of
// memory too.
//
// Misuse: set_capacity below the count is reported through the assertion hook
// from ryarray_t and changes nothing. Element access and iteration report from
// ryarray_i (see there).
//
// Threads: the array keeps no lock; a caller sharing one serialises every
// operation on it.
#ifndef RYARRAY_T_H
#define RYARRAY_T_H

#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "vmbassertion.h"

// A stateless allocator of blocks of elements, on the global allocation
// function. allocate throws std::bad_alloc when memory runs out; it is never
// asked for zero elements.
template <typename E>
class RyAllocator {
 public:
  E* allocate(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(E)) throw std::bad_alloc();
    return static_cast<E*>(::operator new(static_cast<std::size_t>(count) * sizeof(E)));
  }
  void release(E* block, std::uint64_t /*count*/) { ::operator delete(block); }
};

template <typename E, typename A = RyAllocator<E>>
class RyArray {
  static_assert(std::is_pointer<E>::value, "RyArray holds pointers");

 public:
  class iterator;

  RyArray() : storage_(nullptr), capacity_(0), count_(0) {}
  RyArray(const RyArray& other) : RyArray() { *this = other; }
  RyArray& operator=(const RyArray& other);
  virtual ~RyArray();

  // Sets the count to n. Growing past the capacity reallocates by the growth
  // rule, keeping the elements if keep_contents is set (otherwise all n
  // elements are null); new elements are null. Shrinking nulls the slots left.
  virtual void set_size(std::uint64_t n, bool keep_contents);
  // Moves the elements to a new block of exactly k slots (none for k = 0),
  // keeping them if keep_contents is set, else nulling all k slots while the
  // count stays. A new block is obtained on every call, even for k equal to
  // the capacity.
  virtual void set_capacity(std::uint64_t k, bool keep_contents);

  void append(const E& value);

  std::uint64_t size() const { return count_; }
  std::uint64_t capacity() const { return capacity_; }
  const E* data() const { return storage_; }

  const E& operator[](std::uint64_t index) const;
  E& operator[](std::uint64_t index);

  iterator begin();
  iterator end();

  // The capacity that holds n elements when the capacity is k and n > k.
  // Throws std::bad_alloc when that capacity exceeds the largest count.
  static std::uint64_t grown_capacity(std::uint64_t k, std::uint64_t n);

 private:
  static constexpr std::uint64_t kDoublingLimit = 64000;
  static constexpr std::uint64_t kStep = 4096;

  static void fill_null(E* first, E* last) {
    for (; first != last; ++first) *first = nullptr;
  }

  A allocator_;
  E* storage_;
  std::uint64_t capacity_;
  std::uint64_t count_;
};

template <typename E, typename A>
std::uint64_t RyArray<E, A>::grown_capacity(std::uint64_t k, std::uint64_t n) {
  if (n < kDoublingLimit) {
    std::uint64_t capacity = k == 0 ? 1 : k;
    while (capacity < n) capacity *= 2;
    return capacity;
  }
  const std::uint64_t gap = n - k;
  const std::uint64_t steps = gap / kStep + (gap % kStep != 0 ? 1 : 0);
  // A capacity past the largest count is storage that cannot be had.
  if (steps > (std::numeric_limits<std::uint64_t>::max() - k) / kStep) throw std::bad_alloc();
  return k + kStep * steps;
}

template <typename E, typename A>
RyArray<E, A>::~RyArray() {
  if (storage_ != nullptr) allocator_.release(storage_, capacity_);
  storage_ = nullptr;
  capacity_ = 0;
  count_ = 0;
}

template <typename E, typename A>
void RyArray<E, A>::set_capacity(std::uint64_t k, bool keep_contents) {
  if (VMB_REPORT_IF(k < count_)) return;
  E* const block = k == 0 ? nullptr : allocator_.allocate(k);
  if (keep_contents && count_ != 0) {
    for (std::uint64_t i = 0; i < count_; ++i) block[i] = storage_[i];
    fill_null(block + count_, block + k);
  } else {
    fill_null(block, block + k);
  }
  if (storage_ != nullptr) allocator_.release(storage_, capacity_);
  storage_ = block;
  capacity_ = k;
}

template <typename E, typename A>
void RyArray<E, A>::set_size(std::uint64_t n, bool keep_contents) {
  if (n > capacity_) {
    set_capacity(grown_capacity(capacity_, n), keep_contents);
    count_ = n;
    return;
  }
  if (n < count_) fill_null(storage_ + n, storage_ + count_);
  count_ = n;
}

template <typename E, typename A>
void RyArray<E, A>::append(const E& value) {
  if (count_ + 1 <= capacity_) {
    storage_[count_] = value;
    ++count_;
    return;
  }
  const E copy = value;  // value may be an element of this very array
  const std::uint64_t capacity =
      count_ == 0 ? 1 : (count_ + 1 < kDoublingLimit ? 2 * count_ : count_ + kStep);
  E* const block = allocator_.allocate(capacity);
  for (std::uint64_t i = 0; i < count_; ++i) block[i] = storage_[i];
  fill_null(block + count_, block + capacity);
  block[count_] = copy;
  if (storage_ != nullptr) allocator_.release(storage_, capacity_);
  ++count_;
  storage_ = block;
  capacity_ = capacity;
}

template <typename E, typename A>
RyArray<E, A>& RyArray<E, A>::operator=(const RyArray& other) {
  if (this == &other) return *this;
  set_size(other.count_, false);
  for (std::uint64_t i = 0; i < count_; ++i) (*this)[i] = other[i];
  return *this;
}

#include "ryarray_i.h"

#endif  // RYARRAY_T_H
