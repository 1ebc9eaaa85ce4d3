// Applying an image's base relocations for the address it runs at.
#include "core/loader/ImageAccess.h"
#include "core/loader/PagePermissions.h"

namespace Halvard {

namespace {

// A Thumb-2 MOVW or MOVT (encoding T3/T1) keeps its 16-bit immediate as
// imm4 (first halfword, bits 3..0), i (first halfword, bit 10), imm3 (second
// halfword, bits 14..12) and imm8 (second halfword, bits 7..0).
[[nodiscard]] UINT16 ThumbImmediate(const UINT8 *Instruction) {
  const UINT16 First = LoadLe<UINT16>(Instruction);
  const UINT16 Second = LoadLe<UINT16>(Instruction + 2);
  // The pieces are joined as imm4:i:imm3:imm8. Halfwords 0xF241 and 0x2034 give 0x1000 + 0 + 0x200
  // + 0x34 = 0x1234.
  return static_cast<UINT16>(((First & 0x000F) << 12) | ((First & 0x0400) << 1) |
                             ((Second & 0x7000) >> 4) | (Second & 0x00FF));
}

// The inverse of ThumbImmediate. The masks clear just the immediate's bits, so the opcode and the
// destination register survive. For 0x1A34, imm4 becomes 1, i becomes 1, imm3 becomes 2 and imm8
// becomes 0x34.
void SetThumbImmediate(UINT8 *Instruction, UINT16 Immediate) {
  UINT16 First = LoadLe<UINT16>(Instruction);
  UINT16 Second = LoadLe<UINT16>(Instruction + 2);
  First = static_cast<UINT16>((First & ~0x040F) | ((Immediate >> 12) & 0x000F) |
                              ((Immediate & 0x0800) >> 1));
  Second =
      static_cast<UINT16>((Second & ~0x70FF) | ((Immediate & 0x0700) << 4) | (Immediate & 0x00FF));
  StoreLe<UINT16>(Instruction, First);
  StoreLe<UINT16>(Instruction + 2, Second);
}

// Appends relocated values to FixupLog, each at its natural alignment from
// the start of the log, never past FixupLogSize.
class FixupLogWriter {
public:
  explicit FixupLogWriter(IMAGE_LOAD_RECORD *Image)
      : Log(static_cast<UINT8 *>(Image->FixupLog)), Size(Image->FixupLogSize) {}

  [[nodiscard]] bool Append(const VOID *Value, UINT32 Width) {
    // The log is optional, so having none counts as success and relocation goes on.
    if (Log == nullptr) {
      return true;
    }
    // Width must be a power of two for this rounding. With 2 bytes used, an 8-byte value goes to
    // offset 8 and Used becomes 16.
    const UINT32 Aligned = (Used + Width - 1) & ~(Width - 1);
    // Aligned is compared first so that Size - Aligned cannot wrap below zero.
    if (Aligned > Size || Width > Size - Aligned) {
      return false;
    }
    CopyMem(Log + Aligned, Value, Width);
    Used = Aligned + Width;
    return true;
  }

private:
  UINT8 *Log;
  UINT32 Size;
  UINT32 Used = 0;
};

// How many bytes at the target each relocation type changes; 0 for unknown.
[[nodiscard]] UINT32 TargetWidth(UINT16 Type) {
  switch (Type) {
  case IMAGE_REL_BASED_ABSOLUTE:
    // These entries only pad a block and ApplyFixup changes nothing for them. The 1 keeps them
    // apart from unknown types and still has their address checked.
    return 1;
  case IMAGE_REL_BASED_HIGH:
  case IMAGE_REL_BASED_LOW:
    return sizeof(UINT16);
  case IMAGE_REL_BASED_HIGHLOW:
    return sizeof(UINT32);
  case IMAGE_REL_BASED_THUMB_MOV32:
  // The MOVW and MOVT pair is two 4-byte instructions, so it spans 8 bytes just as a 64-bit
  // address does.
  case IMAGE_REL_BASED_DIR64:
    return sizeof(UINT64);
  default:
    return 0;
  }
}

// Adjust is a difference modulo 2^64, so moving down works by wrapping. From 0x80010000 to
// 0x80000000 its low half is 0xFFFF0000, and 0x80012340 becomes 0x80002340.
[[nodiscard]] EFI_STATUS ApplyFixup(UINT16 Type, UINT8 *Target, UINT64 Adjust,
                                    FixupLogWriter *Log) {
  bool Logged = true;
  switch (Type) {
  case IMAGE_REL_BASED_HIGH:
  case IMAGE_REL_BASED_LOW: {
    const UINT16 Half = Type == IMAGE_REL_BASED_HIGH ? static_cast<UINT16>(Adjust >> 16)
                                                     : static_cast<UINT16>(Adjust);
    const UINT16 Value = static_cast<UINT16>(LoadLe<UINT16>(Target) + Half);
    StoreLe<UINT16>(Target, Value);
    Logged = Log->Append(&Value, sizeof(Value));
    break;
  }
  case IMAGE_REL_BASED_HIGHLOW: {
    const UINT32 Value = LoadLe<UINT32>(Target) + static_cast<UINT32>(Adjust);
    StoreLe<UINT32>(Target, Value);
    Logged = Log->Append(&Value, sizeof(Value));
    break;
  }
  case IMAGE_REL_BASED_THUMB_MOV32: {
    // MOVW holds the low half and MOVT, 4 bytes on, the high half. They are joined before adding
    // so that a carry crosses over: 0x0001F000 + 0x2000 = 0x00021000 also changes the MOVT.
    const UINT32 Loaded =
        (static_cast<UINT32>(ThumbImmediate(Target + 4)) << 16) | ThumbImmediate(Target);
    const UINT32 Value = Loaded + static_cast<UINT32>(Adjust);
    SetThumbImmediate(Target, static_cast<UINT16>(Value));
    SetThumbImmediate(Target + 4, static_cast<UINT16>(Value >> 16));
    // The log receives the eight patched instruction bytes here, not the address they encode.
    Logged = Log->Append(Target, sizeof(UINT64));
    break;
  }
  case IMAGE_REL_BASED_DIR64: {
    const uint64_t Value = LoadLe<uint64_t>(Target) + Adjust;
    StoreLe<uint64_t>(Target, Value);
    Logged = Log->Append(&Value, sizeof(Value));
    break;
  }
  default:
    break;
  }
  // The target has already been changed when the log turns out to be full.
  return Logged ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

// Walks the blocks from Start and applies each entry in turn. A failure stops the walk without
// undoing earlier fixups, so the image is then partly relocated.
[[nodiscard]] EFI_STATUS ApplyBlocks(IMAGE_LOAD_RECORD *Image, UINT32 TeAdjust, UINT64 Start,
                                     UINT64 End, UINT64 Adjust) {
  FixupLogWriter Log(Image);
  // Start and End are addresses inside the image (End one past the
  // directory's last byte), so every read below stays in the image.
  UINT64 Cursor = Start;
  // End - 1 is the directory's last byte, so a single byte left over ends the walk quietly, while
  // two to seven fail the size check below.
  while (Cursor < End - 1) {
    if (End - Cursor < sizeof(IMAGE_BASE_RELOCATION)) {
      return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
    }
    const auto Block = LoadLe<IMAGE_BASE_RELOCATION>(PointerAt(Cursor));
    // A block at least as long as its header moves Cursor forward, so the loop ends, and keeps the
    // subtraction for Count from wrapping.
    if (Block.SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || Block.SizeOfBlock > End - Cursor) {
      return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
    }
    if (ImageAddressOf(Image, Block.VirtualAddress, TeAdjust) == nullptr) {
      return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
    }
    const UINT32 Count = (Block.SizeOfBlock - sizeof(Block)) / sizeof(UINT16);
    const UINT8 *Entries = PointerAt<UINT8>(Cursor) + sizeof(Block);
    for (UINT32 Index = 0; Index < Count; Index++) {
      const UINT16 Entry = LoadLe<UINT16>(Entries + Index * sizeof(UINT16));
      // The top four bits are the type and the low twelve the offset in the block's page. Entry
      // 0x3A10 in a block at 0x2000 is type 3 at RVA 0x2A10.
      const UINT16 Type = Entry >> 12;
      const UINT64 Rva = static_cast<UINT64>(Block.VirtualAddress) + (Entry & 0x0FFF);
      // Tested before the type, so an entry that is both outside the image and of unknown type
      // fails with EFI_LOAD_ERROR.
      if (ImageAddressOf(Image, Rva, TeAdjust) == nullptr) {
        return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
      }
      const UINT32 Width = TargetWidth(Type);
      if (Width == 0) {
        return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_UNSUPPORTED);
      }
      // The whole value the fixup changes must lie inside the image.
      auto *Target = static_cast<UINT8 *>(ImageRangeOf(Image, Rva, Width, TeAdjust));
      if (Target == nullptr) {
        return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
      }
      if (EFI_STATUS Status = ApplyFixup(Type, Target, Adjust, &Log); EFI_ERROR(Status)) {
        return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, Status);
      }
    }
    Cursor += Block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS RelocateImage(IMAGE_LOAD_RECORD *Image) {
  Image->ErrorCode = IMAGE_ERROR_NONE;
  if (Image->RelocationsStripped) {
    ApplyImagePermissions(Image);
    return EFI_SUCCESS;
  }

  // Fixups are computed for the address the image will run at, but they are written through
  // LoadAddress, where it lies now.
  const UINT64 Base = Image->TargetAddress != 0 ? Image->TargetAddress : Image->LoadAddress;
  LOADED_LAYOUT Layout;
  UINT64 LinkAddress;
  if (EFI_ERROR(ReadLoadedLayout(Image, &Layout)) ||
      EFI_ERROR(ReadLinkAddress(Image, Layout, &LinkAddress))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  const UINT64 Adjust = Base - LinkAddress;
  // Adjust is already computed, so the header can be rewritten now. A later call for the same Base
  // then finds a difference of 0 and does not add it a second time.
  if (Adjust != 0 && EFI_ERROR(WriteLinkAddress(Image, Layout, Base))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }

  IMAGE_DATA_DIRECTORY Relocations;
  if (EFI_ERROR(ReadLoadedDirectory(Image, Layout, Layout.RelocationDirectory, &Relocations))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  if (Relocations.Size != 0) {
    const UINT64 Rva = Relocations.VirtualAddress;
    VOID *Start = ImageAddressOf(Image, Rva, Layout.TeAdjust);
    // The last byte is translated, not the one after it, because a directory may end exactly where
    // the image does and ImageAddressOf refuses that end address. The bounds are checked even when
    // no fixup is needed.
    VOID *Last = ImageAddressOf(Image, Rva + Relocations.Size - 1, Layout.TeAdjust);
    if (Start == nullptr || Last == nullptr || Last < Start) {
      return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
    }
    if (Adjust != 0) {
      RETURN_IF_ERROR(ApplyBlocks(Image, Layout.TeAdjust, AddressOf(Start),
                                  static_cast<UINT64>(AddressOf(Last)) + 1, Adjust));
    }
  }

  if (Image->TargetAddress != 0) {
    // The entry point was found relative to LoadAddress and moves with the image: 0x90001000
    // loaded at 0x90000000 for 0x80000000 becomes 0x80001000.
    Image->EntryPoint += Image->TargetAddress - Image->LoadAddress;
  }
  // This has to come after the fixups, which write into pages that may become read-only here.
  ApplyImagePermissions(Image);
  return EFI_SUCCESS;
}

} // namespace Halvard
