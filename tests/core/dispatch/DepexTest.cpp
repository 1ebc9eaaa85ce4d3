// The evaluation of the drivers' dependency expressions, through dispatches
// of volumes built with the tools: what a PUSH finds and leaves behind, the
// evaluation stack, and expressions that end badly.
#include <gtest/gtest.h>

#include "base/AsanPoison.h"
#include "core/dispatch/Depex.h"
#include "core/dispatch/Dispatcher.h"
#include "tests/core/dispatch/DispatchFixture.h"

using namespace DispatchTest;

namespace {

class DepexTest : public DispatcherFixture {};

// In the first pass neither push finds ProtocolG, because Maker's entry has not run yet. Maker
// then installs it, and the next pass finds both waiting drivers ready, in volume order.
TEST_F(DepexTest, APushSatisfiedInAPassIsReadyInTheNextAndRewrittenToFF) {
  Binding.Bind("Maker", Installs(ProtocolG));
  Dispatch({{"Early", TestGuid(1), Expression("PUSH " + Text(ProtocolG))},
            {"Maker", TestGuid(2), Expression("TRUE")},
            // Listed after Maker, yet evaluated before Maker ran in the same pass.
            {"Late", TestGuid(3), Expression("PUSH " + Text(ProtocolG))}});
  EXPECT_EQ(Started(), (Order{"Maker", "Early", "Late"}));
  // Files 1 and 3 are the drivers with a PUSH; Maker's expression has none that could be
  // rewritten.
  for (uint32_t File : {1u, 3u}) {
    Halvard::MM_DRIVER_RECORD *Driver = Record(TestGuid(File));
    ASSERT_NE(Driver, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(Driver->Depex)[0], 0xFF);
    EXPECT_TRUE(Driver->Initialized);
    EXPECT_FALSE(Driver->Dependent);
  }
  // With no driver left dependent there is nothing to ask another dispatch for. The next test
  // shows the opposite case.
  EXPECT_FALSE(Halvard::RequestDispatch);
  EXPECT_FALSE(Halvard::DispatcherRunning);
}

// Two ways to stay waiting: a protocol that is never installed, and an expression that starts with
// SOR. Other still starts, so waiting drivers do not hold up one that is ready.
TEST_F(DepexTest, AFailedPushKeepsItsOpcodeAndTheDriverStaysDependent) {
  Dispatch({{"Waiter", TestGuid(1), Expression("PUSH " + Text(Missing))},
            {"Sor", TestGuid(2), {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}},
            {"Other", TestGuid(3), Expression("TRUE")}});
  EXPECT_EQ(Started(), (Order{"Other"}));
  for (uint32_t File : {1u, 2u}) {
    Halvard::MM_DRIVER_RECORD *Driver = Record(TestGuid(File));
    ASSERT_NE(Driver, nullptr);
    EXPECT_TRUE(Driver->Dependent);
    EXPECT_FALSE(Driver->Initialized);
  }
  // The opcode must survive a failed lookup; a push already marked as satisfied would no longer
  // depend on the protocol being there.
  EXPECT_EQ(static_cast<uint8_t *>(Record(TestGuid(1))->Depex)[0], EFI_DEP_PUSH);
  EXPECT_TRUE(Halvard::RequestDispatch);
}

TEST_F(DepexTest, TrueEndInASixByteSectionIsReadyInTheFirstPass) {
  Binding.Bind("True", Installs(ProtocolG));
  Dispatch({{"Second", TestGuid(2), Expression("PUSH " + Text(ProtocolG))},
            {"True", TestGuid(1), {EFI_DEP_TRUE, EFI_DEP_END}}});
  EXPECT_EQ(Started(), (Order{"True", "Second"}));
  // The size counts the 4-byte section header and the data length does not: 4 + 2 opcodes = 6.
  EXPECT_EQ(Record(TestGuid(1))->DepexSize, 6u);
  EXPECT_EQ(Record(TestGuid(1))->DepexDataLength, 2u);
}

// 5000 TRUEs put 5000 values on the stack, more than the 4096 bytes of a page even at one byte
// each. Every AND takes two and leaves one, so 4999 of them reduce the stack to the single result
// END needs. Underflow has one value where AND needs two, and its driver must not start.
TEST_F(DepexTest, AnExpressionDeeperThanAPageGrowsTheStack) {
  std::vector<uint8_t> Deep(5000, EFI_DEP_TRUE);
  Deep.insert(Deep.end(), 4999, EFI_DEP_AND);
  Deep.push_back(EFI_DEP_END);
  std::vector<uint8_t> Underflow = {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END};
  Dispatch({{"Deep", TestGuid(1), Deep}, {"Underflow", TestGuid(2), Underflow}});
  EXPECT_EQ(Started(), (Order{"Deep"}));
}

// The volume's last bytes are the expression, and the memory after it is
// poisoned: evaluation stays inside the section.
struct UnendedCase {
  const char *Name;
  std::vector<uint8_t> Expression;
};

class UnendedExpressionTest : public DispatcherFixture,
                              public ::testing::WithParamInterface<UnendedCase> {};

TEST_P(UnendedExpressionTest, IsNeverReadPastItsSectionAndStaysNotReady) {
  // ProtocolG is installed beforehand, so the push in PushWithoutEnd can succeed and the missing
  // END is what keeps the driver from being ready.
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Protocol = ProtocolG;
  ASSERT_EQ(
      Core.Mmst()->MmInstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, nullptr),
      EFI_SUCCESS);
  Driver Spec = {"Unended", TestGuid(1), GetParam().Expression};
  Spec.DepexLast = true;
  std::vector<uint8_t> Bytes = BuildVolume({DriverFile(Spec)});
  // The extra page belongs to the same allocation, which gives the test memory of its own to
  // poison behind the volume.
  Volume = std::make_unique<PlacedVolume>(Bytes, EFI_PAGE_SIZE);
  const VolumeTools::ParsedSection &Depex = Volume->Parsed().Files.back().Sections.back();
  ASSERT_EQ(Depex.Type, EFI_SECTION_MM_DEPEX);
  const size_t End = Depex.Offset + Depex.Size;
  // Runs from the end of the section to the end of the slack, so it also covers whatever the
  // volume holds after the expression. A read one byte too far is then reported in an
  // AddressSanitizer build.
  PoisonMemory(Volume->Bytes() + End, Volume->Size() + EFI_PAGE_SIZE - End);
  // The entry would succeed if called, so an empty start list means the driver was not dispatched.
  Binding.Bind("Unended", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });

  ASSERT_EQ(Halvard::ScanFirmwareVolume(Volume->Header()), EFI_SUCCESS);
  Halvard::RunDispatcher();
  EXPECT_TRUE(Started().empty());
  EXPECT_TRUE(Record(TestGuid(1))->Dependent);
}

// Yields the opcode and the first GuidBytes bytes of the GUID, without an END. With 9 the result
// is 10 bytes long, 7 short of a whole push. GuidBytes must not exceed 16, the size of the GUID it
// reads from.
std::vector<uint8_t> PushOf(const EFI_GUID &Guid, size_t GuidBytes = 16) {
  std::vector<uint8_t> Bytes = {EFI_DEP_PUSH};
  Bytes.insert(Bytes.end(), reinterpret_cast<const uint8_t *>(&Guid),
               reinterpret_cast<const uint8_t *>(&Guid) + GuidBytes);
  return Bytes;
}

INSTANTIATE_TEST_SUITE_P(Expressions, UnendedExpressionTest,
                         ::testing::Values(UnendedCase{"PushWithoutEnd", PushOf(ProtocolG)},
                                           UnendedCase{"TruncatedPush", PushOf(ProtocolG, 9)},
                                           UnendedCase{"TrueWithoutEnd", {EFI_DEP_TRUE}},
                                           UnendedCase{"TruncatedBefore", {EFI_DEP_BEFORE, 1, 2}}),
                         [](const ::testing::TestParamInfo<UnendedCase> &Info) {
                           return Info.param.Name;
                         });

} // namespace
