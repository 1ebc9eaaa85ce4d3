// Every write of the authentication layer goes through here. An append to a
// key database keeps only the signatures the database does not hold yet, so
// that enrolling a hash or a certificate twice does not grow the variable.
#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "variable/auth/AuthCallbackTable.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/SignatureListWalk.h"
#include "variable/auth/SignatureLists.h"

namespace Ostrel {

namespace {

// TRUE when some list of Stored with the same type and signature size holds
// a signature equal to Signature, owner included. Stored is the value read
// back from the store and is walked only within its own size.
bool IsStored(ByteView Stored, const EFI_SIGNATURE_LIST &Header, ByteView Signature) {
  SignatureListWalk Walk(Stored);
  for (SIGNATURE_LIST_ENTRY Entry; Walk.Next(&Entry);) {
    SIGNATURE_RANGE Range;
    if (!CompareGuid(&Entry.Header.SignatureType, &Header.SignatureType) ||
        Entry.Header.SignatureSize != Header.SignatureSize || !ListSignatures(Entry, &Range)) {
      continue;
    }
    for (UINTN Index = 0; Index < Range.Count; Index++) {
      if (CompareMem(Range.At(Index).Bytes(), Signature.Bytes(), Signature.Length()) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Writes into Output (as large as New) the lists of New without the
// signatures Stored holds, and returns the bytes written. A list keeps its
// headers and the signatures not dropped, with its size set to match; a list
// left with none is left out. Signatures are not compared with each other.
UINTN FilterAppend(ByteView New, ByteView Stored, UINT8 *Output) {
  UINTN Written = 0;
  SignatureListWalk Walk(New);
  for (SIGNATURE_LIST_ENTRY Entry; Walk.Next(&Entry);) {
    SIGNATURE_RANGE Range;
    if (!ListSignatures(Entry, &Range)) {
      continue; // it holds no signature to keep
    }
    const UINTN ListStart = Written;
    UINTN Kept = 0;
    for (UINTN Index = 0; Index < Range.Count; Index++) {
      const ByteView Signature = Range.At(Index);
      if (IsStored(Stored, Entry.Header, Signature)) {
        continue;
      }
      if (Kept == 0) {
        CopyMem(Output + Written, Entry.List.Bytes(), Range.First);
        Written += Range.First;
      }
      CopyMem(Output + Written, Signature.Bytes(), Signature.Length());
      Written += Signature.Length();
      Kept++;
    }
    if (Kept != 0) {
      const UINT32 ListSize = static_cast<UINT32>(Written - ListStart);
      CopyMem(Output + ListStart + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &ListSize,
              sizeof(ListSize));
    }
  }
  return Written;
}

} // namespace

EFI_STATUS UpdateWithAppendFilter(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  VOID *Data, UINTN DataSize, UINT32 Attributes,
                                  EFI_TIME *TimeStamp) {
  const AUTH_SERVICES *Core = gAuthServices;
  if (Core == nullptr) {
    return EFI_NOT_READY;
  }
  AUTH_VARIABLE_VIEW Stored = {};
  if (Core->FindVariable(VariableName, VendorGuid, &Stored) == EFI_SUCCESS &&
      (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 &&
      IsKeyDatabaseVariable(VariableName, VendorGuid) && DataSize != 0) {
    UINTN ScratchSize = DataSize;
    VOID *Scratch = nullptr;
    if (Core->GetScratchBuffer(&ScratchSize, &Scratch) == EFI_SUCCESS) {
      auto *Output = static_cast<UINT8 *>(Scratch);
      DataSize =
          FilterAppend(ByteView(Data, DataSize), ByteView(Stored.Data, Stored.DataSize), Output);
      CopyMem(Data, Output, DataSize);
    }
  }

  return WriteAuthVariable(VariableName, VendorGuid, Attributes, Data, DataSize, TimeStamp);
}

} // namespace Ostrel
