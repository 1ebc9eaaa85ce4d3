// The checks of the data of the variables the UEFI specification defines:
// strings, device paths, arrays of fixed-size items, load options and key
// options. The data comes from the caller, so every walk stays inside its
// DataSize bytes whatever the lengths inside it say.
#pragma once

#include "EfiStatus.h"
#include "VariableProperty.h"
#include "base/ByteView.h"

namespace Ostrel {

enum VARIABLE_DATA_CHECK : UINT8 {
  VARIABLE_DATA_CHECK_NONE = 0,
  VARIABLE_DATA_CHECK_STRING,      // holds at least one 0 byte
  VARIABLE_DATA_CHECK_DEVICE_PATH, // one device path, up to its end-entire node
  VARIABLE_DATA_CHECK_ITEM_ARRAY,  // a multiple of the property's MinSize
  VARIABLE_DATA_CHECK_LOAD_OPTION, // attributes, path length, description, path list
  VARIABLE_DATA_CHECK_KEY_OPTION,  // a 10-byte key option, then 4-byte input keys
};

// TRUE when Data is a valid device path: nodes of at least 4 bytes, none
// running into the last 4 bytes unless it is the end-entire node (type 0x7F,
// subtype 0xFF, exactly 4 bytes) that ends the walk, and every media
// file-path node (type 4, subtype 4) ending with a 0 character.
bool IsValidDevicePath(const ByteView &Data);

// Runs Check on the data of a write whose variable has Property.
//   EFI_INVALID_PARAMETER: the data fails the check.
//   EFI_SUCCESS: otherwise.
[[nodiscard]] EFI_STATUS CheckVariableData(VARIABLE_DATA_CHECK Check,
                                           const VARIABLE_PROPERTY &Property, const ByteView &Data);

} // namespace Ostrel
