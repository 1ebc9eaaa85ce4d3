// The images this program links: every driver of the volume.
#include "platform/partition/NativeEntries.h"

#include "cpu/CpuDriver.h"
#include "ftw/FtwEntryPoint.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "variable/service/VariableEntryPoint.h"

namespace PartitionProgram {

namespace {

constexpr NativeEntry ENTRIES[] = {
    {"Quillon", Quillon::CpuDriverEntry},
    {"Pellin", Pellin::RpmbFvbEntryPoint},
    {"Ferrow", Ferrow::FtwEntryPoint},
    {"Ostrel", Ostrel::VariableEntryPoint},
};

} // namespace

std::span<const NativeEntry> NativeEntries() {
  return ENTRIES;
}

} // namespace PartitionProgram
