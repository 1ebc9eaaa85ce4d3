// One input is one boot's worth of normal-world requests to a service (the
// variable service or the fault-tolerant write, FUZZ_SERVICE_GUID), sent
// one after another to the partition booted on the store a first boot
// leaves, so that state builds up across them: writes, boot phases, locks,
// properties, runtime-cache registrations. The oracle is the sanitizers':
// no crash, hang or access outside what the partition owns; and none of the
// in-process devices may see a malformed request.
#include <cstddef>
#include <cstdint>

#include "FtwProtocol.h"
#include "MmVariableProtocol.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/HarnessCheck.h"
#include "fuzz/support/PartitionSession.h"
#include "fuzz/support/RequestSequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput Input(Data, Size);
  {
    PartitionSession Session(FirstBootStore());
    ReplayRequests(Session, FUZZ_SERVICE_GUID, Input);
  }
  AbortOnRecordedFailures();
  return 0;
}
