// Signature lists built byte by byte for the tests, any field settable to
// a wrong value, and the variables that hold them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SignatureList.h"
#include "VariableVendorGuids.h"

using Bytes = std::vector<uint8_t>;

inline Bytes GuidBytes(const EFI_GUID &Guid) {
  Bytes Result(sizeof(Guid));
  std::memcpy(Result.data(), &Guid, sizeof(Guid));
  return Result;
}

inline Bytes operator+(Bytes First, const Bytes &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// One signature: its owner, then its data.
inline Bytes Signature(const EFI_GUID &Owner, const Bytes &Data) {
  return GuidBytes(Owner) + Data;
}

struct ListFields {
  std::optional<uint32_t> ListSize;      // default: what the list really takes
  uint32_t HeaderSize = 0;               // that many zero bytes follow the header
  std::optional<uint32_t> SignatureSize; // default: the first signature's size
};

inline Bytes SignatureList(const EFI_GUID &Type, const std::vector<Bytes> &Signatures,
                           ListFields Fields = {}) {
  EFI_SIGNATURE_LIST Header = {};
  Header.SignatureType = Type;
  Header.SignatureHeaderSize = Fields.HeaderSize;
  Header.SignatureSize =
      Fields.SignatureSize.value_or(Signatures.empty() ? 0 : uint32_t(Signatures[0].size()));
  Bytes Body(Fields.HeaderSize, 0);
  for (const Bytes &Each : Signatures) {
    Body = Body + Each;
  }
  Header.SignatureListSize = Fields.ListSize.value_or(uint32_t(sizeof(Header) + Body.size()));
  Bytes List(sizeof(Header));
  std::memcpy(List.data(), &Header, sizeof(Header));
  return List + Body;
}

inline constexpr EFI_GUID OWNER_ONE = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID OWNER_TWO = {
    0x99999999, 0x8888, 0x7777, {0x66, 0x66, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// A variable by name and GUID, and the five key variables.
struct Target {
  std::u16string Name;
  EFI_GUID Guid;
};
inline const Target PK = {u"PK", EFI_GLOBAL_VARIABLE};
inline const Target KEK = {u"KEK", EFI_GLOBAL_VARIABLE};
inline const Target DB = {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID};
inline const Target DBX = {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID};
inline const Target DBT = {u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID};

// Size bytes that stand for a digest, different for each Seed.
inline Bytes Digest(uint8_t Seed, size_t Size = 32) {
  Bytes Result(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Result[Index] = static_cast<uint8_t>(Seed * 31 + Index);
  }
  return Result;
}
