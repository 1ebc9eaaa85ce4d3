// The secure-boot key variables by name: "PK" and "KEK" under the global
// variable GUID, "db", "dbx" and "dbt" under the image security database.
// Names are NUL-terminated UTF-16 copies that the core has already checked.
#pragma once

#include "EfiGuid.h"

namespace Ostrel {

inline constexpr CHAR16 PK_VARIABLE_NAME[] = u"PK";
inline constexpr CHAR16 KEK_VARIABLE_NAME[] = u"KEK";
inline constexpr CHAR16 DB_VARIABLE_NAME[] = u"db";
inline constexpr CHAR16 DBX_VARIABLE_NAME[] = u"dbx";
inline constexpr CHAR16 DBT_VARIABLE_NAME[] = u"dbt";

// TRUE when Name and Guid are exactly KeyName under KeyGuid. Name is read no
// further than KeyName's length and its own terminator.
bool IsNamedVariable(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *KeyName,
                     const EFI_GUID &KeyGuid);

// PK, which holds the one platform key.
bool IsPlatformKeyVariable(const CHAR16 *Name, const EFI_GUID *Guid);

// KEK, db, dbx or dbt: the key databases that hold any number of signatures
// and to which an append adds only what they do not hold yet.
bool IsKeyDatabaseVariable(const CHAR16 *Name, const EFI_GUID *Guid);

} // namespace Ostrel
