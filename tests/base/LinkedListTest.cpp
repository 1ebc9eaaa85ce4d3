/*
 * Checks an intrusive doubly linked list through records that live on the test's stack. The tests
 * put a record's Link into a list under a head, walk it with macros that turn links back into
 * records, and compare the values met with the expected order. The head must be initialised before
 * the first insertion. Removal relinks the neighbours and frees nothing, since the records belong
 * to the test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/LinkedList.h"

namespace {

struct RECORD {
  UINT32 Signature;
  // Sits behind Signature, so its address differs from the record's and the mapping back has a
  // real offset to subtract.
  LIST_ENTRY Link;
  UINT32 Value;
};

std::vector<UINT32> Values(LIST_ENTRY *Head) {
  std::vector<UINT32> Out;
  for (RECORD &Record : LIST_RECORDS(Head, RECORD, Link)) {
    Out.push_back(Record.Value);
  }
  return Out;
}

TEST(LinkedList, InsertsAtHeadAndTailAndRemoves) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  RECORD Records[4] = {{0, {}, 1}, {0, {}, 2}, {0, {}, 3}, {0, {}, 4}};
  InsertTailList(&Head, &Records[1].Link);
  InsertTailList(&Head, &Records[2].Link);
  InsertHeadList(&Head, &Records[0].Link);
  InsertTailList(&Head, &Records[3].Link);
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(Values(&Head), (std::vector<UINT32>{1, 2, 3, 4}));
  EXPECT_EQ(Head.BackLink, &Records[3].Link);

  EXPECT_EQ(RemoveEntryList(&Records[1].Link), &Records[2].Link);
  EXPECT_FALSE(IsNodeLinked(&Records[1].Link));
  EXPECT_TRUE(IsNodeLinked(&Records[2].Link));
  EXPECT_EQ(Values(&Head), (std::vector<UINT32>{1, 3, 4}));
  RemoveEntryList(&Records[0].Link);
  RemoveEntryList(&Records[3].Link);
  RemoveEntryList(&Records[2].Link);
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST(LinkedList, SafeWalkAllowsRemovingTheCurrentRecord) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  RECORD Records[5];
  for (UINT32 Index = 0; Index < 5; Index++) {
    Records[Index] = {0, {}, Index};
    InsertTailList(&Head, &Records[Index].Link);
  }
  std::vector<UINT32> Seen;
  for (RECORD &Record : LIST_RECORDS_SAFE(&Head, RECORD, Link)) {
    Seen.push_back(Record.Value);
    if (Record.Value % 2 == 0) {
      RemoveEntryList(&Record.Link);
      // The walk must hold the next link before the body runs: once record 0 is unlinked and its
      // pointers are null, nothing in it leads on to record 1.
      Record.Link = {nullptr, nullptr}; // as if freed and reused
    }
  }
  EXPECT_EQ(Seen, (std::vector<UINT32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Values(&Head), (std::vector<UINT32>{1, 3}));
}

TEST(LinkedList, RecordOfMapsTheLinkBack) {
  RECORD Record{0x12345678, {}, 9};
  EXPECT_EQ(RECORD_OF(&Record.Link, RECORD, Link), &Record);
}

} // namespace
