// The permission requests as the partition manager sees them (all eight
// words of each call), and the requests ApplyImagePermissions makes for each
// kind of section.
#include <gtest/gtest.h>

#include "Ffa.h"
#include "core/loader/PagePermissions.h"
#include "tests/core/loader/LoaderTestSupport.h"
#include "tests/support/TestConduit.h"

namespace {

using namespace LoaderTest;

// A query names the service operation in word 3 and the address in word 4, and the last three
// words must be zero. The address is passed on as given, with its offset inside the page.
SupervisorCallWords QueryWords(uint32_t Address) {
  return {FFA_MSG_SEND_DIRECT_REQ, 3, 0, MEMORY_ATTRIBUTES_GET_ID, Address, 0, 0, 0};
}

// Unlike a query, a change also fills word 5 with a page count and word 6 with the complete new
// permission word, so a caller has to know the bits it wants to keep.
SupervisorCallWords ChangeWords(uint32_t Address, uint32_t Pages, uint32_t Permissions) {
  return {FFA_MSG_SEND_DIRECT_REQ, 3, 0, MEMORY_ATTRIBUTES_SET_ID, Address, Pages, Permissions, 0};
}

// Answers every query with Current and every change with success.
RecordingConduit::Responder PermissionService(uint32_t Current) {
  // Current is captured by value because the responder runs after this function has returned.
  return [Current](const SupervisorCallWords &Request) {
    // The reply value is signed and a negative one means an error, so Current has to stay at or
    // below 0x7FFFFFFF to read as permissions.
    return DirectResponseReply(
        Request[3] == MEMORY_ATTRIBUTES_GET_ID ? static_cast<INT32>(Current) : 0, 3u << 16);
  };
}

TEST(PagePermissions, QueryAsksForThePageOfTheAddress) {
  // The address lies above 4 GiB, and only its low 32 bits fit the request word: 0x180004123 goes
  // out as 0x80004123, still with page offset 0x123.
  RecordingConduit Conduit(PermissionService(0x5));
  UINT32 Permissions = 0;
  EXPECT_EQ(Halvard::QueryPagePermissions(0x1'8000'4123ull, &Permissions), EFI_SUCCESS);
  EXPECT_EQ(Permissions, 0x5u);
  ASSERT_EQ(Conduit.CallCount(), 1u);
  EXPECT_EQ(Conduit.Call(0), QueryWords(0x80004123u));

  // Permissions still holds 0x5 from the first query, so the zero expected below shows that a
  // failed query clears the output.
  Conduit.AnswerNext(FfaErrorReply(FFA_RET_DENIED));
  EXPECT_EQ(Halvard::QueryPagePermissions(0x1000, &Permissions), EFI_ACCESS_DENIED);
  EXPECT_EQ(Permissions, 0u);
  // Here the call itself succeeds and the service answers with a negative value, which is mapped
  // to a status separately from an FF-A error.
  Conduit.AnswerNext(DirectResponseReply(-1));
  EXPECT_EQ(Halvard::QueryPagePermissions(0x1000, &Permissions), EFI_UNSUPPORTED);
  EXPECT_EQ(Permissions, 0u);
}

TEST(PagePermissions, ChangeCountsWholePagesFromAnUnroundedAddress) {
  RecordingConduit Conduit;
  // The count depends on the length alone, rounded up to 0x1000: 0x2001 gives 3, while 0x2000
  // gives 2 although the address starts 0x234 into its page. In the last case only the low 32 bits
  // of the length count, leaving 0x1000 and so one page.
  const struct {
    UINT64 Length;
    uint32_t Pages;
  } Cases[] = {{0, 0}, {1, 1}, {0x1000, 1}, {0x2000, 2}, {0x2001, 3}, {0x1'0000'0000'1000ull, 1}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(Halvard::ChangePagePermissions(0x40001234, Case.Length, 0x7), EFI_SUCCESS);
  }
  // This is fatal on a mismatch, so the loop below does not index calls that were not recorded.
  ASSERT_EQ(Conduit.CallCount(), std::size(Cases));
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    EXPECT_EQ(Conduit.Call(Index), ChangeWords(0x40001234, Cases[Index].Pages, 0x7))
        << "length 0x" << std::hex << Cases[Index].Length;
  }
  Conduit.AnswerNext(DirectResponseReply(-5));
  EXPECT_EQ(Halvard::ChangePagePermissions(0x1000, 1, 0x3), EFI_OUT_OF_RESOURCES);
}

TEST(PagePermissions, EachOperationChangesOnePropertyOfTheCurrentWord) {
  using Operation = EFI_STATUS (*)(UINT64, UINT64);
  // Bit 0x2 means read-only and bit 0x4 means execute-never. Each operation sets or clears one of
  // them: 0x5 becomes 0x7 for read-only, 0x7 becomes 0x3 for executable. The last row has every
  // bit set that a non-negative reply can hold, and loses only 0x4.
  const struct {
    const char *Name;
    Operation Change;
    uint32_t Current;
    uint32_t Expected;
  } Cases[] = {
      {"ReadOnly", Halvard::SetPagesReadOnly, 0x5, 0x7},
      {"ReadOnlyKeepsExecutable", Halvard::SetPagesReadOnly, 0x1, 0x3},
      {"ReadWrite", Halvard::SetPagesReadWrite, 0x7, 0x5},
      {"ReadWriteKeepsExecutable", Halvard::SetPagesReadWrite, 0x3, 0x1},
      {"NoExecute", Halvard::SetPagesNoExecute, 0x3, 0x7},
      {"Executable", Halvard::SetPagesExecutable, 0x7, 0x3},
      {"ExecutableKeepsOtherBits", Halvard::SetPagesExecutable, 0x7FFFFFFF, 0x7FFFFFFB},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new conduit for each case restarts the call list, so the query is at index 0 and the
    // change at index 1.
    RecordingConduit Conduit(PermissionService(Case.Current));
    EXPECT_EQ(Case.Change(0x20003000, 0x1800), EFI_SUCCESS);
    // The query has to come first, since the change sends a whole word built from its answer. The
    // length 0x1800 rounds up to two pages.
    ASSERT_EQ(Conduit.CallCount(), 2u);
    EXPECT_EQ(Conduit.Call(0), QueryWords(0x20003000));
    EXPECT_EQ(Conduit.Call(1), ChangeWords(0x20003000, 2, Case.Expected));
  }

  // A failed query changes nothing and is returned.
  RecordingConduit Conduit;
  // Without the current word there is nothing to build a change from, so the one recorded call is
  // the query.
  Conduit.AnswerNext(FfaErrorReply(FFA_RET_BUSY));
  EXPECT_EQ(Halvard::SetPagesReadOnly(0x20003000, 0x1000), EFI_NOT_READY);
  EXPECT_EQ(Conduit.CallCount(), 1u);
}

// The conduit does not remember changes: a second query for the same page answers 0x5 again.
// Expected words are therefore worked out from 0x5 each time, so making code executable after
// read-only sends 0x1, not 0x3.
class ApplyImagePermissions : public ::testing::Test {
protected:
  // Queries answer read-write and execute-never, as fresh data pages are.
  RecordingConduit Conduit{PermissionService(0x5)};
};

// No test step asks for permissions directly; the requests come from loading the image. Comparing
// the complete list also checks their order and that .data caused none.
TEST_F(ApplyImagePermissions, CodeBecomesReadOnlyExecutableAndConstantsReadOnly) {
  ImageTools::ImageSpec Spec;
  Spec.Name = "Quillon";
  Spec.DataVirtualSize = 0x1800;
  const auto Written = ImageTools::BuildImage(Spec);
  ImageFile File(Written.Bytes);
  LoadOutcome Loaded = LoadImage(File);
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS);
  const uint32_t Base = Loaded.Pages->Address();
  const auto &Sections = Written.Layout.Sections;
  // Addresses are taken from the written layout because the size of .data can move the section
  // behind it. Index 2 is .data and is left out.
  const uint32_t Text = Base + Sections[0].VirtualAddress;
  const uint32_t Rdata = Base + Sections[1].VirtualAddress;
  const uint32_t Reloc = Base + Sections[3].VirtualAddress;
  // .data (writable) is left as its pages are.
  const std::vector<SupervisorCallWords> Expected = {
      QueryWords(Text),  ChangeWords(Text, 1, 0x7),  QueryWords(Text),  ChangeWords(Text, 1, 0x1),
      QueryWords(Rdata), ChangeWords(Rdata, 1, 0x7), QueryWords(Reloc), ChangeWords(Reloc, 1, 0x7),
  };
  EXPECT_EQ(Conduit.Calls(), Expected);
}

TEST_F(ApplyImagePermissions, TeImageBecomesExecutableAsAWhole) {
  ImageTools::ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.Te = true;
  const auto Written = ImageTools::BuildImage(Spec);
  ImageFile File(Written.Bytes);
  LoadOutcome Loaded = LoadImage(File);
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS);
  const uint32_t Load = Loaded.Pages->Address();
  ASSERT_EQ(Load % 0x1000, 0u);
  // The size is rounded up so that a partly filled last page is covered too. A single request for
  // the whole image clears only 0x4, so its pages stay writable.
  const uint32_t Pages = static_cast<uint32_t>((Loaded.Record.ImageSize + 0xFFF) / 0x1000);
  const std::vector<SupervisorCallWords> Expected = {QueryWords(Load),
                                                     ChangeWords(Load, Pages, 0x1)};
  EXPECT_EQ(Conduit.Calls(), Expected);
}

TEST_F(ApplyImagePermissions, TeImageRelocatedInPlaceIsLeftAlone) {
  // Its headers now name where it runs, so the pass sees it at its link address.
  ImageTools::ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.Te = true;
  InPlaceImage Image;
  // Place has to come first, because it fills the record that RelocateImage works from.
  ASSERT_EQ(Image.Place(ImageTools::BuildImage(Spec).Bytes), EFI_SUCCESS);
  ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  EXPECT_EQ(Conduit.CallCount(), 0u);
}

TEST_F(ApplyImagePermissions, LeavesSectionsThatReachOutsideTheImageAlone) {
  // In the default layout .rdata starts at 0x2000, so a size of 0x4000 takes it to 0x6000, past
  // the image end at 0x5000.
  ImageTools::ImageSpec Spec;
  Spec.Name = "Pellin";
  auto Written = ImageTools::BuildImage(Spec);
  // .rdata claims the pages after the image.
  Set<uint32_t>(
      Written.Bytes,
      SectionHeaderOffset(Written.Layout, 1) + offsetof(IMAGE_SECTION_HEADER, VirtualSize), 0x4000);
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record = File.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&Record), EFI_SUCCESS);
  // Nothing is loaded at this address. The pass reads the headers through the record's source and
  // uses the address just to compute the requests.
  Record.LoadAddress = 0x10000000;
  Halvard::ApplyImagePermissions(&Record);
  const std::vector<SupervisorCallWords> Expected = {
      QueryWords(0x10001000), ChangeWords(0x10001000, 1, 0x7),
      QueryWords(0x10001000), ChangeWords(0x10001000, 1, 0x1),
      QueryWords(0x10004000), ChangeWords(0x10004000, 1, 0x7),
  };
  // The requests for .reloc show that the pass goes on to later sections after skipping .rdata.
  EXPECT_EQ(Conduit.Calls(), Expected);
}

} // namespace
