// The dispatcher over volumes built with the tools: the order the
// expressions give, the records it keeps, and drivers that cannot be loaded
// or fail their entry. The evaluation of the expressions themselves is in
// DepexTest.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "Ffa.h"
#include "ImageBinding.h"
#include "core/dispatch/Dispatcher.h"
#include "core/services/CoreServices.h"
#include "tests/core/dispatch/DispatchFixture.h"

using namespace DispatchTest;

namespace {

class DispatcherTest : public DispatcherFixture {};

// Started lists the drivers expected to run, in order; a driver left out of it is expected not to
// run.
struct OrderCase {
  const char *Name;
  std::vector<Driver> Drivers;
  Order Started;
};

class DispatchOrderTest : public DispatcherFixture,
                          public ::testing::WithParamInterface<OrderCase> {};

// X is the one driver here that installs ProtocolG, so cases with a PUSH of it wait for X. The
// other drivers get the default succeeding entry from Dispatch.
TEST_P(DispatchOrderTest, DriversStartInTheOrderTheirExpressionsGive) {
  Binding.Bind("X", Installs(ProtocolG));
  Dispatch(GetParam().Drivers);
  EXPECT_EQ(Started(), GetParam().Started);
}

// BEFORE and AFTER name a driver's file, not a protocol, so this is the GUID that X carries as its
// file name.
const EFI_GUID FileX = TestGuid(0x58);

// In the first case B and A have no readiness of their own: when X is scheduled, B goes directly
// in front of it and A directly behind, while Y keeps its earlier place. In AndOrNot, X starts
// first because FALSE NOT is true. Once it has installed ProtocolG, And sees true and not false,
// Or sees false or true, and Never sees true and false, so it stays behind.
INSTANTIATE_TEST_SUITE_P(
    Orders, DispatchOrderTest,
    ::testing::Values(
        // Both listed before X, and Y is ready in the same pass as X.
        OrderCase{"BeforeAndAfterStickToX",
                  {{"B", TestGuid(1), Expression("BEFORE " + Text(FileX))},
                   {"A", TestGuid(2), Expression("AFTER " + Text(FileX))},
                   {"Y", TestGuid(3), Expression("TRUE")},
                   {"X", FileX, Expression("TRUE")},
                   {"Z", TestGuid(4), Expression("TRUE")}},
                  {"Y", "B", "X", "A", "Z"}},
        OrderCase{"NeitherRunsWhenXNeverBecomesReady",
                  {{"B", TestGuid(1), Expression("BEFORE " + Text(FileX))},
                   {"A", TestGuid(2), Expression("AFTER " + Text(FileX))},
                   {"X", FileX, Expression("PUSH " + Text(Missing))},
                   {"Y", TestGuid(3), Expression("TRUE")}},
                  {"Y"}},
        OrderCase{"StandaloneFilesAfterAllMmFiles",
                  {{"M1", TestGuid(1), Expression("TRUE"), EFI_FV_FILETYPE_MM},
                   {"S1", TestGuid(2), Expression("TRUE"), EFI_FV_FILETYPE_MM_STANDALONE},
                   {"M2", TestGuid(3), Expression("TRUE"), EFI_FV_FILETYPE_MM},
                   {"S2", TestGuid(4), Expression("TRUE"), EFI_FV_FILETYPE_MM_STANDALONE}},
                  {"M1", "M2", "S1", "S2"}},
        OrderCase{"AndOrNot",
                  {{"And", TestGuid(1),
                    Expression("PUSH " + Text(ProtocolG) + " PUSH " + Text(Missing) + " NOT AND")},
                   {"Or", TestGuid(2),
                    Expression("PUSH " + Text(Missing) + " PUSH " + Text(ProtocolG) + " OR")},
                   {"Never", TestGuid(3),
                    Expression("PUSH " + Text(ProtocolG) + " PUSH " + Text(Missing) + " AND")},
                   {"X", FileX, Expression("FALSE NOT")}},
                  {"X", "And", "Or"}},
        // Files that share a name and each wait to run before it must not
        // schedule each other without end.
        OrderCase{"SharedNamesBeforeEachOther",
                  {{"B1", FileX, Expression("BEFORE " + Text(FileX))},
                   {"B2", FileX, Expression("BEFORE " + Text(FileX))},
                   {"X", FileX, Expression("TRUE")}},
                  {"B2", "B1", "X"}}),
    [](const ::testing::TestParamInfo<OrderCase> &Info) { return Info.param.Name; });

// M2's header is damaged, and the walk over the volume cannot go past it, so M3 is lost as well
// although it is intact. S1 lies in front of the damage and is still found, even though its type
// is dispatched after the MM files.
TEST_F(DispatcherTest, ACorruptFileHeaderHidesTheFilesBehindIt) {
  std::vector<VolumeTools::FileSpec> Files = {
      DriverFile({"M1", TestGuid(1), Expression("TRUE")}),
      DriverFile({"S1", TestGuid(2), Expression("TRUE"), EFI_FV_FILETYPE_MM_STANDALONE}),
      DriverFile({"M2", TestGuid(3), Expression("TRUE")}),
      DriverFile({"M3", TestGuid(4), Expression("TRUE")})};
  Volume = std::make_unique<PlacedVolume>(BuildVolume(Files));
  // Flips one bit in the header checksum of the placed copy, so the header no longer sums to zero.
  // This has to happen before the scan, which is when files are discovered.
  reinterpret_cast<uint8_t *>(
      Volume->FileNamed(TestGuid(3)))[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] ^= 1;
  // The hidden drivers are bound too, so their absence from the start list cannot be put down to a
  // missing entry.
  for (const char *Name : {"M1", "S1", "M2", "M3"}) {
    Binding.Bind(Name, [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  }
  ASSERT_EQ(Halvard::ScanFirmwareVolume(Volume->Header()), EFI_SUCCESS);
  Halvard::RunDispatcher();
  EXPECT_EQ(Started(), (Order{"M1", "S1"}));
}

// NoDepex is skipped and M2 behind it still starts. NoImage ends the search among MM files, which
// hides M3. Standalone files are searched separately, so S1 starts although it lies behind
// NoImage.
TEST_F(DispatcherTest, AFileWithoutAnImageEndsItsTypeAndOneWithoutAnExpressionIsPassedOver) {
  VolumeTools::FileSpec NoDepex = DriverFile({"NoDepex", TestGuid(2), {}});
  // DriverFile puts the dependency section first by default, so erasing the first section leaves
  // just the image.
  NoDepex.Sections.erase(NoDepex.Sections.begin());
  VolumeTools::FileSpec NoImage = {TestGuid(4), EFI_FV_FILETYPE_MM, {}};
  NoImage.Sections.push_back(VolumeTools::DepexSection(Expression("TRUE")));
  std::vector<VolumeTools::FileSpec> Files = {
      DriverFile({"M1", TestGuid(1), Expression("TRUE")}),
      NoDepex,
      DriverFile({"M2", TestGuid(3), Expression("TRUE")}),
      NoImage,
      DriverFile({"M3", TestGuid(5), Expression("TRUE")}),
      DriverFile({"S1", TestGuid(6), Expression("TRUE"), EFI_FV_FILETYPE_MM_STANDALONE})};
  Volume = std::make_unique<PlacedVolume>(BuildVolume(Files));
  for (const char *Name : {"M1", "NoDepex", "M2", "M3", "S1"}) {
    Binding.Bind(Name, [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  }
  ASSERT_EQ(Halvard::ScanFirmwareVolume(Volume->Header()), EFI_SUCCESS);
  // Scanning the same volume again adds nothing.
  ASSERT_EQ(Halvard::ScanFirmwareVolume(Volume->Header()), EFI_SUCCESS);
  // Each name appears once in the expected order, which also shows that the second scan created no
  // duplicate records.
  Halvard::RunDispatcher();
  EXPECT_EQ(Started(), (Order{"M1", "M2", "S1"}));
}

// Next becomes ready just in a second pass, after Maker has installed its protocol. That gives the
// dispatcher an occasion to try Broken again, which it must not take.
TEST_F(DispatcherTest, AnUnloadableImageIsMarkedInitializedAndNeverRetried) {
  Driver Broken = {"Broken", TestGuid(1), Expression("TRUE")};
  // Differs from the default machine of Driver, and that is what makes loading fail. Dispatch
  // still binds a succeeding entry, so the failure comes before any entry is called.
  Broken.Machine = 0x014C;
  Binding.Bind("Maker", Installs(ProtocolG));
  Dispatch({Broken,
            {"Maker", TestGuid(2), Expression("TRUE")},
            {"Next", TestGuid(3), Expression("PUSH " + Text(ProtocolG))}});
  EXPECT_EQ(Started(), (Order{"Maker", "Next"}));
  Halvard::MM_DRIVER_RECORD *Driver = Record(TestGuid(1));
  EXPECT_TRUE(Driver->Initialized);
  EXPECT_FALSE(Driver->Scheduled);
  EXPECT_FALSE(Driver->Dependent);
  // Zero entry point and zero pages: a failed load leaves no trace of an image in the record.
  EXPECT_EQ(Driver->EntryPoint, 0u);
  EXPECT_EQ(Driver->NumberOfPages, 0u);
  // The binding was not asked to call this image; a refusal would mean that the dispatcher had
  // tried to enter it.
  EXPECT_TRUE(Binding.Refusals().empty());
  EXPECT_FALSE(Halvard::RequestDispatch);
}

TEST_F(DispatcherTest, ADriverWhoseEntryFailsLosesItsPages) {
  Binding.Bind("Failing", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_DEVICE_ERROR; });
  Dispatch(
      // Failing loads last, so that nothing is loaded into its pages after it.
      {{"Keeping", TestGuid(2), Expression("TRUE")}, {"Failing", TestGuid(1), Expression("TRUE")}});
  ASSERT_EQ(Started(), (Order{"Keeping", "Failing"}));
  Halvard::MM_DRIVER_RECORD *Failed = Record(TestGuid(1));
  Halvard::MM_DRIVER_RECORD *Kept = Record(TestGuid(2));
  // The record keeps its buffer address and page count after the entry failed. The checks below
  // rely on both to find the pages that were given back.
  ASSERT_NE(Failed->NumberOfPages, 0u);
  ASSERT_NE(Kept->NumberOfPages, 0u);
  // A failed entry counts as done, so the driver is not started a second time.
  EXPECT_TRUE(Failed->Initialized);

  // The entry point lies in the pages and the descriptor there was relocated.
  EXPECT_GE(Kept->EntryPoint, Kept->ImageBuffer);
  // The end is exclusive: with 3 pages the entry point must lie less than 0x3000 above the buffer.
  EXPECT_LT(Kept->EntryPoint, Kept->ImageBuffer + Kept->NumberOfPages * EFI_PAGE_SIZE);
  // The binding reports the descriptor's address without bit 0 of the entry point, so that bit is
  // cleared before comparing.
  EXPECT_EQ(Binding.DescriptorAddresses().at("Keeping"), (Kept->EntryPoint & ~1ull));

  // They go back as data, read-write and never executable, in one request.
  const SupervisorCallWords Restore = {FFA_MSG_SEND_DIRECT_REQ,
                                       PERMISSION_SERVICE_ENDPOINT_ID,
                                       0,
                                       MEMORY_ATTRIBUTES_SET_ID,
                                       static_cast<UINT32>(Failed->ImageBuffer),
                                       Failed->NumberOfPages,
                                       MEMORY_PERMISSION_READ_WRITE |
                                           MEMORY_PERMISSION_EXECUTE_NEVER,
                                       0};
  // The request must be the last one made, another reason why Failing loads last: loading a
  // further driver could add calls behind it. Start address and page count cover the whole image
  // at once.
  EXPECT_EQ(Conduit.Calls().back(), Restore);

  // AllocateAddress asks for exactly these pages, so success proves that the whole range is free
  // again.
  EFI_PHYSICAL_ADDRESS Memory = Failed->ImageBuffer;
  EXPECT_EQ(Core.Mmst()->MmAllocatePages(AllocateAddress, EfiRuntimeServicesData,
                                         Failed->NumberOfPages, &Memory),
            EFI_SUCCESS);
  // Memory is set anew because the call takes it by pointer. One page of the driver that succeeded
  // is enough to show that its range is still allocated.
  Memory = Kept->ImageBuffer;
  EXPECT_NE(Core.Mmst()->MmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Memory),
            EFI_SUCCESS);
}

TEST_F(DispatcherTest, AnImageWhoseDescriptorWasNotRelocatedIsRefusedByTheBinding) {
  // The image binding sees each entry after loading: it refuses the call
  // when the descriptor does not hold its run address, as a failed entry.
  Dispatch({{"Kept", TestGuid(1), Expression("TRUE")}});
  // The regular dispatch must succeed first, so the refusal below can be blamed on the changed
  // descriptor alone.
  ASSERT_EQ(Started(), (Order{"Kept"}));
  Halvard::MM_DRIVER_RECORD *Driver = Record(TestGuid(1));
  // Clearing bit 0 gives the descriptor's address; the word 24 bytes into it holds the address it
  // expects to run at. Moving that value by 0x1000 makes it disagree with where the descriptor
  // really lies.
  auto *SelfAddress =
      reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Driver->EntryPoint & ~1ull) + 24);
  *SelfAddress += 0x1000;
  // Calls the binding directly, because the driver has already run and the dispatcher would not
  // enter it again.
  EXPECT_EQ(ImageBindingCallEntry(Driver->EntryPoint, nullptr, Core.Mmst()), EFI_LOAD_ERROR);
  EXPECT_EQ(Binding.Refusals().size(), 1u);
}

} // namespace
