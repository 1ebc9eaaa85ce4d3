#include "tests/support/ProcessMmCore.h"

#include "tests/support/MmCoreEnvironment.h"

EFI_MM_SYSTEM_TABLE *ProcessMmCore() {
  // Left alive at exit: whatever runs then may still free into it.
  static MmCoreEnvironment *Core = new MmCoreEnvironment(4096);
  return Core->Mmst();
}
