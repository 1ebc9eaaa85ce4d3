// The authentication layer as the variable service's start-up meets it: one
// initialisation once the NV store can be written, which hands back the
// properties of the variables the layer keeps for the core to register.
// Every write after it reaches the layer through AuthProcessVariable
// (variable/AuthServices.h).
#pragma once

#include "VariableProperty.h"
#include "variable/AuthServices.h"

namespace Ostrel {

// One property to register: the variable by name and GUID, and its property.
struct AUTH_VARIABLE_PROPERTY_RECORD {
  const CHAR16 *VariableName;
  const EFI_GUID *VendorGuid;
  VARIABLE_PROPERTY Property;
};

// What the initialisation hands back.
struct AUTH_VARIABLE_INIT_OUTPUT {
  UINTN PropertyCount;
  const AUTH_VARIABLE_PROPERTY_RECORD *Properties;
};

// Keeps the core's table, allocates the layer's working memory, derives the
// platform mode from whether PK exists and writes the mode and information
// variables, the certificate databases (dropping certdb's nodes whose
// variable is gone) and the vendor keys state. On success Output names the
// properties of SecureBootEnable, CustomMode, VendorKeysNv, certdb and
// certdbv; the core then hands every write to AuthProcessVariable.
//   EFI_OUT_OF_RESOURCES: no pool for the working memory or a name.
//   EFI_INVALID_PARAMETER: a NULL argument.
//   Else the first failing lookup or write; the layer is then off and holds
//   no memory.
[[nodiscard]] EFI_STATUS AuthVariableInitialize(const AUTH_SERVICES *Services,
                                                AUTH_VARIABLE_INIT_OUTPUT *Output);

} // namespace Ostrel
