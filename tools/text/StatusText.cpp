#include "StatusText.h"

#include <charconv>

#include "EfiStatus.h"
#include "HexText.h"

namespace HostText {

namespace {

struct STATUS_NAME {
  EFI_STATUS Status;
  const char *Name;
};

#define STATUS_ENTRY(Status)                                                                       \
  { Status, #Status }

inline constexpr STATUS_NAME STATUS_NAMES[] = {
    STATUS_ENTRY(EFI_SUCCESS),
    STATUS_ENTRY(EFI_LOAD_ERROR),
    STATUS_ENTRY(EFI_INVALID_PARAMETER),
    STATUS_ENTRY(EFI_UNSUPPORTED),
    STATUS_ENTRY(EFI_BAD_BUFFER_SIZE),
    STATUS_ENTRY(EFI_BUFFER_TOO_SMALL),
    STATUS_ENTRY(EFI_NOT_READY),
    STATUS_ENTRY(EFI_DEVICE_ERROR),
    STATUS_ENTRY(EFI_WRITE_PROTECTED),
    STATUS_ENTRY(EFI_OUT_OF_RESOURCES),
    STATUS_ENTRY(EFI_VOLUME_CORRUPTED),
    STATUS_ENTRY(EFI_VOLUME_FULL),
    STATUS_ENTRY(EFI_NO_MEDIA),
    STATUS_ENTRY(EFI_MEDIA_CHANGED),
    STATUS_ENTRY(EFI_NOT_FOUND),
    STATUS_ENTRY(EFI_ACCESS_DENIED),
    STATUS_ENTRY(EFI_NO_RESPONSE),
    STATUS_ENTRY(EFI_NO_MAPPING),
    STATUS_ENTRY(EFI_TIMEOUT),
    STATUS_ENTRY(EFI_NOT_STARTED),
    STATUS_ENTRY(EFI_ALREADY_STARTED),
    STATUS_ENTRY(EFI_ABORTED),
    STATUS_ENTRY(EFI_ICMP_ERROR),
    STATUS_ENTRY(EFI_TFTP_ERROR),
    STATUS_ENTRY(EFI_PROTOCOL_ERROR),
    STATUS_ENTRY(EFI_INCOMPATIBLE_VERSION),
    STATUS_ENTRY(EFI_SECURITY_VIOLATION),
    STATUS_ENTRY(EFI_CRC_ERROR),
    STATUS_ENTRY(EFI_END_OF_MEDIA),
    STATUS_ENTRY(EFI_END_OF_FILE),
    STATUS_ENTRY(EFI_INVALID_LANGUAGE),
    STATUS_ENTRY(EFI_COMPROMISED_DATA),
    STATUS_ENTRY(EFI_IP_ADDRESS_CONFLICT),
    STATUS_ENTRY(EFI_HTTP_ERROR),
    STATUS_ENTRY(EFI_WARN_UNKNOWN_GLYPH),
    STATUS_ENTRY(EFI_WARN_DELETE_FAILURE),
    STATUS_ENTRY(EFI_WARN_WRITE_FAILURE),
    STATUS_ENTRY(EFI_WARN_BUFFER_TOO_SMALL),
    STATUS_ENTRY(EFI_WARN_STALE_DATA),
    STATUS_ENTRY(EFI_WARN_FILE_SYSTEM),
    STATUS_ENTRY(EFI_WARN_RESET_REQUIRED),
    STATUS_ENTRY(EFI_INTERRUPT_PENDING),
    STATUS_ENTRY(EFI_NOT_AVAILABLE_YET),
    STATUS_ENTRY(EFI_WARN_INTERRUPT_SOURCE_PENDING),
    STATUS_ENTRY(EFI_WARN_INTERRUPT_SOURCE_QUIESCED),
};

#undef STATUS_ENTRY

constexpr bool EveryStatusOnce() {
  for (const STATUS_NAME &First : STATUS_NAMES) {
    unsigned Seen = 0;
    for (const STATUS_NAME &Second : STATUS_NAMES) {
      Seen += First.Status == Second.Status ? 1 : 0;
    }
    if (Seen != 1) {
      return false;
    }
  }
  return true;
}
static_assert(EveryStatusOnce(), "one name per status");

} // namespace

std::string StatusName(uint32_t Status) {
  for (const STATUS_NAME &Entry : STATUS_NAMES) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return Hex32(Status);
}

std::optional<uint32_t> StatusOfName(std::string_view Name) {
  for (const STATUS_NAME &Entry : STATUS_NAMES) {
    if (Entry.Name == Name)
      return Entry.Status;
  }
  // A status without a name: its hex, read back only in the form written.
  const std::string_view Digits = Name.starts_with("0x") ? Name.substr(2) : Name;
  uint32_t Status = 0;
  const auto [End, Error] =
      std::from_chars(Digits.data(), Digits.data() + Digits.size(), Status, 16);
  if (Error != std::errc() || End != Digits.data() + Digits.size() || StatusName(Status) != Name)
    return std::nullopt;
  return Status;
}

} // namespace HostText
