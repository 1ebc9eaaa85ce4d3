// The images this program links. Ostrel joins the table (and the program's
// link line in platform/CMakeLists.txt) once its entry exists; until then the
// binding refuses its file with EFI_NOT_FOUND.
#include "platform/partition/NativeEntries.h"

#include "cpu/CpuDriver.h"
#include "ftw/FtwDriver.h"
#include "rpmb_fvb/RpmbFvb.h"

namespace PartitionProgram {

namespace {

constexpr NativeEntry ENTRIES[] = {
    {"Quillon", Quillon::CpuDriverEntry},
    {"Pellin", Pellin::RpmbFvbEntryPoint},
    {"Ferrow", Ferrow::FtwEntryPoint},
};

} // namespace

std::span<const NativeEntry> NativeEntries() {
  return ENTRIES;
}

} // namespace PartitionProgram
