/*
 * Steps through back-to-back signature lists by their own size fields, then works out where a
 * list's signatures start and how many whole ones fit.
 */
#include "variable/auth/SignatureListWalk.h"

namespace Ostrel {

bool SignatureListWalk::Next(SIGNATURE_LIST_ENTRY *Entry) {
  ByteView Rest;
  if (EFI_ERROR(Data.From(Offset, &Rest)) || EFI_ERROR(Rest.Read(0, &Entry->Header))) {
    return false;
  }
  const UINT32 ListSize = Entry->Header.SignatureListSize;
  // A zero size would leave Offset in place and repeat the same list forever.
  if (ListSize < SIGNATURE_LIST_HEADER_SIZE || EFI_ERROR(Rest.Slice(0, ListSize, &Entry->List))) {
    return false;
  }
  Offset += ListSize;
  return true;
}

bool ListSignatures(const SIGNATURE_LIST_ENTRY &Entry, SIGNATURE_RANGE *Range) {
  UINTN First = 0;
  const EFI_SIGNATURE_LIST &Header = Entry.Header;
  // These tests keep the division from a zero divisor and the subtraction from wrapping. A partial
  // tail is not counted: 100 bytes at size 48 give 2.
  if (Header.SignatureSize == 0 ||
      !CheckedAdd<UINTN>(SIGNATURE_LIST_HEADER_SIZE, Header.SignatureHeaderSize, &First) ||
      First > Entry.List.Length()) {
    return false;
  }
  *Range = {Entry.List, First, (Entry.List.Length() - First) / Header.SignatureSize,
            Header.SignatureSize};
  return true;
}

} // namespace Ostrel
