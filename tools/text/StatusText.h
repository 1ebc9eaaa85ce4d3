// EFI_STATUS values by name, for every program that shows one to a person:
// every status UEFI and PI define, whatever the partition returns today.
#pragma once

#include <cstdint>
#include <string>

namespace HostText {

// "EFI_NOT_FOUND"; a status without a name as its eight-digit hex.
std::string StatusName(uint32_t Status);

} // namespace HostText
