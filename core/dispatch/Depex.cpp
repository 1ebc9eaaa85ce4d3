#include "core/dispatch/Depex.h"

#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "core/dispatch/Dispatcher.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"

namespace Halvard {

namespace {

// The evaluation stack: one byte per value, grown by a page's worth at a time.
struct DEPEX_STACK {
  UINT8 *Start;
  UINT8 *End;
  UINT8 *Top;
};
constinit DEPEX_STACK DepexStack = {nullptr, nullptr, nullptr};

constexpr UINTN DEPEX_STACK_GROWTH = 4096;
constexpr UINTN GUID_OPERAND_SIZE = 1 + sizeof(EFI_GUID);

[[nodiscard]] BOOLEAN GrowDepexStack() {
  const UINTN OldSize = static_cast<UINTN>(DepexStack.End - DepexStack.Start);
  auto *NewStart = static_cast<UINT8 *>(AllocatePool(OldSize + DEPEX_STACK_GROWTH));
  if (NewStart == nullptr) {
    return FALSE;
  }
  const UINTN Used = static_cast<UINTN>(DepexStack.Top - DepexStack.Start);
  if (DepexStack.Start != nullptr) {
    CopyMem(NewStart, DepexStack.Start, OldSize);
    FreePool(DepexStack.Start);
  }
  DepexStack.Start = NewStart;
  DepexStack.End = NewStart + OldSize + DEPEX_STACK_GROWTH;
  DepexStack.Top = NewStart + Used;
  return TRUE;
}

[[nodiscard]] BOOLEAN Push(UINT8 Value) {
  if (DepexStack.Top == DepexStack.End && !GrowDepexStack()) {
    return FALSE;
  }
  *DepexStack.Top++ = Value;
  return TRUE;
}

[[nodiscard]] BOOLEAN Pop(UINT8 *Value) {
  if (DepexStack.Top == DepexStack.Start) {
    return FALSE;
  }
  *Value = *--DepexStack.Top;
  return TRUE;
}

} // namespace

void ResetDepexStack() {
  // Forgotten, not freed: a fresh start-up hands the allocator fresh memory,
  // and the old block belongs to none of it.
  DepexStack = {nullptr, nullptr, nullptr};
}

void PreprocessDepex(MM_DRIVER_RECORD *Driver) {
  Driver->Dependent = 1;
  auto *Expression = static_cast<const UINT8 *>(Driver->Depex);
  if (Expression == nullptr || Driver->DepexDataLength < GUID_OPERAND_SIZE) {
    return;
  }
  if (Expression[0] == EFI_DEP_BEFORE) {
    Driver->Before = 1;
  } else if (Expression[0] == EFI_DEP_AFTER) {
    Driver->After = 1;
  } else {
    return;
  }
  CopyMem(&Driver->BeforeAfterGuid, Expression + 1, sizeof(EFI_GUID));
}

BOOLEAN EvaluateDepex(MM_DRIVER_RECORD *Driver) {
  if (Driver->Before || Driver->After || Driver->Depex == nullptr) {
    return FALSE;
  }
  DepexStack.Top = DepexStack.Start;
  auto *Expression = static_cast<UINT8 *>(Driver->Depex);
  // Bounded by the expression's own bytes, never by the section header's size
  // field alone, so an expression without END stops at its section's end.
  const UINTN Length = Driver->DepexDataLength;
  UINTN Ip = 0;
  while (Ip < Length) {
    const UINT8 Opcode = Expression[Ip];
    UINT8 A = 0;
    UINT8 B = 0;
    switch (Opcode) {
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_PUSH: {
      if (Length - Ip < GUID_OPERAND_SIZE) {
        return FALSE;
      }
      EFI_GUID Protocol;
      CopyMem(&Protocol, Expression + Ip + 1, sizeof(Protocol));
      VOID *Interface = nullptr;
      const BOOLEAN Found = !EFI_ERROR(gMmst->MmLocateProtocol(&Protocol, nullptr, &Interface));
      if (!Push(Found ? 1 : 0)) {
        return FALSE;
      }
      if (Found) {
        // A protocol once found stays; later passes need not look it up again.
        Expression[Ip] = 0xFF;
      }
      Ip += GUID_OPERAND_SIZE;
      break;
    }
    case 0xFF:
      if (Length - Ip < GUID_OPERAND_SIZE || !Push(1)) {
        return FALSE;
      }
      Ip += GUID_OPERAND_SIZE;
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      if (!Pop(&A) || !Pop(&B)) {
        return FALSE;
      }
      if (!Push(Opcode == EFI_DEP_AND ? (A != 0 && B != 0) : (A != 0 || B != 0))) {
        return FALSE;
      }
      Ip++;
      break;
    case EFI_DEP_NOT:
      if (!Pop(&A) || !Push(A == 0)) {
        return FALSE;
      }
      Ip++;
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      if (!Push(Opcode == EFI_DEP_TRUE)) {
        return FALSE;
      }
      Ip++;
      break;
    case EFI_DEP_END:
      if (!Pop(&A) || A == 0) {
        return FALSE;
      }
      ScheduleDriver(Driver);
      return TRUE;
    default:
      // SOR and every opcode the evaluator does not know.
      return FALSE;
    }
  }
  return FALSE;
}

} // namespace Halvard
