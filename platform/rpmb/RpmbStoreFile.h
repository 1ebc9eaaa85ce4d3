// The secure OS's 0xC000-byte RPMB store, kept in a host file.
//
// A missing file is created as a blank device (every byte 0xFF); it appears
// under its name only once it is whole, so a cut during creation leaves no
// half-made store behind. An existing file of any other size is refused,
// never truncated or extended. The file is held under an exclusive lock for
// the life of the object, so two platforms can never share one store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "HostError.h"

namespace Platform {

class RpmbStoreFile {
public:
  // Opens (or creates) and locks the store. Throws Host::Error.
  explicit RpmbStoreFile(std::filesystem::path Path);
  ~RpmbStoreFile();
  RpmbStoreFile(const RpmbStoreFile &) = delete;
  RpmbStoreFile &operator=(const RpmbStoreFile &) = delete;

  const std::filesystem::path &Path() const { return StorePath; }

  // Both take a range inside the store (the caller checks it). They throw
  // std::system_error when the host file fails.
  void Read(uint32_t Offset, std::span<uint8_t> Into) const;
  // Returns only once the bytes are on stable storage.
  void WriteDurably(uint32_t Offset, std::span<const uint8_t> From);

private:
  std::filesystem::path StorePath;
  int Descriptor = -1;
};

} // namespace Platform
