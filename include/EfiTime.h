// EFI_TIME: a calendar time as UEFI variables carry it, in the time stamps of
// authenticated variable records and in the descriptors of time-based
// authenticated writes. 16 bytes, no padding but the two pad bytes.
#pragma once

#include "BaseTypes.h"

struct EFI_TIME {
  UINT16 Year; // 1900 - 9999
  UINT8 Month; // 1 - 12
  UINT8 Day;   // 1 - 31
  UINT8 Hour;  // 0 - 23
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone; // minutes from UTC, or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight; // EFI_TIME_ADJUST_DAYLIGHT, EFI_TIME_IN_DAYLIGHT
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Month) == 2 && offsetof(EFI_TIME, Second) == 6);
static_assert(offsetof(EFI_TIME, Pad1) == 7 && offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12 && offsetof(EFI_TIME, Daylight) == 14);
static_assert(offsetof(EFI_TIME, Pad2) == 15);

inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;
