// The table of GUID-defined section handlers that start-up publishes in a
// HOB. The dispatcher consults it for firmware volumes nested in files; no
// handler is registered in this system, so its count stays 0.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Halvard {

typedef EFI_STATUS (*EXTRACT_GUIDED_SECTION_GET_INFO_HANDLER)(const VOID *InputSection,
                                                              UINT32 *OutputBufferSize,
                                                              UINT32 *ScratchBufferSize,
                                                              UINT16 *SectionAttribute);
typedef EFI_STATUS (*EXTRACT_GUIDED_SECTION_DECODE_HANDLER)(const VOID *InputSection,
                                                            VOID **OutputBuffer,
                                                            VOID *ScratchBuffer,
                                                            UINT32 *AuthenticationStatus);

inline constexpr UINTN SECTION_EXTRACTION_HANDLER_ROOM = 2;

struct SECTION_EXTRACTION_TABLE {
  UINT32 HandlerCount;
  EFI_GUID *HandlerGuids;
  EXTRACT_GUIDED_SECTION_DECODE_HANDLER *DecodeHandlers;
  EXTRACT_GUIDED_SECTION_GET_INFO_HANDLER *InfoHandlers;
};
static_assert(sizeof(SECTION_EXTRACTION_TABLE) == 16);

} // namespace Halvard
