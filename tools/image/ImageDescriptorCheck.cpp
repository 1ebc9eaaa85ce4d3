/*
 * Writes and reads the MOVW/MOVT pair that loads a 32-bit address, checks the descriptor of a
 * loaded image against the address it runs at, and tells from an image file which kind it is. The
 * descriptor check decodes the pair to see that the code loads the same address as the
 * descriptor's address field. The kind is found from the file alone, by looking for a descriptor
 * signature at the entry point or just before it.
 */
#include "ImageDescriptorCheck.h"

#include <algorithm>
#include <cstring>

#include "HexText.h"
#include "ImageDescriptor.h"
#include "PeImage.h"

namespace ImageTools {

void EncodeMovwMovt(uint8_t *Pair, unsigned Register, uint32_t Value) {
  // MOVW (T3): 11110 i 10 0 1 0 0 imm4 | 0 imm3 Rd imm8; MOVT (T1) has bit 7 of
  // the first halfword set as well.
  auto Encode = [Register](uint8_t *Instruction, uint16_t Opcode, uint16_t Immediate) {
    // For the immediate 0x2345 and register 0, the MOVW halves are 0xF242 and 0x3045: the top
    // digit 2 goes into the first half, and 3 and 0x45 into the second.
    const uint16_t First =
        static_cast<uint16_t>(Opcode | ((Immediate >> 1) & 0x0400) | ((Immediate >> 12) & 0x000F));
    const uint16_t Second = static_cast<uint16_t>(((Immediate << 4) & 0x7000) |
                                                  ((Register & 0xF) << 8) | (Immediate & 0x00FF));
    std::memcpy(Instruction, &First, 2);
    std::memcpy(Instruction + 2, &Second, 2);
  };
  // MOVW comes first because it clears the upper half of the register, which MOVT then fills.
  // DecodeMovwMovt accepts the pair in this order only.
  Encode(Pair, 0xF240, static_cast<uint16_t>(Value));
  Encode(Pair + 4, 0xF2C0, static_cast<uint16_t>(Value >> 16));
}

bool DecodeMovwMovt(const uint8_t *Pair, uint32_t *Value, unsigned *Register) {
  uint16_t Halves[4];
  std::memcpy(Halves, Pair, sizeof(Halves));
  // The mask 0xFBF0 leaves out the immediate bits of the first halfword. Both instructions must
  // name the same register, and on a mismatch the outputs stay untouched.
  if ((Halves[0] & 0xFBF0) != 0xF240 || (Halves[2] & 0xFBF0) != 0xF2C0 ||
      (Halves[1] & 0x8000) != 0 || (Halves[3] & 0x8000) != 0 ||
      ((Halves[1] >> 8) & 0xF) != ((Halves[3] >> 8) & 0xF)) {
    return false;
  }
  auto Immediate = [](uint16_t First, uint16_t Second) {
    return static_cast<uint32_t>(((First & 0x000F) << 12) | (((First >> 10) & 1) << 11) |
                                 (((Second >> 12) & 7) << 8) | (Second & 0x00FF));
  };
  *Value = Immediate(Halves[0], Halves[1]) | (Immediate(Halves[2], Halves[3]) << 16);
  if (Register != nullptr) {
    *Register = (Halves[1] >> 8) & 0xF;
  }
  return true;
}

// Name is written only on success and Problem only on failure, where it may be null. Descriptor
// must have a whole IMAGE_DESCRIPTOR to read.
bool CheckImageDescriptor(const uint8_t *Descriptor, uint32_t RunAddress, std::string *Name,
                          std::string *Problem, uint32_t Signature) {
  auto Fail = [Problem](std::string Reason) {
    if (Problem != nullptr) {
      *Problem = std::move(Reason);
    }
    return false;
  };
  IMAGE_DESCRIPTOR Record;
  std::memcpy(&Record, Descriptor, sizeof(Record));
  if (Record.Signature != Signature) {
    return Fail(Signature == IMAGE_DESCRIPTOR_SIGNATURE
                    ? "no image descriptor at the entry point"
                    : "no image descriptor before the entry point");
  }
  if (Record.Version != IMAGE_DESCRIPTOR_VERSION) {
    return Fail("image descriptor version " + std::to_string(Record.Version) + " is not " +
                std::to_string(IMAGE_DESCRIPTOR_VERSION));
  }
  // The search stops at the end of the field, so a name without a terminator is refused before it
  // is used in the messages below.
  const auto *End = std::find(Record.Name, Record.Name + IMAGE_DESCRIPTOR_NAME_SIZE, '\0');
  if (End == Record.Name || End == Record.Name + IMAGE_DESCRIPTOR_NAME_SIZE) {
    return Fail("image descriptor name is empty or not NUL-terminated");
  }
  const std::string Found(static_cast<const char *>(Record.Name), End);
  if (Record.SelfAddress != RunAddress) {
    return Fail(Found + ": descriptor address " + HostText::Hex32(Record.SelfAddress) +
                " was not relocated to " + HostText::Hex32(RunAddress));
  }
  uint32_t Loaded = 0;
  unsigned Register = 0;
  if (!DecodeMovwMovt(reinterpret_cast<const uint8_t *>(Record.LoadSelf), &Loaded, &Register) ||
      Register != 0) {
    return Fail(Found + ": descriptor does not hold a MOVW r0/MOVT r0 pair");
  }
  if (Loaded != RunAddress) {
    return Fail(Found + ": MOVW/MOVT pair loads " + HostText::Hex32(Loaded) + ", not " +
                HostText::Hex32(RunAddress));
  }
  *Name = Found;
  return true;
}

namespace {

template <typename T>
bool ReadAt(std::span<const uint8_t> File, uint64_t Offset, T *Value) {
  // Subtracting after the first comparison cannot wrap, whereas Offset + sizeof(T) could for a
  // huge Offset.
  if (Offset > File.size() || sizeof(T) > File.size() - Offset) {
    return false;
  }
  std::memcpy(Value, File.data() + Offset, sizeof(T));
  return true;
}

// The file offset of the entry point's code (bit 0 masked), or false.
bool EntryOffset(std::span<const uint8_t> File, uint64_t *Offset) {
  EFI_TE_IMAGE_HEADER Te;
  if (ReadAt(File, 0, &Te) && Te.Signature == TE_IMAGE_SIGNATURE) {
    const uint64_t Stripped = Te.StrippedSize;
    const uint64_t Entry = Te.AddressOfEntryPoint & ~1u;
    // TE addresses still count the headers that were stripped. An entry at 0x1000 with 0x200 bytes
    // stripped and the 40-byte TE header lies at file offset 0xE28.
    if (Entry + sizeof(Te) < Stripped) {
      return false;
    }
    *Offset = Entry + sizeof(Te) - Stripped;
    return true;
  }
  IMAGE_DOS_HEADER Dos;
  IMAGE_NT_HEADERS32 Nt;
  if (!ReadAt(File, 0, &Dos) || Dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !ReadAt(File, Dos.e_lfanew, &Nt) || Nt.Signature != IMAGE_NT_SIGNATURE) {
    return false;
  }
  *Offset = Nt.OptionalHeader.AddressOfEntryPoint & ~1u;
  return true;
}

} // namespace

ImageKind KindOfImage(std::span<const uint8_t> File) {
  uint64_t Entry = 0;
  uint32_t Signature = 0;
  if (!EntryOffset(File, &Entry)) {
    return ImageKind::Unknown;
  }
  if (ReadAt(File, Entry, &Signature) && Signature == IMAGE_DESCRIPTOR_SIGNATURE) {
    return ImageKind::Bound;
  }
  // The size test keeps the subtraction from wrapping when the entry point lies near the start of
  // the file.
  if (Entry >= sizeof(IMAGE_DESCRIPTOR) &&
      ReadAt(File, Entry - sizeof(IMAGE_DESCRIPTOR), &Signature) &&
      Signature == IMAGE_CODE_DESCRIPTOR_SIGNATURE) {
    return ImageKind::OwnCode;
  }
  return ImageKind::Unknown;
}

const char *ImageKindName(ImageKind Kind) {
  switch (Kind) {
  case ImageKind::Bound:
    return "bound";
  case ImageKind::OwnCode:
    return "own code";
  case ImageKind::Unknown:
    break;
  }
  return "unknown";
}

} // namespace ImageTools
