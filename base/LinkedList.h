// LIST_ENTRY operations and typed walks over lists of records.
//
// A record keeps its LIST_ENTRY exactly where its layout puts it; a walk maps
// each link back to its record by the field's offset:
//
//   for (MMI_HANDLER_RECORD &Handler : LIST_RECORDS(&Head, MMI_HANDLER_RECORD, Link)) ...
//
// The plain walk reads the next link after the body ran. LIST_RECORDS_SAFE
// reads it before, so the body may remove (and free) the current record.
#pragma once

#include <type_traits>

#include "ListEntry.h"

LIST_ENTRY *InitializeListHead(LIST_ENTRY *Head);
LIST_ENTRY *InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
LIST_ENTRY *InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
// Unlinks Entry and leaves it pointing to itself; returns the link that followed it.
LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry);
BOOLEAN IsListEmpty(const LIST_ENTRY *Head);
// TRUE while Entry is linked into some list (a removed node points to itself).
inline BOOLEAN IsNodeLinked(const LIST_ENTRY *Entry) {
  return Entry->ForwardLink != Entry;
}

// The record that holds Link at Offset.
template <typename Record, UINTN Offset>
inline Record *RecordOf(LIST_ENTRY *Link) {
  static_assert(std::is_standard_layout_v<Record>, "records are plain structures");
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Link) - Offset);
}

#define RECORD_OF(Link, Record, Field) (RecordOf<Record, offsetof(Record, Field)>(Link))

template <typename Record, UINTN Offset, bool NextFirst>
class ListRecords {
public:
  class Iterator {
  public:
    explicit Iterator(LIST_ENTRY *Link) : Current(Link), Next(Link->ForwardLink) {}
    Record &operator*() const { return *RecordOf<Record, Offset>(Current); }
    Iterator &operator++() {
      if constexpr (NextFirst) {
        Current = Next;
      } else {
        Current = Current->ForwardLink;
      }
      Next = Current->ForwardLink;
      return *this;
    }
    bool operator!=(const Iterator &Other) const { return Current != Other.Current; }

  private:
    LIST_ENTRY *Current;
    LIST_ENTRY *Next;
  };

  explicit ListRecords(LIST_ENTRY *ListHead) : Head(ListHead) {}
  Iterator begin() const { return Iterator(Head->ForwardLink); }
  Iterator end() const { return Iterator(Head); }

private:
  LIST_ENTRY *Head;
};

#define LIST_RECORDS(Head, Record, Field)                                                          \
  (ListRecords<Record, offsetof(Record, Field), false>(Head))
#define LIST_RECORDS_SAFE(Head, Record, Field)                                                     \
  (ListRecords<Record, offsetof(Record, Field), true>(Head))
