// Dependency expressions of driver files: the BEFORE/AFTER prefix, and the
// evaluation of the postfix program against the protocol database.
#pragma once

#include "core/dispatch/DriverRecords.h"

namespace Halvard {

// Marks the record dependent and notes a BEFORE or AFTER prefix and its GUID.
void PreprocessDepex(MM_DRIVER_RECORD *Driver);

// Evaluates a dependent record's expression and schedules the record when it
// holds. A record with BEFORE or AFTER, or without an expression, is never
// evaluated. Returns TRUE when the record was scheduled.
BOOLEAN EvaluateDepex(MM_DRIVER_RECORD *Driver);

// Forgets the evaluation stack for a fresh start-up (its memory belongs to the
// allocator of the start-up before).
void ResetDepexStack();

} // namespace Halvard
