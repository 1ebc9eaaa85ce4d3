// Seeds of start-up: the store in use as it is, and the damage a device
// leaves (a torn record, a state byte half written, a working area or spare
// area wiped, a volume header that lies), each as a small patch.
#include "RpmbStore.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/Seeds.h"
#include "fuzz/support/UsedStore.h"

namespace {

std::vector<uint8_t> Write(size_t Offset, std::vector<uint8_t> Bytes) {
  std::vector<uint8_t> Body = {static_cast<uint8_t>(Offset), static_cast<uint8_t>(Offset >> 8)};
  Body.insert(Body.end(), Bytes.begin(), Bytes.end());
  std::vector<uint8_t> Input;
  AppendStep(Input, 0, Body);
  return Input;
}

std::vector<uint8_t> Fill(size_t Offset, size_t Length, uint8_t Value) {
  const std::vector<uint8_t> Body = {
      static_cast<uint8_t>(Offset), static_cast<uint8_t>(Offset >> 8), static_cast<uint8_t>(Length),
      static_cast<uint8_t>(Length >> 8), Value};
  std::vector<uint8_t> Input;
  AppendStep(Input, 1, Body);
  return Input;
}

} // namespace

SeedSet StartupSeeds() {
  const UsedStoreImage &Used = UsedStore();
  SeedSet Seeds = {
      {"as-it-is", {}},
      {"working-area-wiped", Fill(NV_FTW_WORKING_REGION_OFFSET, 0x4000, 0xFF)},
      {"spare-area-zeroed", Fill(NV_FTW_SPARE_REGION_OFFSET, 0x100, 0x00)},
      {"volume-length-lies", Write(32, {0x00, 0x00, 0x01, 0x00})},
      {"store-size-lies", Write(NvHeaderLength + 16, {0xFF, 0xFF, 0x00, 0x00})},
  };
  for (const StoreVariable &Variable : Used.Variables) {
    const std::string Name(Variable.Name.begin(), Variable.Name.end());
    Seeds.push_back({"torn-" + Name, Fill(Variable.RecordStart + 8,
                                          Variable.RecordEnd - Variable.RecordStart - 8, 0xFF)});
    Seeds.push_back({"state-" + Name, Write(Variable.RecordStart + 2, {0x7F})});
    Seeds.push_back({"sizes-" + Name, Write(Variable.RecordStart + 36, {0xF0, 0xFF, 0xFF, 0x7F})});
  }
  return Seeds;
}
