// The variables of the stores the scaling figures are measured on: Count
// small non-volatile variables, so that 200 of them fit in the store beside
// the authentication layer's own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "VariableAttributes.h"
#include "bench/support/RequestPlatform.h"

namespace Bench {

inline constexpr std::array<unsigned, 5> SCALING_COUNTS = {1, 10, 50, 100, 200};
inline constexpr uint32_t SCALING_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr size_t SCALING_DATA_SIZE = 4;

// "S000", "S001", ...
inline std::u16string ScalingName(unsigned Index) {
  const std::string Digits = std::to_string(1000 + Index).substr(1);
  return u"S" + std::u16string(Digits.begin(), Digits.end());
}

inline void FillScalingStore(MmClient::VariableClient &Client, unsigned Count) {
  for (unsigned Index = 0; Index < Count; Index++)
    Expect(Client.SetVariable(ScalingName(Index), VENDOR, SCALING_ATTRIBUTES,
                              std::vector<uint8_t>(SCALING_DATA_SIZE, 0x5A)),
           "fill the store");
}

} // namespace Bench
