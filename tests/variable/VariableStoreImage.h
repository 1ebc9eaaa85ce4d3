// Store images for the variable service's tests, built and read back on the
// host side without the service's own code: records in either header form,
// whole stores, the NV region (volume header and store), and a reader that
// lists the records of a store image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "EfiTime.h"
#include "SecureBootVariables.h"
#include "SignatureList.h"
#include "VariableAttributes.h"
#include "VariableRecord.h"
#include "VariableStoreHeader.h"
#include "VariableVendorGuids.h"
#include "tests/support/SecureOs.h"

inline constexpr EFI_GUID TestVendorGuid = {
    0x6C1B7C4E, 0x1D52, 0x4B53, {0x9A, 0x41, 0x22, 0x0E, 0x7D, 0x33, 0x81, 0x5C}};
inline constexpr EFI_GUID OtherVendorGuid = {
    0x0B5E24A7, 0x6F3D, 0x4E8A, {0x8C, 0x12, 0x5D, 0x97, 0x21, 0xAE, 0x40, 0x03}};

inline constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 BsOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The NV region as this platform lays it out: a 72-byte volume header, then
// the store to the end of the 16 KiB region.
inline constexpr size_t NvHeaderLength = 72;
inline constexpr size_t NvStoreSize = NV_REGION_SIZE - NvHeaderLength;

struct TestRecord {
  std::u16string Name;
  Bytes Data;
  UINT32 Attributes = NvBsRt;
  UINT8 State = VAR_STATE_ADDED;
  EFI_GUID Guid = TestVendorGuid;
  UINT64 MonotonicCount = 0;
  EFI_TIME TimeStamp = {};
  UINT32 KeyIndex = 0;
};

inline Bytes NameBytes(const std::u16string &Name) {
  Bytes Result((Name.size() + 1) * 2, 0);
  std::memcpy(Result.data(), Name.c_str(), Result.size());
  return Result;
}

inline Bytes TextBytes(const std::string &Text) {
  return Bytes(Text.begin(), Text.end());
}

// The text's bytes and a terminating NUL.
inline Bytes TerminatedText(const std::string &Text) {
  Bytes Result = TextBytes(Text);
  Result.push_back(0);
  return Result;
}

inline size_t HeaderSizeOf(bool Auth) {
  return Auth ? 60 : 32;
}

// A record as it sits in a store, without the padding to the next record.
inline Bytes RecordBytes(const TestRecord &Record, bool Auth) {
  const Bytes Name = NameBytes(Record.Name);
  Bytes Image(HeaderSizeOf(Auth), 0);
  Put16(Image, 0, VAR_RECORD_MARKER);
  Image[2] = Record.State;
  Image[3] = 0;
  Put32(Image, 4, Record.Attributes);
  if (Auth) {
    Put32(Image, 8, static_cast<uint32_t>(Record.MonotonicCount));
    Put32(Image, 12, static_cast<uint32_t>(Record.MonotonicCount >> 32));
    std::memcpy(&Image[16], &Record.TimeStamp, sizeof(EFI_TIME));
    Put32(Image, 32, Record.KeyIndex);
    Put32(Image, 36, static_cast<uint32_t>(Name.size()));
    Put32(Image, 40, static_cast<uint32_t>(Record.Data.size()));
    PutGuid(Image, 44, Record.Guid);
  } else {
    Put32(Image, 8, static_cast<uint32_t>(Name.size()));
    Put32(Image, 12, static_cast<uint32_t>(Record.Data.size()));
    PutGuid(Image, 16, Record.Guid);
  }
  Image.insert(Image.end(), Name.begin(), Name.end());
  Image.insert(Image.end(), Record.Data.begin(), Record.Data.end());
  return Image;
}

inline size_t AlignedRecordSize(const TestRecord &Record, bool Auth) {
  return (RecordBytes(Record, Auth).size() + 3) & ~size_t{3};
}

// A store of Size bytes: its header, the records from offset 28 (each padded
// with 0xFF to 4 bytes), then 0xFF.
inline Bytes StoreImage(const std::vector<TestRecord> &Records, bool Auth, size_t Size) {
  Bytes Store(Size, 0xFF);
  PutGuid(Store, 0, Auth ? AUTHENTICATED_VARIABLE_STORE_GUID : VARIABLE_STORE_GUID);
  Put32(Store, 16, static_cast<uint32_t>(Size));
  Store[20] = VAR_STORE_FORMAT_READY;
  Store[21] = VAR_STORE_STATE_GOOD;
  Put16(Store, 22, 0);
  Put32(Store, 24, 0);
  size_t Offset = 28;
  for (const TestRecord &Record : Records) {
    const Bytes Image = RecordBytes(Record, Auth);
    std::copy(Image.begin(), Image.end(), Store.begin() + static_cast<ptrdiff_t>(Offset));
    Offset += (Image.size() + 3) & ~size_t{3};
  }
  return Store;
}

// What the authentication layer writes when it first starts on an empty
// store, in the order it writes it: three variables that persist, and five
// in the volatile store. Stores that a boot has been through hold the first
// three, so that the layer's start finds them and writes nothing.
inline std::vector<TestRecord> FirstStartNvRecords() {
  constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  return {
      {.Name = u"CustomMode", .Data = {0}, .Attributes = NvBs, .Guid = CUSTOM_MODE_GUID},
      {.Name = u"certdb", .Data = {4, 0, 0, 0}, .Attributes = NvBsRt | AT, .Guid = CERT_DB_GUID},
      {.Name = u"VendorKeysNv", .Data = {1}, .Attributes = NvBs | AT, .Guid = VENDOR_KEYS_NV_GUID}};
}
inline std::vector<TestRecord> FirstStartVolatileRecords() {
  constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  Bytes Supported;
  for (const EFI_GUID *Type :
       {&EFI_CERT_SHA1_GUID, &EFI_CERT_SHA256_GUID, &EFI_CERT_RSA2048_GUID, &EFI_CERT_X509_GUID}) {
    const auto *At = reinterpret_cast<const uint8_t *>(Type);
    Supported.insert(Supported.end(), At, At + sizeof(EFI_GUID));
  }
  return {{.Name = u"SetupMode", .Data = {1}, .Attributes = BsRt, .Guid = EFI_GLOBAL_VARIABLE},
          {.Name = u"SignatureSupport",
           .Data = Supported,
           .Attributes = BsRt,
           .Guid = EFI_GLOBAL_VARIABLE},
          {.Name = u"SecureBoot", .Data = {0}, .Attributes = BsRt, .Guid = EFI_GLOBAL_VARIABLE},
          {.Name = u"certdbv", .Data = {4, 0, 0, 0}, .Attributes = BsRt | AT, .Guid = CERT_DB_GUID},
          {.Name = u"VendorKeys", .Data = {1}, .Attributes = BsRt, .Guid = EFI_GLOBAL_VARIABLE}};
}

// The records of a store a boot has been through: the layer's first, then Records.
inline std::vector<TestRecord> AfterFirstStart(const std::vector<TestRecord> &Records) {
  std::vector<TestRecord> All = FirstStartNvRecords();
  All.insert(All.end(), Records.begin(), Records.end());
  return All;
}

// The room the records take in an authenticated store.
inline size_t StoredSize(const std::vector<TestRecord> &Records) {
  size_t Size = 0;
  for (const TestRecord &Record : Records) {
    Size += AlignedRecordSize(Record, true);
  }
  return Size;
}

// The NV region: the volume header a format writes, then the store.
inline Bytes NvRegionImage(const std::vector<TestRecord> &Records, bool Auth) {
  Bytes Region(FormattedHeaders().begin(), FormattedHeaders().begin() + NvHeaderLength);
  const Bytes Store = StoreImage(Records, Auth, NvStoreSize);
  Region.insert(Region.end(), Store.begin(), Store.end());
  return Region;
}

// A record read back from a store image.
struct StoredRecord {
  size_t Offset;
  UINT8 State;
  UINT32 Attributes;
  std::u16string Name;
  Bytes Data;
  EFI_TIME TimeStamp;
  UINT32 KeyIndex;
  UINT64 MonotonicCount;
};

inline uint32_t Get32(const uint8_t *At) {
  return At[0] | At[1] << 8 | At[2] << 16 | static_cast<uint32_t>(At[3]) << 24;
}

// The records of a store image in store order, up to the first position that
// holds no complete record.
inline std::vector<StoredRecord> ReadStore(const uint8_t *Store, size_t Size, bool Auth) {
  std::vector<StoredRecord> Records;
  const size_t HeaderSize = HeaderSizeOf(Auth);
  size_t Offset = 28;
  while (Offset + HeaderSize <= Size && Store[Offset] == 0xAA && Store[Offset + 1] == 0x55) {
    const uint8_t *Header = Store + Offset;
    StoredRecord Record{};
    Record.Offset = Offset;
    Record.State = Header[2];
    Record.Attributes = Get32(Header + 4);
    uint32_t NameSize = Get32(Header + (Auth ? 36 : 8));
    uint32_t DataSize = Get32(Header + (Auth ? 40 : 12));
    if (Record.State == 0xFF || NameSize == 0xFFFFFFFF || DataSize == 0xFFFFFFFF ||
        Record.Attributes == 0xFFFFFFFF) {
      NameSize = 0;
      DataSize = 0;
    }
    if (uint64_t{HeaderSize} + NameSize + DataSize > Size - Offset) {
      break;
    }
    if (Auth) {
      std::memcpy(&Record.TimeStamp, Header + 16, sizeof(EFI_TIME));
      Record.KeyIndex = Get32(Header + 32);
      Record.MonotonicCount = Get32(Header + 8) | uint64_t{Get32(Header + 12)} << 32;
    }
    Record.Name.assign(reinterpret_cast<const char16_t *>(Header + HeaderSize), NameSize / 2);
    if (!Record.Name.empty() && Record.Name.back() == 0) {
      Record.Name.pop_back();
    }
    Record.Data.assign(Header + HeaderSize + NameSize, Header + HeaderSize + NameSize + DataSize);
    Records.push_back(Record);
    Offset += (HeaderSize + NameSize + DataSize + 3) & ~size_t{3};
  }
  return Records;
}

// "Name:State" for each record, for comparing whole stores at a glance.
inline std::vector<std::string> StateList(const std::vector<StoredRecord> &Records) {
  std::vector<std::string> List;
  for (const StoredRecord &Record : Records) {
    char State[8];
    std::snprintf(State, sizeof(State), ":%02X", Record.State);
    List.push_back(std::string(Record.Name.begin(), Record.Name.end()) + State);
  }
  return List;
}

// The state list of a store a boot has been through: the layer's three
// records first, as it wrote them, then States.
inline std::vector<std::string> StatesAfterFirstStart(const std::vector<std::string> &States) {
  std::vector<std::string> All = {"CustomMode:3F", "certdb:3F", "VendorKeysNv:3F"};
  All.insert(All.end(), States.begin(), States.end());
  return All;
}
