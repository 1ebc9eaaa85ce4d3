// The check of a loaded image's descriptor, which the image binding makes
// before it calls an image's native entry, and the Thumb-2 MOVW/MOVT pair the
// descriptor loads its own address with. A small library of its own, so that
// the partition program and the tests' binding take the check without the
// image writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ImageDescriptor.h"

namespace ImageTools {

// Thumb-2 MOVW Rd,#lo16 then MOVT Rd,#hi16 (8 bytes) loading Value.
void EncodeMovwMovt(uint8_t *Pair, unsigned Register, uint32_t Value);

// The value a MOVW/MOVT pair loads; false when the 8 bytes are not a MOVW
// followed by a MOVT of the same register.
bool DecodeMovwMovt(const uint8_t *Pair, uint32_t *Value, unsigned *Register = nullptr);

// Checks a loaded image's descriptor that runs at RunAddress (a bound
// image's at its entry point, bit 0 masked; an image with its own code's just
// before it): Signature, version, a NUL-terminated name, SelfAddress and the
// MOVW r0/MOVT r0 pair both equal to RunAddress. On success *Name gets the
// image's name; on failure *Problem (when given) says what is wrong.
bool CheckImageDescriptor(const uint8_t *Descriptor, uint32_t RunAddress, std::string *Name,
                          std::string *Problem = nullptr,
                          uint32_t Signature = IMAGE_DESCRIPTOR_SIGNATURE);

// Which of the two kinds an image file is, told by the descriptor's signature
// at its entry point (bound) or right before it (own code). The file must
// lie as in memory, as the volume's images do; anything else is Unknown.
enum class ImageKind { Bound, OwnCode, Unknown };
ImageKind KindOfImage(std::span<const uint8_t> File);
const char *ImageKindName(ImageKind Kind);

} // namespace ImageTools
