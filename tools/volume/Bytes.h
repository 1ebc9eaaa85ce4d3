// Little-endian field access for the byte buffers the volume tools build and
// read. Reads are bounds-checked: volumes given to the reader come from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "HostError.h"

namespace VolumeTools {

inline void PutLe(std::vector<uint8_t> &Buffer, size_t Offset, uint64_t Value, size_t Width) {
  if (Offset > Buffer.size() || Width > Buffer.size() - Offset)
    throw Host::Error("internal: write past the end of a buffer");
  for (size_t Index = 0; Index < Width; ++Index)
    Buffer[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
}

inline uint64_t GetLe(std::span<const uint8_t> Bytes, size_t Offset, size_t Width) {
  if (Offset > Bytes.size() || Width > Bytes.size() - Offset)
    throw Host::Error("read of " + std::to_string(Width) + " bytes at offset " +
                      std::to_string(Offset) + " is past the end (" + std::to_string(Bytes.size()) +
                      " bytes)");
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Width; ++Index)
    Value |= static_cast<uint64_t>(Bytes[Offset + Index]) << (8 * Index);
  return Value;
}

// Alignment need not be a power of two but must not be zero: AlignUp(13, 8) is 20 / 8 * 8 = 16.
inline constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

} // namespace VolumeTools
