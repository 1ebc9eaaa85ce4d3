// Authenticated writes: one input is a boot's writes to PK, KEK, db, dbx,
// dbt, the private authenticated variables and CustomMode, with fuzzed
// descriptors, SignedData and payloads, sent to the partition booted on the
// store a first boot leaves (setup mode) through the variable service's
// SetVariable; the partition then boots again on what they left. Signed
// enrolments in the seeds take it to user mode and, with a user present, to
// custom mode. The oracle is the sanitizers': no crash, hang or access
// outside what the partition owns, and no malformed request to a device.
#include <cstddef>
#include <cstdint>

#include "fuzz/auth_write/AuthWriteSteps.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/HarnessCheck.h"
#include "fuzz/support/PartitionSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput Input(Data, Size);
  const bool UserPresent = Input.Take<uint8_t>() & AuthUserPresent;
  Bytes Left;
  {
    PartitionSession Session(FirstBootStore(), UserPresent);
    if (const EFI_MM_VARIABLE_PROTOCOL *Service = Session.VariableService()) {
      ReplayAuthWrites(*Service, Input);
    }
    Left = Session.Store();
  }
  { PartitionSession Again(Left, UserPresent); }
  AbortOnRecordedFailures();
  return 0;
}
