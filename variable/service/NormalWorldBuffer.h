// The buffer the normal world shares with the partition, as the start-up HOB
// describes it, and the accesses the service makes to it outside a request.
//
// Addresses the normal world hands over (its runtime caches and flags) are
// used only when they lie wholly inside this buffer, never in partition
// memory. The normal world may rewrite the buffer at any time, so each value
// read from it is read once, into partition memory, before it is checked.
#pragma once

#include "EfiStatus.h"

namespace Ostrel {

// Reads the buffer's range from the NS_BUFFER_HOB_GUID HOB of the image's HOB
// list. Until it succeeds the range is empty and no address is inside it.
//   EFI_NOT_FOUND: no such HOB, or one too short for its descriptor.
[[nodiscard]] EFI_STATUS LoadNormalWorldBuffer();

// Forgets the range, as before LoadNormalWorldBuffer.
void ResetNormalWorldBuffer();

// TRUE when the Length bytes at Address all lie inside the buffer.
bool IsInNormalWorldBuffer(UINTN Address, UINTN Length);

// One read and one write of a flag the normal world owns.
inline BOOLEAN ReadNormalWorldFlag(const BOOLEAN *Flag) {
  return *static_cast<const volatile BOOLEAN *>(Flag);
}
inline void WriteNormalWorldFlag(BOOLEAN *Flag, BOOLEAN Value) {
  *static_cast<volatile BOOLEAN *>(Flag) = Value;
}

// A full barrier between the service's accesses to the normal world's flags
// and copies. A reader on another CPU sets ReadLock and then reads
// PendingUpdate; the service sets PendingUpdate and then reads ReadLock.
// Without a barrier on both sides each may miss the other's write (a store
// may wait in its CPU's buffer past the next load), and the service would
// copy while the reader reads. Before PendingUpdate is cleared it also makes
// the copy visible first.
inline void NormalWorldBarrier() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

} // namespace Ostrel
