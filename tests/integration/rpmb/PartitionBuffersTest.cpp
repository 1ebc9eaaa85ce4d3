// Every buffer the partition hands the RPMB service lies in partition memory,
// as it does on the target: the service refuses any other. The one-byte
// state writes of the fault-tolerant write driver and of the variable store
// come from their own stack frames, so this holds only while the partition's
// locals stay on the partition's stack (a sanitizer's fake stack on the host
// heap would move them out of it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "RpmbStore.h"
#include "VariableAttributes.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"

namespace {

constexpr EFI_GUID VENDOR_GUID = {
    0x3A4C81D2, 0x6B05, 0x4E97, {0x8F, 0x12, 0xC4, 0x5D, 0x90, 0x2E, 0x7B, 0x61}};

// One logged write: "rpmb: write #N offset=0x... length=N buffer=0x... -> STATUS".
struct LoggedWrite {
  std::string Line;
  unsigned long Offset = 0;
  unsigned long Length = 0;
};

std::vector<LoggedWrite> WritesOf(const std::string &Log) {
  std::vector<LoggedWrite> Writes;
  std::istringstream Lines(Log);
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.rfind("rpmb: write #", 0) != 0)
      continue;
    LoggedWrite Write{Line};
    const size_t Offset = Line.find(" offset=");
    const size_t Length = Line.find(" length=");
    if (Offset != std::string::npos && Length != std::string::npos) {
      Write.Offset = std::strtoul(Line.c_str() + Offset + 8, nullptr, 16);
      Write.Length = std::strtoul(Line.c_str() + Length + 8, nullptr, 10);
    }
    Writes.push_back(Write);
  }
  return Writes;
}

TEST(PartitionBuffers, ABootAndWritesHandTheServiceOnlyPartitionMemory) {
  ScratchDirectory Directory{"partition-buffers"};
  std::ostringstream Log;
  // A blank store: the first boot formats it and sets up the journal.
  BootedPlatform Booted(PARTITION_PROGRAM, PARTITION_VOLUME, Directory / "store", &Log);
  MmClient::MmCommunicateClient Requests(*Booted.Transport);
  MmClient::VariableClient Variables(Requests);
  const uint32_t Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Added, replaced (the old record's state marked), deleted.
  const std::vector<std::vector<uint8_t>> Values = {{1, 2, 3}, {4, 5, 6, 7}, {}};
  for (const std::vector<uint8_t> &Value : Values)
    EXPECT_EQ(Variables.SetVariable(u"Buffers", VENDOR_GUID, Attributes, Value), EFI_SUCCESS);

  EXPECT_EQ(Booted.RpmbCounts().Refused, 0u) << Log.str();
  size_t JournalStateWrites = 0, StoreStateWrites = 0;
  for (const LoggedWrite &Write : WritesOf(Log.str())) {
    SCOPED_TRACE(Write.Line);
    EXPECT_TRUE(Write.Line.ends_with(" -> 0"));
    if (Write.Length == 1) {
      (Write.Offset >= NV_FTW_WORKING_REGION_OFFSET ? JournalStateWrites : StoreStateWrites)++;
    }
  }
  // Both drivers' state bytes were among them.
  EXPECT_GT(JournalStateWrites, 0u) << Log.str();
  EXPECT_GT(StoreStateWrites, 0u) << Log.str();
}

} // namespace
