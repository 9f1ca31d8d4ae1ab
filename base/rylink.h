// RyLink is the node of the base library's intrusive doubly linked list.
//
// A link knows only its neighbours; RyLinkList (rylinklist.h) strings links
// together and, when it is destroyed, deletes the links it still holds through
// this class's virtual destructor. Derived node types add their payload after
// the two link words.
//
// Destroying a link changes no other link and no list: a link may be destroyed
// while its words still point into a live list, and it is the list's business
// to unlink a node before the node goes away.
#ifndef RYLINK_H
#define RYLINK_H

#include "vexary_export.h"

class VEXARY_API RyLink {
 public:
  RyLink() : next(nullptr), prev(nullptr) {}
  RyLink(const RyLink&) = default;
  RyLink& operator=(const RyLink&) = default;
  virtual ~RyLink();

  RyLink* next;  // the following node, null for the last one
  RyLink* prev;  // the preceding node, null for the first one
};

#endif  // RYLINK_H
