/*
 * Circular lists in which the head is itself a node, so inserting and removing need no null
 * checks. A head must be initialised before its first use.
 */
#include "base/LinkedList.h"

LIST_ENTRY *InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  return Head;
}

LIST_ENTRY *InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  // Reaches the old first node through Entry; in an empty list that is Head itself.
  Entry->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
  return Head;
}

LIST_ENTRY *InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
  return Head;
}

LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  // Pointing to itself makes a second removal change nothing.
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
  return Next;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *Head) {
  return Head->ForwardLink == Head;
}
