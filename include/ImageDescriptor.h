// The descriptor at the entry point of each of the partition's images.
//
// Every image is a genuine Arm Thumb PE32/TE file of one of two kinds, told
// apart by the descriptor's signature:
//   - a bound image, for a machine that cannot run Thumb code: its entry
//     point holds this descriptor instead of code, and the host's image
//     binding calls the image's native entry, linked into the partition
//     program;
//   - an image with its own code: the descriptor lies immediately before the
//     entry point, whose Thumb code is what runs.
// Either way it names the image and refers to itself twice through fields the
// loader must relocate, an absolute 32-bit address (a HIGHLOW relocation) and
// a Thumb-2 MOVW/MOVT pair that loads the same address (a THUMB_MOV32
// relocation). After loading, anyone can check that both hold the
// descriptor's own run-time address: the host's image binding does so before
// it starts the image.
#pragma once

#include "BaseTypes.h"

inline constexpr UINT32 IMAGE_DESCRIPTOR_SIGNATURE = 0x444D4950;      // "PIMD": bound
inline constexpr UINT32 IMAGE_CODE_DESCRIPTOR_SIGNATURE = 0x434D4950; // "PIMC": own code
inline constexpr UINT32 IMAGE_DESCRIPTOR_VERSION = 1;
inline constexpr UINTN IMAGE_DESCRIPTOR_NAME_SIZE = 16;

struct IMAGE_DESCRIPTOR {
  UINT32 Signature;
  UINT32 Version;
  CHAR8 Name[IMAGE_DESCRIPTOR_NAME_SIZE]; // NUL-padded ASCII, e.g. "Quillon"
  UINT32 SelfAddress;                     // HIGHLOW: the descriptor's address
  UINT16 LoadSelf[4];                     // THUMB_MOV32: MOVW r0,#lo16 ; MOVT r0,#hi16 of it
};
static_assert(sizeof(IMAGE_DESCRIPTOR) == 36);
static_assert(offsetof(IMAGE_DESCRIPTOR, SelfAddress) == 24);
static_assert(offsetof(IMAGE_DESCRIPTOR, LoadSelf) == 28);
