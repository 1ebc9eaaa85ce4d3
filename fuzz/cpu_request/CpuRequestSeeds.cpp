// Seeds of the CPU driver's checks: well-formed requests to the probe, and
// lengths at the edges of the buffer.
#include <cstring>

#include "fuzz/support/Seeds.h"

namespace {

std::vector<uint8_t> Request(uint8_t Event, uint32_t Offset, uint32_t MessageLength,
                             size_t PayloadSize) {
  std::vector<uint8_t> Input = {Event, 0, 0};
  Input.resize(Input.size() + 4);
  std::memcpy(Input.data() + 3, &Offset, 4);
  Input.push_back(0);
  Input.resize(Input.size() + 4);
  std::memcpy(Input.data() + 8, &MessageLength, 4);
  for (size_t Index = 0; Index < PayloadSize; Index++) {
    Input.push_back(static_cast<uint8_t>(Index));
  }
  return Input;
}

} // namespace

SeedSet CpuRequestSeeds() {
  return {
      {"communicate", Request(0, 0, 16, 16)},
      {"direct-request", Request(1, 0x100, 64, 64)},
      {"to-the-end", Request(1, 0x4000 - 21 - 8, 8, 8)},
      {"one-past-the-end", Request(1, 0x4000 - 21 - 7, 8, 8)},
      {"huge-length", Request(0, 0, 0xFFFFFFF0u, 4)},
  };
}
