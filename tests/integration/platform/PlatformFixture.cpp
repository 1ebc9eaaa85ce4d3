#include "tests/integration/platform/PlatformFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "ImageDescriptor.h"
#include "MmCommunicate.h"
#include "tests/support/FileBytes.h"

namespace PlatformTest {

Platform::PlatformOptions DefaultOptions() {
  Platform::PlatformOptions Options;
  Options.PartitionProgram = PARTITION_PROGRAM;
  Options.Volume = PARTITION_VOLUME;
  return Options;
}

void WriteHeader(std::span<uint8_t> Buffer, uint32_t Offset, const EFI_GUID &Guid,
                 uint32_t Length) {
  std::memcpy(Buffer.data() + Offset, &Guid, sizeof(Guid));
  std::memcpy(Buffer.data() + Offset + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &Length,
              sizeof(Length));
}

std::filesystem::path TamperedVolume(const std::filesystem::path &Directory,
                                     const std::string &Image) {
  std::vector<uint8_t> Bytes = ReadFileBytes(PARTITION_VOLUME);
  IMAGE_DESCRIPTOR Wanted{IMAGE_DESCRIPTOR_SIGNATURE, IMAGE_DESCRIPTOR_VERSION, {}, 0, {}};
  std::memcpy(Wanted.Name, Image.data(), Image.size());
  const auto Found = std::search(Bytes.begin(), Bytes.end(), reinterpret_cast<uint8_t *>(&Wanted),
                                 reinterpret_cast<uint8_t *>(&Wanted.SelfAddress));
  EXPECT_NE(Found, Bytes.end()) << "no descriptor of " << Image << " in the volume";
  if (Found != Bytes.end())
    Found[offsetof(IMAGE_DESCRIPTOR, SelfAddress)] += 4;
  return WriteFileBytes(Directory / (Image + "-tampered.fv"), Bytes);
}

char ProcessState(pid_t Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
  const size_t Close = Text.rfind(')');
  return Close == std::string::npos || Close + 2 >= Text.size() ? '?' : Text[Close + 2];
}

bool WaitForState(pid_t Pid, char State) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (ProcessState(Pid) == State)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string MappingPermissions(pid_t Pid, uint32_t Address) {
  std::ifstream Maps("/proc/" + std::to_string(Pid) + "/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    std::istringstream Fields(Line);
    std::string Range, Permissions;
    Fields >> Range >> Permissions;
    const size_t Dash = Range.find('-');
    const unsigned long Start = std::stoul(Range.substr(0, Dash), nullptr, 16);
    const unsigned long End = std::stoul(Range.substr(Dash + 1), nullptr, 16);
    if (Address >= Start && Address < End)
      return Permissions;
  }
  return "";
}

} // namespace PlatformTest
