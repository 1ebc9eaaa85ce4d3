#include "tests/support/MmCoreEnvironment.h"

#include <gtest/gtest.h>

#include "core/services/CoreServices.h"

MmCoreEnvironment::MmCoreEnvironment(size_t HeapPages) : HeapMemory(HeapPages * EFI_PAGE_SIZE) {
  Halvard::gMmst = nullptr;
  Halvard::InitializeMemoryServices();
  Halvard::InitializeProtocolDatabase();
  Halvard::InitializeMmiRegistry();
  Halvard::InitializeConfigurationTables();
  EXPECT_EQ(Halvard::MmFreePages(HeapMemory.Address(), HeapPages), EFI_SUCCESS);
  Halvard::gMmst = &Halvard::gMmCoreMmst;
}

MmCoreEnvironment::~MmCoreEnvironment() {
  Halvard::gMmst = nullptr;
}

EFI_MM_SYSTEM_TABLE *MmCoreEnvironment::Mmst() const {
  return Halvard::gMmst;
}
