// LIST_ENTRY: the doubly linked list node of every record the core keeps.
// An empty head points to itself; so does a node that was removed.
#pragma once

#include "BaseTypes.h"

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 8);
