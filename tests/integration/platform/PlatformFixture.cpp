#include "tests/integration/platform/PlatformFixture.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "MmCommunicate.h"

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
