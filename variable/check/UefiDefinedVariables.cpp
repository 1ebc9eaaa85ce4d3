// The variables the UEFI specification defines: their properties, the checks
// of their data, and the check handler that refuses unknown variables under
// the specification's own vendor GUIDs.
#include "variable/check/UefiDefinedVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "base/Guid.h"
#include "variable/check/VariableCheck.h"
#include "variable/check/VariableDataChecks.h"
#include "variable/check/VariableName.h"
#include "variable/check/VariableProperty.h"

namespace Ostrel {

namespace {

constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
constexpr UINT32 NV_BS_RT_AT = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 NV_BS_RT_HR = NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 ANY_SIZE = VARIABLE_PROPERTY_SIZE_UNLIMITED;

struct UEFI_DEFINED_VARIABLE {
  const CHAR16 *Name;
  const EFI_GUID *VendorGuid;
  VARIABLE_PROPERTY Property;
  VARIABLE_DATA_CHECK Check;
};

constexpr VARIABLE_PROPERTY Writable(UINT32 Attributes, UINT32 MinSize, UINT32 MaxSize) {
  return {VARIABLE_PROPERTY_REVISION, 0, 0, Attributes, MinSize, MaxSize};
}
constexpr VARIABLE_PROPERTY ReadOnly(UINT32 Attributes, UINT32 MinSize, UINT32 MaxSize) {
  return {VARIABLE_PROPERTY_REVISION, VARIABLE_PROPERTY_READ_ONLY, 0, Attributes, MinSize, MaxSize};
}

constexpr const EFI_GUID *GLOBAL = &EFI_GLOBAL_VARIABLE;

// The global variables with fixed names come first, then the global name
// patterns, then the rest; the handler's row search relies on that order.
constexpr UEFI_DEFINED_VARIABLE UEFI_DEFINED_VARIABLES[] = {
    {u"LangCodes", GLOBAL, Writable(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_STRING},
    {u"Lang", GLOBAL, Writable(NV_BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_STRING},
    {u"Timeout", GLOBAL, Writable(NV_BS_RT, 2, 2), VARIABLE_DATA_CHECK_NONE},
    {u"PlatformLangCodes", GLOBAL, Writable(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_STRING},
    {u"PlatformLang", GLOBAL, Writable(NV_BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_STRING},
    {u"ConIn", GLOBAL, Writable(NV_BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"ConOut", GLOBAL, Writable(NV_BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"ErrOut", GLOBAL, Writable(NV_BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"ConInDev", GLOBAL, Writable(BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"ConOutDev", GLOBAL, Writable(BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"ErrOutDev", GLOBAL, Writable(BS_RT, 4, ANY_SIZE), VARIABLE_DATA_CHECK_DEVICE_PATH},
    {u"BootOrder", GLOBAL, Writable(NV_BS_RT, 2, ANY_SIZE), VARIABLE_DATA_CHECK_ITEM_ARRAY},
    {u"BootNext", GLOBAL, Writable(NV_BS_RT, 2, 2), VARIABLE_DATA_CHECK_NONE},
    {u"BootCurrent", GLOBAL, Writable(BS_RT, 2, 2), VARIABLE_DATA_CHECK_NONE},
    {u"BootOptionSupport", GLOBAL, Writable(BS_RT, 4, 4), VARIABLE_DATA_CHECK_NONE},
    {u"DriverOrder", GLOBAL, Writable(NV_BS_RT, 2, ANY_SIZE), VARIABLE_DATA_CHECK_ITEM_ARRAY},
    {u"SysPrepOrder", GLOBAL, Writable(NV_BS_RT, 2, ANY_SIZE), VARIABLE_DATA_CHECK_ITEM_ARRAY},
    {u"HwErrRecSupport", GLOBAL, Writable(NV_BS_RT, 2, 2), VARIABLE_DATA_CHECK_NONE},
    {u"SetupMode", GLOBAL, ReadOnly(BS_RT, 1, 1), VARIABLE_DATA_CHECK_NONE},
    {u"KEK", GLOBAL, Writable(NV_BS_RT_AT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"PK", GLOBAL, Writable(NV_BS_RT_AT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"SignatureSupport", GLOBAL, ReadOnly(BS_RT, 16, ANY_SIZE), VARIABLE_DATA_CHECK_ITEM_ARRAY},
    {u"SecureBoot", GLOBAL, ReadOnly(BS_RT, 1, 1), VARIABLE_DATA_CHECK_NONE},
    {u"KEKDefault", GLOBAL, ReadOnly(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"PKDefault", GLOBAL, ReadOnly(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"dbDefault", GLOBAL, ReadOnly(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"dbxDefault", GLOBAL, ReadOnly(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"dbtDefault", GLOBAL, ReadOnly(BS_RT, 1, ANY_SIZE), VARIABLE_DATA_CHECK_NONE},
    {u"OsIndicationsSupported", GLOBAL, Writable(BS_RT, 8, 8), VARIABLE_DATA_CHECK_NONE},
    {u"OsIndications", GLOBAL, Writable(NV_BS_RT, 8, 8), VARIABLE_DATA_CHECK_NONE},
    {u"VendorKeys", GLOBAL, ReadOnly(BS_RT, 1, 1), VARIABLE_DATA_CHECK_NONE},
    {u"Boot####", GLOBAL, Writable(NV_BS_RT, 6, ANY_SIZE), VARIABLE_DATA_CHECK_LOAD_OPTION},
    {u"Driver####", GLOBAL, Writable(NV_BS_RT, 6, ANY_SIZE), VARIABLE_DATA_CHECK_LOAD_OPTION},
    {u"SysPrep####", GLOBAL, Writable(NV_BS_RT, 6, ANY_SIZE), VARIABLE_DATA_CHECK_LOAD_OPTION},
    {u"Key####", GLOBAL, Writable(NV_BS_RT, 10, 22), VARIABLE_DATA_CHECK_KEY_OPTION},
    {u"PlatformRecovery####", GLOBAL, Writable(BS_RT, 6, ANY_SIZE),
     VARIABLE_DATA_CHECK_LOAD_OPTION},
    {u"HwErrRec####", &EFI_HARDWARE_ERROR_VARIABLE, Writable(NV_BS_RT_HR, 1, ANY_SIZE),
     VARIABLE_DATA_CHECK_NONE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, Writable(NV_BS_RT_AT, 1, ANY_SIZE),
     VARIABLE_DATA_CHECK_NONE},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, Writable(NV_BS_RT_AT, 1, ANY_SIZE),
     VARIABLE_DATA_CHECK_NONE},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID, Writable(NV_BS_RT_AT, 1, ANY_SIZE),
     VARIABLE_DATA_CHECK_NONE},
};
constexpr UINTN UEFI_DEFINED_VARIABLE_COUNT =
    sizeof(UEFI_DEFINED_VARIABLES) / sizeof(UEFI_DEFINED_VARIABLES[0]);
static_assert(UEFI_DEFINED_VARIABLE_COUNT == 40);

constexpr UINTN GLOBAL_NAME_ROWS = 31;
constexpr UINTN GLOBAL_PATTERN_ROWS = 5;

constexpr bool IsPattern(const CHAR16 *Name) {
  for (; *Name != 0; Name++) {
    if (*Name == u'#') {
      return true;
    }
  }
  return false;
}

constexpr bool IsGlobal(const EFI_GUID *Guid) {
  const EFI_GUID &Global = EFI_GLOBAL_VARIABLE;
  bool Same =
      Guid->Data1 == Global.Data1 && Guid->Data2 == Global.Data2 && Guid->Data3 == Global.Data3;
  for (UINTN Index = 0; Index < sizeof(Global.Data4); Index++) {
    Same = Same && Guid->Data4[Index] == Global.Data4[Index];
  }
  return Same;
}

constexpr bool RowsAreInSearchOrder() {
  for (UINTN Row = 0; Row < GLOBAL_NAME_ROWS + GLOBAL_PATTERN_ROWS; Row++) {
    const UEFI_DEFINED_VARIABLE &Variable = UEFI_DEFINED_VARIABLES[Row];
    if (!IsGlobal(Variable.VendorGuid) || IsPattern(Variable.Name) != (Row >= GLOBAL_NAME_ROWS)) {
      return false;
    }
  }
  for (UINTN Row = GLOBAL_NAME_ROWS + GLOBAL_PATTERN_ROWS; Row < UEFI_DEFINED_VARIABLE_COUNT;
       Row++) {
    if (IsGlobal(UEFI_DEFINED_VARIABLES[Row].VendorGuid)) {
      return false;
    }
  }
  return true;
}
static_assert(RowsAreInSearchOrder());

constexpr CHAR16 HARDWARE_ERROR_RECORD_PATTERN[] = u"HwErrRec####";

// The row of a global variable: by exact name, else by pattern.
const UEFI_DEFINED_VARIABLE *GlobalVariableRow(const CHAR16 *VariableName) {
  for (UINTN Row = 0; Row < GLOBAL_NAME_ROWS; Row++) {
    if (SameVariableName(VariableName, UEFI_DEFINED_VARIABLES[Row].Name)) {
      return &UEFI_DEFINED_VARIABLES[Row];
    }
  }
  for (UINTN Row = GLOBAL_NAME_ROWS; Row < GLOBAL_NAME_ROWS + GLOBAL_PATTERN_ROWS; Row++) {
    if (MatchesNamePattern(VariableName, UEFI_DEFINED_VARIABLES[Row].Name)) {
      return &UEFI_DEFINED_VARIABLES[Row];
    }
  }
  return nullptr;
}

bool HasUefiDefinedGuid(const EFI_GUID *VendorGuid) {
  return CompareGuid(VendorGuid, &EFI_GLOBAL_VARIABLE) ||
         CompareGuid(VendorGuid, &EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         CompareGuid(VendorGuid, &EFI_HARDWARE_ERROR_VARIABLE);
}

// The check handler of the UEFI-defined variables.
EFI_STATUS UefiDefinedVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                    UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (IsDeleteRequest(Attributes, DataSize)) {
    return EFI_SUCCESS; // deletions are not checked
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
      (!CompareGuid(VendorGuid, &EFI_HARDWARE_ERROR_VARIABLE) ||
       !MatchesNamePattern(VariableName, HARDWARE_ERROR_RECORD_PATTERN))) {
    return EFI_INVALID_PARAMETER;
  }
  // No unknown variable may be created under the specification's GUIDs.
  VARIABLE_PROPERTY Property;
  if (HasUefiDefinedGuid(VendorGuid) &&
      VariablePropertyGet(VariableName, VendorGuid, &Property) == EFI_NOT_FOUND) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize == 0 || !CompareGuid(VendorGuid, &EFI_GLOBAL_VARIABLE)) {
    return EFI_SUCCESS;
  }
  const UEFI_DEFINED_VARIABLE *Row = GlobalVariableRow(VariableName);
  if (Row == nullptr) {
    return EFI_SUCCESS;
  }
  return CheckVariableData(Row->Check, Row->Property, ByteView(Data, DataSize));
}

} // namespace

EFI_STATUS RegisterUefiDefinedChecks() {
  if (gVarCheck.Locked) {
    return EFI_ACCESS_DENIED;
  }
  for (const UEFI_DEFINED_VARIABLE &Variable : UEFI_DEFINED_VARIABLES) {
    RETURN_IF_ERROR(VariablePropertySet(Variable.Name, Variable.VendorGuid, &Variable.Property));
  }
  return RegisterSetVariableCheckHandler(UefiDefinedVariableCheck);
}

} // namespace Ostrel
