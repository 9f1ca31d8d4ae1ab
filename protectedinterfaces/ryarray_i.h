// Element access and the checked iterator of RyArray (ryarray_t.h).
//
// Indexed access checks that the index is below the count. An iterator
// remembers the span of the array (storage start and end of the elements) as
// it was when the iterator was made; comparing two iterators of different
// spans, dereferencing outside the span and advancing past its end are
// reported. A loop makes its iterator with begin() once and compares it with
// a fresh end() at every step, so a change of the array while the loop runs
// is reported at the next comparison:
//
//   for (auto it = array.begin(); it != array.end(); ++it) use(*it);
//
// Every check here reports through the assertion hook from ryarray_i. After a
// report, an out-of-range access or dereference yields a scratch element that
// belongs to no array (null when read; a write to it is lost), a mismatched
// comparison compares positions as usual, and an advance past the end leaves
// the iterator where it was.
#ifndef RYARRAY_I_H
#define RYARRAY_I_H

#include "ryarray_t.h"

namespace ryarray_internal {

// The element handed out after a reported out-of-range access. Per thread, so
// that misuse on two threads does not race; reset at every use.
template <typename E>
E& scratch_element() {
  static thread_local E scratch;
  scratch = nullptr;
  return scratch;
}

}  // namespace ryarray_internal

template <typename E, typename A>
class RyArray<E, A>::iterator {
 public:
  iterator(E* position, E* start, E* end) : position_(position), start_(start), end_(end) {}

  bool operator==(const iterator& other) const {
    (void)VMB_REPORT_IF(start_ != other.start_ || end_ != other.end_);
    return position_ == other.position_;
  }
  bool operator!=(const iterator& other) const { return !(*this == other); }

  E& operator*() const {
    if (VMB_REPORT_IF(position_ == nullptr || position_ < start_ || position_ >= end_)) {
      return ryarray_internal::scratch_element<E>();
    }
    return *position_;
  }

  iterator& operator++() {
    if (VMB_REPORT_IF(position_ >= end_)) return *this;
    ++position_;
    return *this;
  }

 private:
  E* position_;
  E* start_;
  E* end_;
};

template <typename E, typename A>
const E& RyArray<E, A>::operator[](std::uint64_t index) const {
  if (VMB_REPORT_IF(index >= count_)) return ryarray_internal::scratch_element<E>();
  return storage_[index];
}

template <typename E, typename A>
E& RyArray<E, A>::operator[](std::uint64_t index) {
  if (VMB_REPORT_IF(index >= count_)) return ryarray_internal::scratch_element<E>();
  return storage_[index];
}

template <typename E, typename A>
typename RyArray<E, A>::iterator RyArray<E, A>::begin() {
  return iterator(storage_, storage_, storage_ + count_);
}

template <typename E, typename A>
typename RyArray<E, A>::iterator RyArray<E, A>::end() {
  return iterator(storage_ + count_, storage_, storage_ + count_);
}

#endif  // RYARRAY_I_H
