// EFI_STATUS values by name, for every program that shows one to a person:
// every status UEFI and PI define, whatever the partition returns today.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace HostText {

// "EFI_NOT_FOUND"; a status without a name as its eight-digit hex.
std::string StatusName(uint32_t Status);

// The status StatusName gives Name for; empty for a name it never gives.
std::optional<uint32_t> StatusOfName(std::string_view Name);

} // namespace HostText
