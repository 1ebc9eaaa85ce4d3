// Every status by its name, and a status without one by its value.
#include "StatusText.h"

#include <gtest/gtest.h>

#include "EfiStatus.h"

namespace {

TEST(StatusText, NamesEveryKindOfStatus) {
  struct Case {
    EFI_STATUS Status;
    const char *Name;
  };
  const Case Cases[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_RESET_REQUIRED, "EFI_WARN_RESET_REQUIRED"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
      {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {0x8000001Du, "0x8000001D"},
      {0x12345678u, "0x12345678"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(HostText::StatusName(C.Status), C.Name);
    EXPECT_EQ(HostText::StatusOfName(C.Name), C.Status);
  }
}

TEST(StatusText, ReadsBackOnlyWhatItWrites) {
  for (const char *Name :
       {"", "EFI_NOPE", "efi_not_found", "0x8000001d", "8000001D", "0x1", "0x123456789"}) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(HostText::StatusOfName(Name));
  }
}

TEST(StatusText, NamesEveryErrorCodeUefiDefines) {
  // Codes 29 and 30 are not defined.
  for (UINT32 Code = 1; Code <= 35; Code++) {
    const std::string Name = HostText::StatusName(EncodeError(Code));
    // rfind from position 0 can match just at the start, so this is a prefix test. Comparing two
    // truth values catches a defined code without a name as well as an undefined code that was
    // given one.
    EXPECT_EQ(Name.rfind("EFI_", 0) == 0, Code != 29 && Code != 30) << Code << ": " << Name;
  }
}

} // namespace
