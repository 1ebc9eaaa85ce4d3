/*
 * Puts the core's global state back to a known start for a test, and drains its allocator on
 * request.
 */
#include "tests/support/MmCoreEnvironment.h"

#include <gtest/gtest.h>

#include "core/services/CoreServices.h"

MmCoreEnvironment::MmCoreEnvironment(size_t HeapPages) : HeapMemory(HeapPages * EFI_PAGE_SIZE) {
  Halvard::gMmst = nullptr;
  Halvard::InitializeMemoryServices();
  Halvard::InitializeProtocolDatabase();
  Halvard::InitializeMmiRegistry();
  Halvard::InitializeConfigurationTables();
  // Freeing the heap's pages is what gives the allocator its memory, so the services must be
  // initialized first. The default 256 pages of 4 KiB make 1 MiB.
  EXPECT_EQ(Halvard::MmFreePages(HeapMemory.Address(), HeapPages), EFI_SUCCESS);
  Halvard::gMmst = &Halvard::gMmCoreMmst;
}

MmCoreEnvironment::~MmCoreEnvironment() {
  Halvard::gMmst = nullptr;
}

EFI_MM_SYSTEM_TABLE *MmCoreEnvironment::Mmst() const {
  return Halvard::gMmst;
}

// Table is used again by the destructor, so an exhaustion must end before the environment it
// drains.
MmramExhaustion::MmramExhaustion(EFI_MM_SYSTEM_TABLE *Mmst) : Table(Mmst) {
  EFI_PHYSICAL_ADDRESS Page = 0;
  while (Table->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &Page) ==
         EFI_SUCCESS) {
    Pages.push_back(Page);
  }
  VOID *Block = nullptr;
  while (Table->MmAllocatePool(EfiRuntimeServicesData, 1, &Block) == EFI_SUCCESS) {
    Blocks.push_back(Block);
  }
}

MmramExhaustion::~MmramExhaustion() {
  for (VOID *Block : Blocks) {
    EXPECT_EQ(Table->MmFreePool(Block), EFI_SUCCESS);
  }
  for (EFI_PHYSICAL_ADDRESS Page : Pages) {
    EXPECT_EQ(Table->MmFreePages(Page, 1), EFI_SUCCESS);
  }
}
