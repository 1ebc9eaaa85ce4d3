// Where the mount's variables come from: the variable service of a booted
// partition, reached through this process's own boot or through a daemon's
// (`varctl serve`). The filesystem asks only these calls of it.
//
// A source that can no longer reach the partition throws SourceGone: the
// mount then ends, as efivarfs would with its firmware gone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace VarctlMount {

struct VariableKey {
  std::u16string Name;
  EFI_GUID Guid = {};
};

class SourceGone : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class VariableSource {
public:
  virtual ~VariableSource() = default;

  struct Read {
    EFI_STATUS Status = EFI_NOT_FOUND;
    uint32_t Attributes = 0;
    std::vector<uint8_t> Data; // with EFI_SUCCESS
  };
  virtual Read Get(const VariableKey &Key) = 0;

  virtual EFI_STATUS Set(const VariableKey &Key, uint32_t Attributes,
                         std::span<const uint8_t> Data) = 0;

  struct Listing {
    EFI_STATUS Status = EFI_SUCCESS; // EFI_SUCCESS once the walk reached its end
    std::vector<VariableKey> Keys;
  };
  virtual Listing List() = 0;

  struct Space {
    EFI_STATUS Status = EFI_SUCCESS;
    uint64_t Maximum = 0;
    uint64_t Remaining = 0;
  };
  // QueryVariableInfo for non-volatile, boot-service and run-time variables.
  virtual Space Query() = 0;

  // The most data bytes one SetVariable of a variable with a name of
  // NameSize bytes (terminator included) carries, when the source knows it.
  virtual std::optional<size_t> DataLimit(size_t NameSize) = 0;

  // FALSE once the partition is known to be gone, without asking it.
  virtual bool Alive() = 0;
  // What the variables come from, for messages: "the partition".
  virtual std::string Origin() const = 0;
};

} // namespace VarctlMount
