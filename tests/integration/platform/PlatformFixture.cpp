/*
 * Builds the inputs platform tests feed in and reads back what the partition process did. One half
 * works on bytes: it lays out a communicate header, plants a wrong address in a copy of the
 * volume, and parses one PE32 image out of the volume. The other half reads /proc text for a
 * process's state letter and memory mappings. The functions share no state, and each call reads
 * its file afresh, so a result is a snapshot that a running process can outdate.
 */
#include "tests/integration/platform/PlatformFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "GuidText.h"
#include "ImageDescriptor.h"
#include "MmCommunicate.h"
#include "PartitionVolume.h"
#include "PeImage.h"
#include "VolumeReader.h"
#include "platform/ProgramStart.h"
#include "tests/support/FileBytes.h"

namespace PlatformTest {

Platform::PlatformOptions DefaultOptions() {
  Platform::PlatformOptions Options;
  Options.PartitionProgram = Platform::PartitionProgramOr(PARTITION_PROGRAM);
  Options.Volume = PARTITION_VOLUME;
  return Options;
}

void WriteHeader(std::span<uint8_t> Buffer, uint32_t Offset, const EFI_GUID &Guid,
                 uint32_t Length) {
  // Copying bytes lets Offset be unaligned. The caller keeps the whole header inside Buffer; bytes
  // after MessageLength are left as they were.
  std::memcpy(Buffer.data() + Offset, &Guid, sizeof(Guid));
  std::memcpy(Buffer.data() + Offset + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &Length,
              sizeof(Length));
}

std::filesystem::path TamperedVolume(const std::filesystem::path &Directory,
                                     const std::string &Image) {
  std::vector<uint8_t> Bytes = ReadFileBytes(PARTITION_VOLUME);
  // A bound image's descriptor or the one before an image's own code.
  auto Found = Bytes.end();
  for (UINT32 Signature : {IMAGE_DESCRIPTOR_SIGNATURE, IMAGE_CODE_DESCRIPTOR_SIGNATURE}) {
    IMAGE_DESCRIPTOR Wanted{Signature, IMAGE_DESCRIPTOR_VERSION, {}, 0, {}};
    // The rest of Name stays zero. Image must fit in the field.
    std::memcpy(Wanted.Name, Image.data(), Image.size());
    // The second signature is tried only when the first matched nothing. The compared bytes end
    // before SelfAddress, whose value is not known here.
    if (Found == Bytes.end())
      Found = std::search(Bytes.begin(), Bytes.end(), reinterpret_cast<uint8_t *>(&Wanted),
                          reinterpret_cast<uint8_t *>(&Wanted.SelfAddress));
  }
  EXPECT_NE(Found, Bytes.end()) << "no descriptor of " << Image << " in the volume";
  // EXPECT_NE records a failure but does not return, so the end iterator must not be written
  // through. Without a match the copy is written unchanged.
  if (Found != Bytes.end())
    Found[offsetof(IMAGE_DESCRIPTOR, SelfAddress)] += 4;
  return WriteFileBytes(Directory / (Image + "-tampered.fv"), Bytes);
}

VolumeImage ImageInVolume(const std::vector<uint8_t> &Volume, const std::string &Name) {
  const auto File = std::find_if(PartitionAssembler::PARTITION_FILES.begin(),
                                 PartitionAssembler::PARTITION_FILES.end(),
                                 [&](const auto &Entry) { return Entry.Name == Name; });
  if (File == PartitionAssembler::PARTITION_FILES.end())
    throw std::runtime_error("no file " + Name + " in the partition");
  const EFI_GUID Guid = HostText::ParseGuid(File->FileGuid);
  for (const VolumeTools::ParsedFile &Parsed : VolumeTools::ReadVolume(Volume).Files) {
    if (std::memcmp(&Parsed.Name, &Guid, sizeof(Guid)) != 0)
      continue;
    for (const VolumeTools::ParsedSection &Section : Parsed.Sections) {
      if (Section.Type != EFI_SECTION_PE32)
        continue;
      const std::vector<uint8_t> &Pe = Section.Data;
      VolumeImage Image;
      // Skips the section header, so Bytes[i] is the volume's byte at Offset + i.
      Image.Offset = Section.Offset + Section.HeaderSize;
      IMAGE_DOS_HEADER Dos;
      IMAGE_NT_HEADERS32 Nt;
      std::memcpy(&Dos, Pe.data(), sizeof(Dos));
      std::memcpy(&Nt, Pe.data() + Dos.e_lfanew, sizeof(Nt));
      Image.Bytes = Pe;
      Image.ImageBase = Nt.OptionalHeader.ImageBase;
      Image.SizeOfImage = Nt.OptionalHeader.SizeOfImage;
      Image.RelocationRva =
          Nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress;
      Image.RelocationSize = Nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size;
      // Bit 0 marks Thumb code and is no part of the address: 0x1001 becomes 0x1000.
      Image.EntryRva = Nt.OptionalHeader.AddressOfEntryPoint & ~1u;
      UINT32 First = 0;
      // The RVA indexes the file's bytes directly, which needs an image whose file offsets equal
      // its RVAs.
      std::memcpy(&First, Pe.data() + Image.EntryRva, sizeof(First));
      Image.OwnCode = First != IMAGE_DESCRIPTOR_SIGNATURE;
      for (unsigned Index = 0; Index < Nt.FileHeader.NumberOfSections; ++Index) {
        IMAGE_SECTION_HEADER Header;
        // The section table is taken to start right after the 32-bit NT headers.
        std::memcpy(&Header, Pe.data() + Dos.e_lfanew + sizeof(Nt) + Index * sizeof(Header),
                    sizeof(Header));
        const char *Start = reinterpret_cast<const char *>(Header.Name);
        // A section name that fills its field has no terminator, hence the bounded length.
        Image.Sections.push_back({std::string(Start, strnlen(Start, sizeof(Header.Name))),
                                  Header.VirtualAddress, Header.Characteristics});
      }
      return Image;
    }
  }
  throw std::runtime_error("no PE32 image of " + Name + " in the volume");
}

char ProcessState(pid_t Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so the last one
  // counts: "42 (a) b) S 1" gives 'S'. A process that is gone leaves no text and gives '?'.
  const size_t Close = Text.rfind(')');
  return Close == std::string::npos || Close + 2 >= Text.size() ? '?' : Text[Close + 2];
}

bool WaitForState(pid_t Pid, char State) {
  const auto Deadline =
      std::chrono::steady_clock::now() + Platform::EmulatedTime(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < Deadline) {
    // This samples about once a millisecond, so a state that passes quickly can be missed.
    if (ProcessState(Pid) == State)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

struct MapsLine {
  uint64_t Start = 0;
  uint64_t End = 0;
  std::string Permissions;
  uint64_t Offset = 0;
  std::string Device;
  uint64_t Inode = 0;
};

std::vector<MapsLine> ReadMaps(const std::string &Path) {
  std::vector<MapsLine> Lines;
  std::ifstream Maps(Path);
  for (std::string Text; std::getline(Maps, Text);) {
    std::istringstream Fields(Text);
    std::string Range, Offset;
    MapsLine Line;
    // Offset is hexadecimal without a prefix, so it is read as text first; the inode is decimal. A
    // path at the end of the line stays unread.
    Fields >> Range >> Line.Permissions >> Offset >> Line.Device >> Line.Inode;
    const size_t Dash = Range.find('-');
    Line.Start = std::stoull(Range.substr(0, Dash), nullptr, 16);
    Line.End = std::stoull(Range.substr(Dash + 1), nullptr, 16);
    Line.Offset = std::stoull(Offset, nullptr, 16);
    Lines.push_back(Line);
  }
  return Lines;
}

} // namespace

std::optional<SharedMapping> MappingOfSharedByte(pid_t Pid, const void *Here) {
  const uint64_t Address = reinterpret_cast<uintptr_t>(Here);
  for (const MapsLine &Own : ReadMaps("/proc/self/maps")) {
    // Inode 0 means no file backs the mapping, so nothing could identify it in the other process.
    if (Address < Own.Start || Address >= Own.End || Own.Inode == 0)
      continue;
    // With Own at 0x5000, file offset 0x1000 and Address 0x6010, this is 0x2010. If the other
    // process maps offset 0x2000 at 0x20000, the result is 0x20010.
    const uint64_t FileOffset = Own.Offset + (Address - Own.Start);
    // Inodes are unique only within a device, so both must agree. Testing FileOffset against
    // Theirs.Offset first keeps the unsigned subtraction from wrapping.
    for (const MapsLine &Theirs : ReadMaps("/proc/" + std::to_string(Pid) + "/maps"))
      if (Theirs.Device == Own.Device && Theirs.Inode == Own.Inode && FileOffset >= Theirs.Offset &&
          FileOffset - Theirs.Offset < Theirs.End - Theirs.Start)
        return SharedMapping{Theirs.Start + (FileOffset - Theirs.Offset), Theirs.Permissions};
    // Mappings of one process do not overlap, so no later line could hold Address.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string MappingPermissions(pid_t Pid, const void *Here) {
  const std::optional<SharedMapping> Mapping = MappingOfSharedByte(Pid, Here);
  return Mapping ? Mapping->Permissions : "";
}

} // namespace PlatformTest
