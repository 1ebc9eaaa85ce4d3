// The variable service's globals put back as the image starts with them, for
// the tests that set up the service by hand or start it again: each test's
// core is a fresh one, and nothing may point into the last.
#pragma once

#include "variable/OstrelImage.h"
#include "variable/check/ErrorFlag.h"
#include "variable/check/MorLock.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/BootPhases.h"
#include "variable/service/NormalWorldBuffer.h"
#include "variable/service/VariableMmiHandler.h"
#include "variable/store/VariableState.h"

// The checks, the memory overwrite lock and the error flag as a new start
// of the partition finds them.
inline void ResetCheckGlobals() {
  Ostrel::gVarCheck = {};
  Ostrel::gMorLock = Ostrel::MOR_LOCK_AT_START;
  Ostrel::gCurrentBootErrorFlag = Ostrel::VAR_ERROR_FLAG_NO_ERROR;
}

inline void ResetOstrelGlobals() {
  using namespace Ostrel;
  ResetCheckGlobals();
  gVariableState = nullptr;
  gNvFvHeaderCache = nullptr;
  gNvVariableCache = nullptr;
  gNvBase = 0;
  gUnavailableStatus = EFI_DEVICE_ERROR;
  gAtRuntime = FALSE;
  gRequestSource = VARIABLE_REQUEST_SOURCE_UNTRUSTED;
  ForgetEnumerationCursor();
  gEndOfDxe = FALSE;
  gReclaimForOsDone = FALSE;
  gPayloadBuffer = nullptr;
  gPayloadLimit = 0;
  ResetNormalWorldBuffer();
  gMmst = nullptr;
  gHobList = nullptr;
}
