// Writes the partition's images: genuine PE32 (or TE) files for Arm Thumb
// (machine 0x01C2) with .text, .rdata, .data and .reloc sections at 4 KiB
// alignment, whose entry point holds an IMAGE_DESCRIPTOR (include/ImageDescriptor.h).
//
// What an image holds:
//   .text   the descriptor at the entry point: its SelfAddress is HIGHLOW
//           relocated and its LoadSelf is a MOVW r0/MOVT r0 pair loading the
//           same address (THUMB_MOV32); then a small Thumb function that
//           loads .data's first pointer through another MOVW/MOVT pair.
//   .rdata  the image's name as a string and, with CodeView, the debug
//           directory entry and an "RSDS" record naming the PDB file.
//   .data   two HIGHLOW-relocated pointers: to the .rdata string and to the
//           descriptor. Optionally larger in memory than in the file.
//   .reloc  one base relocation block per 4 KiB page.
// Sections are laid out in the file exactly as in memory (file alignment
// 4 KiB), so an image can also run in place where it lies.
//
// The entry point is the descriptor's RVA with the Thumb bit (bit 0) set, as
// for any Thumb entry point: whoever reads the descriptor at the entry point
// masks bit 0 first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostError.h"
#include "ImageDescriptorCheck.h"

namespace ImageTools {

struct ImageSpec {
  std::string Name;               // the descriptor's name: 1 to 15 ASCII characters
  bool Te = false;                // a TE image instead of PE32
  uint32_t LinkBase = 0x40000000; // ImageBase; any address other than where images load
  bool CodeView = false;          // add a debug directory with an "RSDS" record
  std::string PdbName;            // its file name; empty: Name + ".pdb"
  uint16_t Machine = 0x01C2;
  uint16_t Subsystem = 12;      // EFI runtime driver
  uint32_t DataVirtualSize = 0; // .data's VirtualSize; 0 = its 8 initialised bytes
};

// Thrown for a spec no image can be written for.
class ImageError : public Host::Error {
public:
  using Host::Error::Error;
};

struct SectionLayout {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t PointerToRawData; // of the unstripped (PE) file
  uint32_t SizeOfRawData;
  uint32_t Characteristics;
};

struct RelocationSite {
  uint16_t Type; // IMAGE_REL_BASED_HIGHLOW or IMAGE_REL_BASED_THUMB_MOV32
  uint32_t Rva;
};

// Where everything went. RVAs count from the unstripped image start; for a
// TE file, file offset = PE file offset - TeAdjust, and an RVA runs at
// load address + RVA - TeAdjust when the TE header is at the load address.
struct ImageLayout {
  uint32_t HeaderOffset;  // file offset of the PE or TE header
  uint32_t TeAdjust;      // StrippedSize - 40 for TE, else 0
  uint32_t SizeOfHeaders; // as the headers state it
  uint32_t SizeOfImage;   // of the PE form
  uint32_t EntryPointRva; // DescriptorRva | 1
  uint32_t DescriptorRva;
  uint32_t CodeMov32Rva;    // the function's MOVW/MOVT pair
  uint32_t NameStringRva;   // in .rdata
  uint32_t DataPointersRva; // .data: pointer to the string, then to the descriptor
  uint32_t DebugEntryRva;   // 0 without CodeView
  uint32_t CodeViewRva;     // the RSDS record; 0 without CodeView
  uint32_t CodeViewSize;
  uint32_t RelocationRva;
  uint32_t RelocationSize;
  std::vector<SectionLayout> Sections;
  std::vector<RelocationSite> Relocations;
};

struct WrittenImage {
  std::vector<uint8_t> Bytes;
  ImageLayout Layout;
};

WrittenImage BuildImage(const ImageSpec &Spec);

// An image with its own code, as the link left it: its sections at the RVAs
// the link gave them (each at the 4 KiB page after the one before, from
// RVA 0x1000), its entry point and the sites of its base relocations.
struct LinkedSection {
  std::string Name;
  uint32_t Characteristics;
  uint32_t Rva;
  std::vector<uint8_t> Bytes;
  uint32_t VirtualSize; // at least the size of Bytes
};

struct LinkedImage {
  std::string Name;
  uint32_t LinkBase;
  uint32_t EntryPointRva; // Thumb bit set
  std::vector<LinkedSection> Sections;
  std::vector<RelocationSite> Relocations;
};

// The PE32 file of a linked image: its sections, then .reloc. Throws
// ImageError when the sections are not where the PE layout puts them.
WrittenImage BuildLinkedImage(const LinkedImage &Image);

// The image file alone: what goes into the firmware volume's PE32 (or TE) section.
std::vector<uint8_t> WriteImage(const ImageSpec &Spec);

} // namespace ImageTools
