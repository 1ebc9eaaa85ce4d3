// The certificate database read as the store gives it back: nodes found by
// name and GUID within the content only, whatever its size fields claim, and
// a node dropped with the rest kept. Each content is a buffer of exactly its
// size, so that a read past it is caught.
#include <gtest/gtest.h>

#include "tests/variable/auth/CertDbBuilder.h"
#include "tests/variable/auth/SecureBootFixture.h"

using namespace Ostrel;

namespace {

constexpr EFI_GUID OTHER_GUID = {
    0xA1A2A3A4, 0xB1B2, 0xC1C2, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}};

// The result of one lookup. Offsets count from the start of the content, size word included, and
// stay 0 if the lookup does not set them.
struct NodeLookup {
  EFI_STATUS Status;
  UINTN CertOffset = 0;
  UINTN CertDataSize = 0;
  UINTN NodeOffset = 0;
  UINTN NodeSize = 0;
};

// The name is handed over as a NUL-terminated string, so the search has to compare it with node
// names that carry a length and no terminator.
NodeLookup Find(const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Content) {
  NodeLookup Result;
  Result.Status =
      FindCertDbNode(Name.c_str(), &Guid, Content.data(), Content.size(), &Result.CertOffset,
                     &Result.CertDataSize, &Result.NodeOffset, &Result.NodeSize);
  return Result;
}

TEST(CertDbNodes, ANodeIsFoundByItsWholeNameAndItsGuid) {
  // The wanted node comes last, behind one with the right name and the wrong GUID and one with the
  // right GUID and a longer name. Stopping at either would give a wrong offset.
  const Bytes Content = CertDbContent({{u"Var", OTHER_GUID},
                                       {u"Var1", PRIVATE_GUID, Bytes(5, 9)},
                                       {u"Var", PRIVATE_GUID, Bytes(32, 7)}});
  const NodeLookup Found = Find(u"Var", PRIVATE_GUID, Content);
  ASSERT_EQ(Found.Status, EFI_SUCCESS);
  // That is 4 + 66 + 41 = 111, so the record starts at 111 + 34 = 145.
  const UINTN Third = 4 + (28 + 6 + 32) + (28 + 8 + 5);
  EXPECT_EQ(Found.NodeOffset, Third);
  EXPECT_EQ(Found.NodeSize, 28u + 6 + 32);
  EXPECT_EQ(Found.CertOffset, Third + 28 + 6);
  EXPECT_EQ(Found.CertDataSize, 32u);
  EXPECT_EQ(Bytes(Content.begin() + Found.CertOffset, Content.end()), Bytes(32, 7));

  EXPECT_EQ(Find(u"Var1", PRIVATE_GUID, Content).CertDataSize, 5u);
  // Neither a prefix of a stored name nor an extension of it may match.
  EXPECT_EQ(Find(u"Va", PRIVATE_GUID, Content).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Find(u"Var12", PRIVATE_GUID, Content).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Find(u"Var", TestVendorGuid, Content).Status, EFI_NOT_FOUND);
  // Each output is optional: a caller may ask only whether the node exists.
  EXPECT_EQ(FindCertDbNode(u"Var", &PRIVATE_GUID, Content.data(), Content.size(), nullptr, nullptr,
                           nullptr, nullptr),
            EFI_SUCCESS);
  // A database without nodes is well formed, so the answer is not found rather than invalid.
  EXPECT_EQ(Find(u"Var", PRIVATE_GUID, {4, 0, 0, 0}).Status, EFI_NOT_FOUND);
}

TEST(CertDbNodes, ContentThatDoesNotHoldTogetherIsRefused) {
  CertDbEntry Short = {u"Other", OTHER_GUID};
  // A walk that advanced by this size would stay at the same node for ever.
  Short.NodeSize = 0;
  CertDbEntry Long = {u"Other", OTHER_GUID};
  // The node really takes 70 bytes; the one more that it claims lies just past the content.
  Long.NodeSize = 28 + 10 + 32 + 1;
  CertDbEntry Inconsistent = {u"Var", PRIVATE_GUID};
  Inconsistent.NodeSize = 28 + 6 + 32 + 4;
  CertDbEntry Wrapping = {u"Var", PRIVATE_GUID};
  // Doubled to bytes in 32 bits this becomes 0x20, a small and believable length, so the sum has
  // to be formed without wrapping.
  Wrapping.NameSize = 0x80000010;
  Bytes CutHeader = CertDbContent({{u"Other", OTHER_GUID}});
  // Three bytes after a whole node are too few for another 28-byte header. The content is now 4 +
  // 70 + 3 = 77 bytes, which fits in one byte, so changing the lowest byte of the size word is
  // enough.
  CutHeader.insert(CutHeader.end(), {1, 2, 3});
  CutHeader[0] = uint8_t(CutHeader.size());
  struct Case {
    const char *Name;
    Bytes Content;
  };
  const Case Cases[] = {
      {"under four bytes", {4, 0, 0}},
      {"a size word above the content", CertDbContent({}, 5)},
      {"a size word below the content", CertDbContent({{u"Var", PRIVATE_GUID}}, 4)},
      {"a node of size 0 on the way", CertDbContent({Short, {u"Var", PRIVATE_GUID}})},
      {"a node running past the end", CertDbContent({Long})},
      {"a node of the GUID whose sizes do not add up", CertDbContent({Inconsistent})},
      {"a name size that wraps", CertDbContent({Wrapping})},
      {"a header cut by the end", CutHeader},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    // Damaged content must be told apart from a missing node, which would be EFI_NOT_FOUND.
    EXPECT_EQ(Find(u"Var", PRIVATE_GUID, Each.Content).Status, EFI_INVALID_PARAMETER);
  }
  // The content is valid here, so the null argument is the only reason left for a refusal.
  const Bytes Content = CertDbContent({});
  EXPECT_EQ(FindCertDbNode(nullptr, &PRIVATE_GUID, Content.data(), Content.size(), nullptr, nullptr,
                           nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindCertDbNode(u"Var", nullptr, Content.data(), Content.size(), nullptr, nullptr,
                           nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindCertDbNode(u"Var", &PRIVATE_GUID, nullptr, 4, nullptr, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

// Removal on the real core: the node goes, the others stay in their order.
class CertDbRemovalTest : public SecureBootTest {
protected:
  // The variables A, B and C have to exist, or the start would drop their nodes as orphans before
  // a test could remove them.
  EFI_STATUS BootWith(const Bytes &Content) {
    return Boot(
        {{.Name = u"A", .Data = {1}, .Attributes = KEY_ATTRIBUTES, .Guid = PRIVATE_GUID},
         {.Name = u"B", .Data = {1}, .Attributes = KEY_ATTRIBUTES, .Guid = PRIVATE_GUID},
         {.Name = u"C", .Data = {1}, .Attributes = KEY_ATTRIBUTES, .Guid = PRIVATE_GUID},
         {.Name = u"certdb", .Data = Content, .Attributes = KEY_ATTRIBUTES, .Guid = CERT_DB_GUID}});
  }
};

TEST_F(CertDbRemovalTest, ANodeGoesAndTheRestStays) {
  const CertDbEntry A = {u"A", PRIVATE_GUID, Bytes(32, 1)};
  // The middle node is longer than its neighbours, so C has to move by B's own size: from offset 4
  // + 62 + 70 = 136 down to 66.
  const CertDbEntry B = {u"B", PRIVATE_GUID, Bytes(40, 2)};
  const CertDbEntry C = {u"C", PRIVATE_GUID, Bytes(32, 3)};
  ASSERT_EQ(BootWith(CertDbContent({A, B, C})), EFI_SUCCESS);
  EXPECT_EQ(RemoveCertDbNode(u"B", &PRIVATE_GUID, NV), EFI_SUCCESS);
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({A, C}));
  // Next come the last node and then the only one left, after which the size word stands alone.
  EXPECT_EQ(RemoveCertDbNode(u"C", &PRIVATE_GUID, NV), EFI_SUCCESS);
  EXPECT_EQ(RemoveCertDbNode(u"A", &PRIVATE_GUID, NV), EFI_SUCCESS);
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({}));
  // Forgets the earlier writes: removing from an empty database succeeds without writing the same
  // content again.
  Fvb.Writes.clear();
  EXPECT_EQ(RemoveCertDbNode(u"A", &PRIVATE_GUID, NV), EFI_SUCCESS) << "nothing left to drop";
  EXPECT_TRUE(Fvb.Writes.empty());
}

TEST_F(CertDbRemovalTest, WhatCannotBeRemovedIsReported) {
  ASSERT_EQ(BootWith(CertDbContent({{u"A", PRIVATE_GUID}})), EFI_SUCCESS);
  // As long as the database holds any node, a missing one is reported, unlike in an empty
  // database.
  EXPECT_EQ(RemoveCertDbNode(u"B", &PRIVATE_GUID, NV), EFI_NOT_FOUND);
  // The attributes choose the database: without NV it is certdbv, so A's node in certdb stays, as
  // the last check shows.
  EXPECT_EQ(RemoveCertDbNode(u"A", &PRIVATE_GUID, BS), EFI_SUCCESS) << "certdbv holds no node";
  EXPECT_EQ(RemoveCertDbNode(nullptr, &PRIVATE_GUID, NV), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RemoveCertDbNode(u"A", nullptr, NV), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({{u"A", PRIVATE_GUID}}));
}

// More than any content this layer writes is no content of its own: the
// start walks none of it, and nothing is removed from it or added to it.
TEST_F(CertDbRemovalTest, AnOversizedDatabaseIsNotTouched) {
  const size_t Limit = 0x2800 - 60 - 16;
  // The 4 is the size word and the 36 is the header of 28 with the 8 bytes of the name, so the
  // content ends one byte above the limit of 10164.
  const Bytes Content = CertDbContent({{u"Gone", PRIVATE_GUID, Bytes(Limit + 1 - 4 - 36, 5)}});
  ASSERT_EQ(Content.size(), Limit + 1);
  // Gone has no variable, so a start that walked this content would have dropped its node.
  ASSERT_EQ(BootWith(Content), EFI_SUCCESS);
  EXPECT_EQ(Read(CERT_DB).Data, Content);
  EXPECT_EQ(RemoveCertDbNode(u"Gone", &PRIVATE_GUID, NV), EFI_INVALID_PARAMETER);
  const VariableId Fresh = {u"Fresh", PRIVATE_GUID};
  // The signature is good, but a new variable of this kind needs a node for its signer, and the
  // write fails because none can be added.
  EXPECT_EQ(
      Write(Fresh, KEY_ATTRIBUTES,
            SignedWrite(Fresh.Name, Fresh.Guid, KEY_ATTRIBUTES, Time.Next(), {1}, Keys().Private)),
      EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(CERT_DB).Data, Content);
}

} // namespace
