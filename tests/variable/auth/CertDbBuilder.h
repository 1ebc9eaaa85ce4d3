// Certificate database contents built byte by byte: the size word, then one
// node per entry, any size field settable to a wrong value.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "variable/auth/CertDb.h"

using Bytes = std::vector<uint8_t>;

struct CertDbEntry {
  std::u16string Name;
  EFI_GUID Guid;
  Bytes Record = Bytes(32, 0xC5); // a signer digest unless said otherwise
  std::optional<uint32_t> NodeSize;
  std::optional<uint32_t> NameSize;
};

inline Bytes CertDbNodeBytes(const CertDbEntry &Entry) {
  Ostrel::CERT_DB_NODE Node = {};
  Node.VendorGuid = Entry.Guid;
  Node.NameSize = Entry.NameSize.value_or(static_cast<uint32_t>(Entry.Name.size()));
  Node.CertDataSize = static_cast<uint32_t>(Entry.Record.size());
  Node.CertNodeSize = Entry.NodeSize.value_or(
      static_cast<uint32_t>(sizeof(Node) + Entry.Name.size() * 2 + Entry.Record.size()));
  Bytes Result(sizeof(Node) + Entry.Name.size() * 2);
  std::memcpy(Result.data(), &Node, sizeof(Node));
  std::memcpy(Result.data() + sizeof(Node), Entry.Name.data(), Entry.Name.size() * 2);
  Result.insert(Result.end(), Entry.Record.begin(), Entry.Record.end());
  return Result;
}

// The size word is the content's size unless given.
inline Bytes CertDbContent(const std::vector<CertDbEntry> &Entries,
                           std::optional<uint32_t> SizeWord = std::nullopt) {
  Bytes Result(4);
  for (const CertDbEntry &Entry : Entries) {
    const Bytes Node = CertDbNodeBytes(Entry);
    Result.insert(Result.end(), Node.begin(), Node.end());
  }
  const uint32_t Size = SizeWord.value_or(static_cast<uint32_t>(Result.size()));
  std::memcpy(Result.data(), &Size, sizeof(Size));
  return Result;
}
