// Memory two processes share: an anonymous memfd mapped with MAP_SHARED, at a
// fixed address (partition memory, which must sit at the same address in the
// platform and the partition) or wherever the kernel puts it (the normal-world
// buffer in a client). The descriptor can be handed to another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Platform {

class SharedMemory {
public:
  // A fresh zero-filled memfd of Size bytes, mapped at Address when given
  // (MAP_FIXED_NOREPLACE: an address already in use is an error, never
  // replaced). Throws Host::Error saying what failed.
  static SharedMemory Create(const std::string &Name, uint32_t Size,
                             std::optional<uint32_t> Address);
  // Maps a descriptor another process handed over (it is duplicated).
  static SharedMemory Map(int Fd, uint32_t Size);

  SharedMemory(SharedMemory &&Other) noexcept;
  SharedMemory &operator=(SharedMemory &&Other) noexcept;
  SharedMemory(const SharedMemory &) = delete;
  SharedMemory &operator=(const SharedMemory &) = delete;
  ~SharedMemory();

  int Fd() const { return Descriptor; }
  uint8_t *Data() const { return Bytes; }
  uint32_t Size() const { return Length; }
  std::span<uint8_t> View() const { return {Bytes, Length}; }

private:
  SharedMemory(int Fd, uint8_t *Mapped, uint32_t Size)
      : Descriptor(Fd), Bytes(Mapped), Length(Size) {}
  void Release();

  int Descriptor = -1;
  uint8_t *Bytes = nullptr;
  uint32_t Length = 0;
};

} // namespace Platform
