#include "rylinklist.h"

RyLinkList::RyLinkList() : position_cache{0, 0}, first_link(nullptr), last_link(nullptr) {}

RyLinkList::RyLinkList(const RyLinkList& /*other*/) : RyLinkList() {}

RyLinkList::~RyLinkList() {
  RyLink* link = first_link;
  while (link != nullptr) {
    RyLink* const next = link->next;
    delete link;
    link = next;
  }
  first_link = last_link = nullptr;
  reset_position_cache();
}

void RyLinkList::splice_out(RyLink* link) {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    first_link = link->next;
  }
  if (link->next != nullptr) {
    link->next->prev = link->prev;
  } else {
    last_link = link->prev;
  }
  link->next = link->prev = nullptr;
}

namespace {

// The link at `position` of the list that starts at `first`, or null when the
// position is the end of the list. Walks on from the cached position when
// that lies at or before the target.
RyLink* link_at(const std::uintptr_t (&position_cache)[2], RyLink* first, std::uint64_t position) {
  std::uint64_t index = 0;
  RyLink* link = first;
  if (position_cache[0] != 0 && position_cache[0] - 1 <= position) {
    index = position_cache[0] - 1;
    link = reinterpret_cast<RyLink*>(position_cache[1]);
  }
  while (link != nullptr && index < position) {
    link = link->next;
    ++index;
  }
  return link;
}

}  // namespace

void RyLinkList::splice_sequence(std::uint64_t position, std::uint64_t length, RyLinkList* source,
                                 RyLinkList* removed) {
  // The range [start, after) is taken out; `before` is the link ahead of it.
  RyLink* const start = link_at(position_cache, first_link, position);
  RyLink* before = start != nullptr ? start->prev : last_link;
  RyLink* range_last = nullptr;
  RyLink* after = start;
  for (std::uint64_t i = 0; i < length && after != nullptr; ++i) {
    range_last = after;
    after = after->next;
  }
  const bool taking = range_last != nullptr;

  RyLink* insert_first = nullptr;
  RyLink* insert_last = nullptr;
  if (source != nullptr && source != this && source->first_link != nullptr) {
    insert_first = source->first_link;
    insert_last = source->last_link;
    source->first_link = source->last_link = nullptr;
    source->reset_position_cache();
  }

  // Close the list over the gap, or over the inserted chain.
  RyLink* const join_first = insert_first != nullptr ? insert_first : after;
  RyLink* const join_last = insert_last != nullptr ? insert_last : before;
  if (before != nullptr) {
    before->next = join_first;
  } else {
    first_link = join_first;
  }
  if (after != nullptr) {
    after->prev = join_last;
  } else {
    last_link = join_last;
  }
  if (insert_first != nullptr) {
    insert_first->prev = before;
    insert_last->next = after;
  }

  if (taking) {
    start->prev = nullptr;
    range_last->next = nullptr;
    if (removed != nullptr) {
      removed->reset_position_cache();
      start->prev = removed->last_link;
      if (removed->last_link != nullptr) {
        removed->last_link->next = start;
      } else {
        removed->first_link = start;
      }
      removed->last_link = range_last;
    } else {
      RyLink* link = start;
      while (link != nullptr) {
        RyLink* const next = link->next;
        delete link;
        link = next;
      }
    }
  }

  // Remember where the splice happened: the next positional access near it
  // need not walk from the front.
  RyLink* const at_position = insert_first != nullptr ? insert_first : after;
  if (at_position != nullptr) {
    position_cache[0] = static_cast<std::uintptr_t>(position) + 1;
    position_cache[1] = reinterpret_cast<std::uintptr_t>(at_position);
  } else {
    reset_position_cache();
  }
}
