// RyLinkList is the head of the base library's intrusive doubly linked list of
// RyLink nodes (rylink.h).
//
// It is a base for typed lists: every member is protected, and a derived list
// decides what its nodes are and how it counts them. The list owns the links
// it holds: its destructor deletes each of them through RyLink's virtual
// destructor. It keeps no count and no lock; a list shared between threads is
// serialised by its user.
//
// The position cache speeds up positional access by splice_sequence. A derived
// list that changes links itself (appending, unlinking) zeroes both words
// first; splice_sequence keeps the cache right by itself.
#ifndef RYLINKLIST_H
#define RYLINKLIST_H

#include <cstdint>

#include "rylink.h"
#include "vexary_export.h"

class VEXARY_API RyLinkList {
 protected:
  // An empty list.
  RyLinkList();
  // Also an empty list: the source's links stay with the source, and the
  // derived list inserts copies of its elements itself.
  RyLinkList(const RyLinkList& other);
  RyLinkList& operator=(const RyLinkList&) = delete;
  // Deletes every link still in the list.
  virtual ~RyLinkList();

  // Unlinks `link`, which must be in this list, keeping the first, last and
  // neighbouring links right. The link is not destroyed.
  void splice_out(RyLink* link);

  // Takes the `length` links beginning at index `position` (0 is the first)
  // out of this list, puts all of `source`'s links in their place in order and
  // leaves `source` empty. The links taken out are appended to `removed` in
  // order, or deleted when `removed` is null. The caller has checked that the
  // range lies within the list and keeps the counts.
  void splice_sequence(std::uint64_t position, std::uint64_t length, RyLinkList* source,
                       RyLinkList* removed);

  // Both words zero means "nothing cached". Otherwise word 0 is a position
  // plus one and word 1 the address of the link at that position.
  std::uintptr_t position_cache[2];
  RyLink* first_link;
  RyLink* last_link;

 private:
  void reset_position_cache() { position_cache[0] = position_cache[1] = 0; }
};

#endif  // RYLINKLIST_H
