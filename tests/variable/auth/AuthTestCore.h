// The variable core as the authentication layer reaches it, reduced to what
// these tests need: variables held in memory, the scratch buffer, and every
// update recorded instead of written. Each stored value and each lent
// scratch buffer is a heap block of exactly its size, so that a read past
// its end is caught by the sanitizer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EfiGuid.h"
#include "variable/auth/AuthCallbackTable.h"

using Bytes = std::vector<uint8_t>;
using Ostrel::AUTH_SERVICES;
using Ostrel::AUTH_VARIABLE_VIEW;

struct RECORDED_UPDATE {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
  UINT32 KeyIndex;
  UINT64 MonotonicCount;
  EFI_TIME *TimeStamp;
  const CHAR16 *NamePointer;
  const EFI_GUID *GuidPointer;
};

class AuthTestCore {
public:
  static constexpr UINTN SCRATCH_SIZE = 0x2800;

  void Store(const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Data,
             UINT32 Attributes = 0x27);

  std::vector<RECORDED_UPDATE> Updates;
  EFI_STATUS UpdateStatus = EFI_SUCCESS;
  UINTN ScratchSize = SCRATCH_SIZE;
  unsigned ScratchLoans = 0;

  const AUTH_SERVICES *Services() const { return &Table; }
  static AuthTestCore *Current;

private:
  static EFI_STATUS FindVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                 AUTH_VARIABLE_VIEW *View);
  static EFI_STATUS UpdateVariable(const AUTH_VARIABLE_VIEW *View);
  static EFI_STATUS GetScratchBuffer(UINTN *Size, VOID **Buffer);

  struct VARIABLE {
    Bytes Data;
    UINT32 Attributes;
  };
  std::map<std::pair<std::u16string, std::string>, VARIABLE> Variables;
  Bytes Scratch;
  AUTH_SERVICES Table = {1,       sizeof(AUTH_SERVICES), 0x2800 - 60,      FindVariable,
                         nullptr, UpdateVariable,        GetScratchBuffer, nullptr,
                         nullptr};
};

// Each test gets a fresh core, handed to the authentication layer.
class AuthTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  AuthTestCore Core;
};
