// A walk over the signature lists of a variable's data, bounded by the bytes
// it was given whatever the lists' own sizes say. The data comes from a
// SetVariable caller or from the store read back from the RPMB: each header
// is copied out before it is looked at.
//
//   SignatureListWalk Walk(Data);
//   for (SIGNATURE_LIST_ENTRY List; Walk.Next(&List);) { ... }
//   if (Walk.Remaining() != 0) { ...the data does not end with a whole list... }
#pragma once

#include "SignatureList.h"
#include "base/ByteView.h"

namespace Ostrel {

inline constexpr UINT32 SIGNATURE_LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
inline constexpr UINT32 SIGNATURE_OWNER_SIZE = sizeof(EFI_SIGNATURE_DATA);

struct SIGNATURE_LIST_ENTRY {
  EFI_SIGNATURE_LIST Header; // a copy
  ByteView List;             // the whole list: SignatureListSize bytes
};

class SignatureListWalk {
public:
  explicit SignatureListWalk(ByteView Lists) : Data(Lists) {}

  // The next list, when its header fits in what remains, its
  // SignatureListSize covers at least that header and fits too. The walk
  // ends at the first list that does not, which stays unread.
  bool Next(SIGNATURE_LIST_ENTRY *Entry);

  // The bytes not walked over.
  UINTN Remaining() const { return Data.Length() - Offset; }

private:
  ByteView Data;
  UINTN Offset = 0;
};

// Where a list's signatures lie: after its header and SignatureHeaderSize
// bytes, Count whole signatures of Size bytes each.
struct SIGNATURE_RANGE {
  ByteView List;
  UINTN First;
  UINTN Count;
  UINTN Size;

  // Signature Index, its owner and data together. Index is below Count.
  ByteView At(UINTN Index) const { return ByteView(List.Bytes() + First + Index * Size, Size); }
};

// FALSE when the list is shorter than its own headers or its SignatureSize
// is 0, so that it cannot be split into signatures.
[[nodiscard]] bool ListSignatures(const SIGNATURE_LIST_ENTRY &Entry, SIGNATURE_RANGE *Range);

} // namespace Ostrel
