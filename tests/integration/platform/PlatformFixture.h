// A host platform over the built partition program and volume, and the small
// helpers the tests share: a communicate request laid out by hand, the state
// and mappings of the partition process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "platform/HostPlatform.h"

namespace PlatformTest {

// The communicate buffer has no handler for this GUID: it comes back as sent.
inline constexpr EFI_GUID UNHANDLED_GUID = {
    0x5E0C7B21, 0x94A3, 0x4D6F, {0xB1, 0x28, 0x3C, 0x7E, 0x90, 0x41, 0xD5, 0x6A}};

Platform::PlatformOptions DefaultOptions();

// Writes a header (GUID, MessageLength) at Offset of the normal-world buffer.
void WriteHeader(std::span<uint8_t> Buffer, uint32_t Offset, const EFI_GUID &Guid, uint32_t Length);

// The built volume with the self-address of Image's descriptor moved by four
// bytes, written into Directory: after relocation the descriptor no longer
// names where the image was loaded.
std::filesystem::path TamperedVolume(const std::filesystem::path &Directory,
                                     const std::string &Image);

// An image of the built volume as the PE32 file holds it: where its bytes lie
// in the volume, its entry point's RVA (Thumb bit masked) and its sections.
struct VolumeImage {
  size_t Offset = 0; // of the PE32 file in the volume
  std::vector<uint8_t> Bytes;
  uint32_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t RelocationRva = 0;
  uint32_t RelocationSize = 0;
  uint32_t EntryRva = 0;
  bool OwnCode = false; // no bound descriptor at the entry point
  struct Section {
    std::string Name;
    uint32_t Rva;
    uint32_t Characteristics;
  };
  std::vector<Section> Sections;
};
VolumeImage ImageInVolume(const std::vector<uint8_t> &Volume, const std::string &Name);

// The state letter of /proc/<pid>/stat ('S', 'T', ...).
char ProcessState(pid_t Pid);
// Waits until the process shows State (a guard against a hang, not a timing check).
bool WaitForState(pid_t Pid, char State);

// Where process Pid maps the byte of shared memory that this process maps at
// Here, and with which permissions ("r--s"). Found by file and offset, not
// by address: a partition run by an emulator maps its memory at the
// emulator's addresses, not at its own.
struct SharedMapping {
  uint64_t Address = 0;
  std::string Permissions;
};
std::optional<SharedMapping> MappingOfSharedByte(pid_t Pid, const void *Here);

// The permissions of that mapping, or "" when Pid does not map the byte.
std::string MappingPermissions(pid_t Pid, const void *Here);

} // namespace PlatformTest
