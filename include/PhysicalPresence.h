// Physical presence as the platform reports it: a direct request to its
// physical-presence endpoint, answered with w3 = 1 when a user is present and
// w3 = 0 when not. Nothing in the partition can change the answer; the
// platform takes it from an explicit setting of the run.
#pragma once

#include "BaseTypes.h"

// Receiver id of the request (bits 15..0 of w1; the partition is sender 0).
inline constexpr UINT32 PHYSICAL_PRESENCE_ENDPOINT_ID = 5;

// Payload word naming the query in w3 of the direct request.
inline constexpr UINT32 PHYSICAL_PRESENCE_QUERY_ID = 0x84000068u;

// w3 of the direct response.
inline constexpr UINT32 PHYSICAL_PRESENCE_ABSENT = 0;
inline constexpr UINT32 PHYSICAL_PRESENCE_PRESENT = 1;
