// The Arm FF-A calls the partition makes and answers, as 32-bit words.
//
// SUPERVISOR_CALL_ARGS carries w0..w7 (FF-A register numbering) into the
// supervisor call; only w0..w3 come back.
#pragma once

#include "BaseTypes.h"

inline constexpr UINT32 FFA_ERROR = 0x84000060u;
inline constexpr UINT32 FFA_SUCCESS = 0x84000061u;
inline constexpr UINT32 FFA_VERSION = 0x84000063u;
inline constexpr UINT32 FFA_MSG_SEND_DIRECT_REQ = 0x8400006Fu;
inline constexpr UINT32 FFA_MSG_SEND_DIRECT_RESP = 0x84000070u;

// The version the partition asks for (1.0) and the value of "not supported".
inline constexpr UINT32 FFA_VERSION_1_0 = 0x00010000u;
inline constexpr UINT32 FFA_VERSION_NOT_SUPPORTED = 0xFFFFFFFFu;

// Payload words of the direct messages the partition exchanges.
inline constexpr UINT32 MM_COMMUNICATE_ID = 0x84000041u;
inline constexpr UINT32 EVENT_COMPLETE_ID = 0x84000061u;
inline constexpr UINT32 MEMORY_ATTRIBUTES_GET_ID = 0x84000064u;
inline constexpr UINT32 MEMORY_ATTRIBUTES_SET_ID = 0x84000065u;

// Endpoint words: sender id in bits 31..16 (the partition is 0), receiver in 15..0.
inline constexpr UINT32 PERMISSION_SERVICE_ENDPOINT_ID = 0x00000003u;

// FF-A error codes carried in w2 of an FFA_ERROR return.
inline constexpr INT32 FFA_RET_NOT_SUPPORTED = -1;
inline constexpr INT32 FFA_RET_INVALID_PARAMETERS = -2;
inline constexpr INT32 FFA_RET_NO_MEMORY = -3;
inline constexpr INT32 FFA_RET_BUSY = -4;
inline constexpr INT32 FFA_RET_INTERRUPTED = -5;
inline constexpr INT32 FFA_RET_DENIED = -6;
inline constexpr INT32 FFA_RET_RETRY = -7;
inline constexpr INT32 FFA_RET_ABORTED = -8;

struct SUPERVISOR_CALL_ARGS {
  UINT32 W0;
  UINT32 W1;
  UINT32 W2;
  UINT32 W3;
  UINT32 W4;
  UINT32 W5;
  UINT32 W6;
  UINT32 W7;
};
static_assert(sizeof(SUPERVISOR_CALL_ARGS) == 32);
static_assert(offsetof(SUPERVISOR_CALL_ARGS, W3) == 12 && offsetof(SUPERVISOR_CALL_ARGS, W7) == 28);

// The page-permission word exchanged with the memory-permission service:
// bits 1..0 the data access, bit 2 execute-never.
inline constexpr UINT32 MEMORY_PERMISSION_ACCESS_MASK = 0x3;
inline constexpr UINT32 MEMORY_PERMISSION_READ_WRITE = 0x1;
inline constexpr UINT32 MEMORY_PERMISSION_READ_ONLY = 0x3;
inline constexpr UINT32 MEMORY_PERMISSION_EXECUTE_NEVER = 0x4;
