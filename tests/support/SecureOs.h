// The secure OS's RPMB service in process, for tests of the drivers that
// reach the store: a real 0xC000-byte store behind the recording conduit,
// power cuts and torn writes as the platform's service makes them, and
// builders for store images (formatted, in use, with a fixed checksum).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Ffa.h"
#include "RpmbStore.h"
#include "VariableStoreHeader.h"
#include "platform/rpmb/RpmbService.h"
#include "tests/support/TestConduit.h"

using Bytes = std::vector<uint8_t>;

inline constexpr UINT32 RpmbEndpoints = 0x00000004;

// The header image a format must write, byte by byte.
inline const Bytes &FormattedHeaders() {
  static const Bytes Image = {
      // ZeroVector
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00,
      // FileSystemGuid {FFF12B8D-7696-4C8B-A985-2747075B4F50}
      0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C, 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F,
      0x50,
      // FvLength
      0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // Signature "_FVH", Attributes 0xE36
      0x5F, 0x46, 0x56, 0x48, 0x36, 0x0E, 0x00, 0x00,
      // HeaderLength 72, Checksum 0x29FC, ExtHeaderOffset 0, reserved, Revision 2
      0x48, 0x00, 0xFC, 0x29, 0x00, 0x00, 0x00, 0x02,
      // BlockMap[0] = {12, 0x1000}, BlockMap[1] = {0, 0}
      0x0C, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00,
      // Store Signature {AAF32C78-947B-439A-A180-2E144EC37792}
      0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77,
      0x92,
      // Size 0x3FB8, Format, State, reserved
      0xB8, 0x3F, 0x00, 0x00, 0x5A, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return Image;
}

// The whole store as a format leaves it.
inline Bytes FormattedStore() {
  Bytes Store(RPMB_STORE_SIZE, 0xFF);
  std::copy(FormattedHeaders().begin(), FormattedHeaders().end(), Store.begin());
  return Store;
}

inline void Put16(Bytes &Image, size_t Offset, uint16_t Value) {
  Image[Offset] = static_cast<uint8_t>(Value);
  Image[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

inline void Put32(Bytes &Image, size_t Offset, uint32_t Value) {
  for (size_t Index = 0; Index < 4; Index++) {
    Image[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

inline void PutGuid(Bytes &Image, size_t Offset, const EFI_GUID &Guid) {
  std::memcpy(&Image[Offset], &Guid, sizeof(Guid));
}

// Sets Checksum so that the 16-bit words of the first HeaderLength bytes sum
// to 0 (an odd last byte left out).
inline void FixChecksum(Bytes &Image) {
  const size_t HeaderLength = Image[48] | (Image[49] << 8);
  Put16(Image, 50, 0);
  uint16_t Sum = 0;
  for (size_t Index = 0; Index + 1 < HeaderLength && Index + 1 < Image.size(); Index += 2) {
    Sum = static_cast<uint16_t>(Sum + (Image[Index] | (Image[Index + 1] << 8)));
  }
  Put16(Image, 50, static_cast<uint16_t>(-Sum));
}

// A store in use: a valid volume and store header at HeaderLength, records
// and fault-tolerant write regions full of data a format would wipe out.
inline Bytes StoreInUse(const EFI_GUID &StoreGuid = AUTHENTICATED_VARIABLE_STORE_GUID,
                        uint16_t HeaderLength = 72) {
  Bytes Store(RPMB_STORE_SIZE);
  for (size_t Index = 0; Index < Store.size(); Index++) {
    Store[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }
  std::copy(FormattedHeaders().begin(), FormattedHeaders().begin() + 72, Store.begin());
  Put16(Store, 48, HeaderLength);
  PutGuid(Store, HeaderLength, StoreGuid);
  Put32(Store, HeaderLength + 16, static_cast<uint32_t>(0x4000 - HeaderLength));
  Store[HeaderLength + 20] = VAR_STORE_FORMAT_READY;
  Store[HeaderLength + 21] = VAR_STORE_STATE_GOOD;
  FixChecksum(Store);
  return Store;
}

// The fault-tolerant write journal's working area header template (of a
// 0x4000-byte area), byte by byte.
inline const Bytes &WorkAreaTemplate() {
  static const Bytes Header = {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49, 0xA0, 0xCE, 0x65,
                               0x00, 0xFD, 0x9F, 0x1B, 0x95, 0x7E, 0x0A, 0x4F, 0xCC, 0xFE, 0xFF,
                               0xFF, 0xFF, 0xE0, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return Header;
}

// A formatted store whose journal is in force and empty, as a first boot
// leaves it.
inline Bytes StoreWithJournal() {
  Bytes Store = FormattedStore();
  std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(),
            Store.begin() + NV_FTW_WORKING_REGION_OFFSET);
  return Store;
}

// The secure OS's RPMB service: answers direct requests to endpoint 4 from a
// real store, and flags every request that breaks the message format. A
// service id can be made to fail with a chosen reply, leaving the store as
// it is.
//
// A power cut (CutPowerAfter) lets a number of writes through, then lands
// only the first frames of the next one (none by default, or the first K of
// RPMB_FRAME_SIZE bytes, counted from the write's start: a torn write) and
// applies nothing after it. The code under test gets no reply there on a
// real device; here every request from the cut on is refused, so that the
// store is what a reset would leave. PowerOn brings the device back for the
// next start.
class SecureOs {
public:
  Bytes Store = Bytes(RPMB_STORE_SIZE, 0xFF);
  std::map<UINT32, SupervisorCallReply> Refusals;
  uint64_t Writes = 0; // write requests received, numbered from 1
  bool PoweredOff = false;

  void CutPowerAfter(uint64_t MoreWrites, uint32_t TornFrames = 0) {
    CutAtWrite = Writes + MoreWrites + 1;
    FramesLanding = TornFrames;
  }
  void PowerOn() {
    PoweredOff = false;
    CutAtWrite.reset();
  }

  SupervisorCallReply Answer(const SupervisorCallWords &W) {
    EXPECT_EQ(W[0], FFA_MSG_SEND_DIRECT_REQ);
    EXPECT_EQ(W[1], RpmbEndpoints);
    EXPECT_EQ(W[2], 0u);
    EXPECT_EQ(W[7], 0u);
    const UINT32 Service = W[3];
    if (PoweredOff) {
      return Reply(Platform::RPMB_STATUS_DEVICE_ERROR);
    }
    if (auto Refusal = Refusals.find(Service); Refusal != Refusals.end()) {
      return Refusal->second;
    }
    const UINT32 Length = W[5];
    const UINT32 Offset = W[6];
    if (Offset > Store.size() || Length > Store.size() - Offset) {
      ADD_FAILURE() << "request past the store: offset 0x" << std::hex << Offset << " length 0x"
                    << Length;
      return Reply(RPMB_STATUS_INVALID_PARAMETER);
    }
    auto *Buffer = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(W[4]));
    if (Service == RPMB_SERVICE_READ) {
      std::memcpy(Buffer, Store.data() + Offset, Length);
    } else if (Service == RPMB_SERVICE_WRITE) {
      if (++Writes == CutAtWrite) {
        const size_t Landed =
            std::min<uint64_t>(uint64_t{FramesLanding} * Platform::RPMB_FRAME_SIZE, Length);
        std::memcpy(Store.data() + Offset, Buffer, Landed);
        PoweredOff = true;
        return Reply(Platform::RPMB_STATUS_DEVICE_ERROR);
      }
      std::memcpy(Store.data() + Offset, Buffer, Length);
    } else {
      ADD_FAILURE() << "unknown service 0x" << std::hex << Service;
      return Reply(RPMB_STATUS_UNSUPPORTED);
    }
    return Reply(RPMB_STATUS_SUCCESS);
  }

  static SupervisorCallReply Reply(INT32 Status) {
    return DirectResponseReply(Status, SwappedEndpoints(RpmbEndpoints));
  }

private:
  std::optional<uint64_t> CutAtWrite;
  uint32_t FramesLanding = 0;
};
