/*
 * Finds a signature type's size rules by scanning a constant table.
 */
#include "variable/auth/SignatureTypes.h"

#include "base/Guid.h"

namespace Ostrel {

const SIGNATURE_TYPE *FindSignatureType(const EFI_GUID &Type) {
  for (const SIGNATURE_TYPE &Row : SIGNATURE_TYPE_TABLE) {
    if (CompareGuid(&Row.Type, &Type)) {
      return &Row;
    }
  }
  // CheckList answers this with EFI_INVALID_PARAMETER, refusing the whole payload.
  return nullptr;
}

} // namespace Ostrel
