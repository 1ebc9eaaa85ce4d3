// Ordering of the time stamps of authenticated variables: by year, month,
// day, hour, minute, then second. Nanoseconds, time zone and daylight are
// not compared, so two stamps that differ only there are equal.
#pragma once

#include "EfiTime.h"

namespace Ostrel {

inline bool IsLaterTime(const EFI_TIME &First, const EFI_TIME &Second) {
  const UINT32 FirstFields[] = {First.Year, First.Month,  First.Day,
                                First.Hour, First.Minute, First.Second};
  const UINT32 SecondFields[] = {Second.Year, Second.Month,  Second.Day,
                                 Second.Hour, Second.Minute, Second.Second};
  for (UINTN Index = 0; Index < sizeof(FirstFields) / sizeof(FirstFields[0]); Index++) {
    if (FirstFields[Index] != SecondFields[Index]) {
      return FirstFields[Index] > SecondFields[Index];
    }
  }
  return false;
}

} // namespace Ostrel
