// Calling a loaded image's entry point: the one host-specific step of
// dispatch.
//
// On the Arm target the dispatcher branches to EntryPoint with (ImageHandle,
// MmSystemTable). This host cannot execute the images' Thumb code, so the
// program that links the partition supplies this function: it reads the image
// descriptor at the entry point (include/ImageDescriptor.h), checks that the
// loader relocated every self-reference to where the image was loaded, and
// calls the native entry of the image the descriptor names. A descriptor that
// does not match is refused with EFI_LOAD_ERROR.
#pragma once

#include "MmSystemTable.h"

extern "C" EFI_STATUS ImageBindingCallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                                            EFI_MM_SYSTEM_TABLE *MmSystemTable);

// Checks the descriptor at the core's own relocated entry point the same way,
// once start-up has relocated the core in place. EFI_LOAD_ERROR when it does
// not match.
extern "C" EFI_STATUS ImageBindingCheckImage(EFI_PHYSICAL_ADDRESS EntryPoint);
