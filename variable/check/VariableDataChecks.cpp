// The data checks of the UEFI-defined variables.
#include "variable/check/VariableDataChecks.h"

namespace Ostrel {

namespace {

constexpr UINTN DEVICE_PATH_NODE_HEADER_SIZE = 4;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 MEDIA_DEVICE_PATH_TYPE = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP_SUBTYPE = 0x04;

// A load option: Attributes (UINT32), FilePathListLength (UINT16), then the
// description and the path list.
constexpr UINTN LOAD_OPTION_PATH_LENGTH_OFFSET = 4;
constexpr UINTN LOAD_OPTION_DESCRIPTION_OFFSET = 6;
constexpr UINT16 LOAD_OPTION_SHORTEST_PATH_LIST = 4;

// A key option is 10 bytes, followed by input keys of 4 bytes each.
constexpr UINTN KEY_OPTION_STEP = 4;
constexpr UINTN KEY_OPTION_REMAINDER = 2;

bool HasZeroByte(const ByteView &Data) {
  for (UINTN Index = 0; Index < Data.Length(); Index++) {
    if (Data.Bytes()[Index] == 0) {
      return true;
    }
  }
  return false;
}

// The size of the NUL-terminated UTF-16 string at Offset, terminator
// included; 0 when no 0 character ends it inside Data.
UINTN StringSizeAt(const ByteView &Data, UINTN Offset) {
  UINT16 Character = 0xFFFF;
  for (UINTN At = Offset; !EFI_ERROR(Data.Read16(At, &Character)); At += sizeof(CHAR16)) {
    if (Character == 0) {
      return At + sizeof(CHAR16) - Offset;
    }
  }
  return 0;
}

bool IsValidLoadOption(const ByteView &Data) {
  UINT16 PathListLength = 0;
  if (EFI_ERROR(Data.Read16(LOAD_OPTION_PATH_LENGTH_OFFSET, &PathListLength))) {
    return false;
  }
  const UINTN DescriptionSize = StringSizeAt(Data, LOAD_OPTION_DESCRIPTION_OFFSET);
  ByteView PathList;
  return DescriptionSize != 0 && PathListLength >= LOAD_OPTION_SHORTEST_PATH_LIST &&
         !EFI_ERROR(Data.Slice(LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionSize, PathListLength,
                               &PathList)) &&
         IsValidDevicePath(PathList);
}

} // namespace

bool IsValidDevicePath(const ByteView &Data) {
  if (Data.Length() < DEVICE_PATH_NODE_HEADER_SIZE) {
    return false;
  }
  // Every node but the last must leave room for the end-entire node's header
  // after it, so each header read below lies inside Data.
  const UINTN Room = Data.Length() - DEVICE_PATH_NODE_HEADER_SIZE;
  UINTN Offset = 0;
  for (;;) {
    UINT8 Type = 0;
    UINT8 SubType = 0;
    UINT16 Length = 0;
    if (EFI_ERROR(Data.Read8(Offset, &Type)) || EFI_ERROR(Data.Read8(Offset + 1, &SubType)) ||
        EFI_ERROR(Data.Read16(Offset + 2, &Length))) {
      return false;
    }
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Length == DEVICE_PATH_NODE_HEADER_SIZE;
    }
    if (Length < DEVICE_PATH_NODE_HEADER_SIZE || Length > Room - Offset) {
      return false;
    }
    if (Type == MEDIA_DEVICE_PATH_TYPE && SubType == MEDIA_FILEPATH_DP_SUBTYPE) {
      UINT16 Last = 0xFFFF;
      if (EFI_ERROR(Data.Read16(Offset + Length - sizeof(CHAR16), &Last)) || Last != 0) {
        return false;
      }
    }
    Offset += Length;
  }
}

EFI_STATUS CheckVariableData(VARIABLE_DATA_CHECK Check, const VARIABLE_PROPERTY &Property,
                             const ByteView &Data) {
  bool Valid = true;
  switch (Check) {
  case VARIABLE_DATA_CHECK_NONE:
    break;
  case VARIABLE_DATA_CHECK_STRING:
    Valid = HasZeroByte(Data);
    break;
  case VARIABLE_DATA_CHECK_DEVICE_PATH:
    Valid = IsValidDevicePath(Data);
    break;
  case VARIABLE_DATA_CHECK_ITEM_ARRAY:
    Valid = Property.MinSize != 0 && Data.Length() % Property.MinSize == 0;
    break;
  case VARIABLE_DATA_CHECK_LOAD_OPTION:
    Valid = IsValidLoadOption(Data);
    break;
  case VARIABLE_DATA_CHECK_KEY_OPTION:
    Valid = Data.Length() % KEY_OPTION_STEP == KEY_OPTION_REMAINDER;
    break;
  }
  return Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

} // namespace Ostrel
