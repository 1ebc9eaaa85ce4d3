// Firmware variable store images: a firmware volume of NV data holding a
// variable store (authenticated or plain records, the format of this
// partition's NV region) and a fault-tolerant write area, of any size. The
// layout an export writes, in blocks of 0x1000 bytes:
//
//   0            the volume header (72 bytes), then the variable store to V
//   V            the journal's working area, one block
//   V + 0x1000   the spare area, to the end: at least as large as the store
//
// where V = ((Size - 0x1000) / 2) rounded down to a block. An import finds
// the journal right after the store, at any block boundary behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varctl/store/StoreVariables.h"

namespace StoreTools {

// The bytes of an image file. Throws Host::Error when it cannot be read or
// is larger than any such image (64 MiB).
Bytes ReadImageFile(const std::string &Path);

// The variables of an image and what the reading did on the way (the
// journal's last write replayed, records left behind).
struct ImportedImage {
  std::vector<StoredVariable> Variables;
  std::vector<std::string> Notes;
};

// Reads an image: the volume header and its checks, the journal (its last
// write replayed as a restart would, or the image refused), then the store's
// variables with the signers of its certdb. Throws Host::Error saying what is
// wrong with an image that is refused.
ImportedImage ReadVariableImage(const Bytes &Image);

// An image of Size bytes holding Variables (and the certdb of their signers)
// with an empty journal. Throws Host::Error for a size that is not a multiple
// of 0x1000 from 0x3000 to 64 MiB, or variables that do not fit.
Bytes BuildVariableImage(const std::vector<StoredVariable> &Variables, uint64_t Size);

} // namespace StoreTools
