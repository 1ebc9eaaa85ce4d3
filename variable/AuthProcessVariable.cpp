// The authentication layer's entry, until the layer itself is built.
#include "variable/AuthServices.h"

namespace Ostrel {

// The authentication layer is not built yet and is never initialised, so
// SetVariable does not hand it a write; were it asked, it could verify
// nothing and refuses.
EFI_STATUS AuthProcessVariable(const CHAR16 *, const EFI_GUID *, VOID *, UINTN, UINT32) {
  return EFI_UNSUPPORTED;
}

} // namespace Ostrel
