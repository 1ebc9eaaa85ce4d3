// Reads the link of an image with its own code: a 32-bit Arm ELF executable
// that lld wrote with its relocations kept (--emit-relocs), linked at the
// address its __ImageBase symbol names. What it gives is what the PE32 image
// needs: the sections, the entry point and the base relocations, one for each
// absolute address the link wrote (R_ARM_ABS32 and each word of the global
// offset table as HIGHLOW, a Thumb MOVW/MOVT pair as THUMB_MOV32). The
// table, which position-independent objects read their addresses from,
// extends .rdata. A relocation of any kind the loader cannot
// redo at another address, a section the PE layout does not know, or a
// relocated address that does not land inside the image is an ImageError, so
// the build fails rather than ship an image that breaks where it is loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "ImageWriter.h"

namespace ImageTools {

// The image's name comes from its code descriptor, just before the entry
// point.
LinkedImage ReadLinkedElf(const std::vector<uint8_t> &Elf);

} // namespace ImageTools
