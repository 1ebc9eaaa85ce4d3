// The `varctl store` commands, which boot nothing: show, create, export and
// import of store files and firmware variable store images.
#pragma once

#include <iosfwd>

#include "varctl/VarctlCommand.h"

namespace StoreTools {

// Runs C (one of the store commands) and returns the exit status: its output
// on Out, a failure's message on Errors; with C.Json one document on Out.
int RunStoreCommand(const Varctl::Command &C, std::ostream &Out, std::ostream &Errors);

} // namespace StoreTools
