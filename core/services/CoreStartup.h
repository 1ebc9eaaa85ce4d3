// Core start-up: turns the start-up HOB list into a running MM environment —
// the allocator gets the free heap, the core state and the system table are
// filled, the HOB list is published, the drivers of the partition's firmware
// volume are dispatched, and the core's own MMI handlers are registered.
#pragma once

#include "EfiStatus.h"

namespace Halvard {

// HobList is the list partition start-up built (its handoff HOB first). Runs
// once, before the first request. Allocation failures inside it are not
// reported; a step whose allocation fails is skipped.
void CoreStartup(VOID *HobList);

} // namespace Halvard
