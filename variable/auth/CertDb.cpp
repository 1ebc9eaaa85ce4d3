#include "variable/auth/CertDb.h"

#include <utility>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "variable/OstrelImage.h"
#include "variable/auth/AuthLayer.h"

namespace Ostrel {

namespace {

constexpr UINTN SIZE_WORD = sizeof(UINT32);

// The size a node with these fields takes, when it does not wrap.
bool NodeSizeOf(const CERT_DB_NODE &Node, UINTN *Size) {
  UINTN NameBytes = 0;
  UINTN Total = 0;
  return CheckedMultiply<UINTN>(Node.NameSize, sizeof(CHAR16), &NameBytes) &&
         CheckedAdd<UINTN>(sizeof(CERT_DB_NODE), NameBytes, &Total) &&
         CheckedAdd<UINTN>(Total, Node.CertDataSize, Size);
}

// The node at Offset, when its header and its CertNodeSize (no less than the
// header) lie inside Content.
bool NodeAt(ByteView Content, UINTN Offset, CERT_DB_NODE *Node) {
  return !EFI_ERROR(Content.Read(Offset, Node)) && Node->CertNodeSize >= sizeof(CERT_DB_NODE) &&
         Content.Contains(Offset, Node->CertNodeSize);
}

// A node whose sizes add up to its CertNodeSize.
bool IsConsistent(const CERT_DB_NODE &Node) {
  UINTN Size = 0;
  return NodeSizeOf(Node, &Size) && Size == Node.CertNodeSize;
}

// The size word, which must be the content's size.
bool HasSizeWord(ByteView Content) {
  UINT32 Total = 0;
  return !EFI_ERROR(Content.Read32(0, &Total)) && Total == Content.Length();
}

void PutSizeWord(UINT8 *Content, UINTN Size) {
  const UINT32 Total = static_cast<UINT32>(Size);
  CopyMem(Content, &Total, sizeof(Total));
}

} // namespace

EFI_STATUS ReadCertDb(UINT32 Attributes, ByteView *Content) {
  AUTH_VARIABLE_VIEW View;
  RETURN_IF_ERROR(FindAuthVariable(CertDbFor(Attributes).Name, &CERT_DB_GUID, &View));
  if (View.Data == nullptr || View.DataSize == 0) {
    return EFI_NOT_FOUND;
  }
  if (View.DataSize > CertDbLimit()) {
    return EFI_INVALID_PARAMETER;
  }
  *Content = ByteView(View.Data, View.DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS FindCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid, const UINT8 *Content,
                          UINTN ContentSize, UINTN *CertOffset, UINTN *CertDataSize,
                          UINTN *NodeOffset, UINTN *NodeSize) {
  if (Name == nullptr || Guid == nullptr || Content == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const ByteView Db(Content, ContentSize);
  if (!HasSizeWord(Db)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Length = NameLength(Name);
  for (UINTN Offset = SIZE_WORD; Offset < ContentSize;) {
    CERT_DB_NODE Node;
    if (!NodeAt(Db, Offset, &Node)) {
      return EFI_INVALID_PARAMETER;
    }
    if (CompareGuid(&Node.VendorGuid, Guid)) {
      if (!IsConsistent(Node)) {
        return EFI_INVALID_PARAMETER;
      }
      const UINTN NameOffset = Offset + sizeof(CERT_DB_NODE);
      if (Node.NameSize == Length &&
          CompareMem(Content + NameOffset, Name, Length * sizeof(CHAR16)) == 0) {
        if (CertOffset != nullptr) {
          *CertOffset = NameOffset + Length * sizeof(CHAR16);
        }
        if (CertDataSize != nullptr) {
          *CertDataSize = Node.CertDataSize;
        }
        if (NodeOffset != nullptr) {
          *NodeOffset = Offset;
        }
        if (NodeSize != nullptr) {
          *NodeSize = Node.CertNodeSize;
        }
        return EFI_SUCCESS;
      }
    }
    Offset += Node.CertNodeSize;
  }
  return EFI_NOT_FOUND;
}

bool FirstSignerCertificate(ByteView SignerBuffer, ByteView *Certificate) {
  UINT8 Count = 0;
  UINT32 Length = 0;
  return !EFI_ERROR(SignerBuffer.Read8(0, &Count)) && Count != 0 &&
         !EFI_ERROR(SignerBuffer.Read32(1, &Length)) &&
         !EFI_ERROR(SignerBuffer.Slice(1 + sizeof(Length), Length, Certificate));
}

EFI_STATUS ComputeSignerDigest(ByteView SignerCert, ByteView TopCert,
                               UINT8 (&Digest)[CERT_DB_SIGNER_DIGEST_SIZE]) {
  CHAR8 CommonName[CRYPTO_COMMON_NAME_SIZE];
  const UINT8 *Tbs = nullptr;
  UINTN TbsSize = 0;
  if (!CryptoGetCertCommonName(SignerCert.Bytes(), SignerCert.Length(), CommonName) ||
      !CryptoGetCertTbs(TopCert.Bytes(), TopCert.Length(), &Tbs, &TbsSize)) {
    return EFI_ABORTED;
  }
  // The name is NUL-terminated within its buffer; the bound keeps the loop
  // ours rather than a call to the C library's strlen.
  UINTN NameSize = 0;
  while (NameSize < CRYPTO_COMMON_NAME_SIZE && CommonName[NameSize] != 0) {
    NameSize++;
  }
  if (!CryptoSha256Start(gSha256Context) ||
      !CryptoSha256Update(gSha256Context, CommonName, NameSize) ||
      !CryptoSha256Update(gSha256Context, Tbs, TbsSize) ||
      !CryptoSha256Finish(gSha256Context, Digest)) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AddCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         ByteView SignerCert, ByteView TopCert) {
  const CERT_DB_VARIABLE Db = CertDbFor(Attributes);
  ByteView Content;
  RETURN_IF_ERROR(ReadCertDb(Attributes, &Content));
  const EFI_STATUS Found = FindCertDbNode(Name, Guid, Content.Bytes(), Content.Length(), nullptr,
                                          nullptr, nullptr, nullptr);
  if (Found != EFI_NOT_FOUND) {
    return EFI_ERROR(Found) ? Found : EFI_SECURITY_VIOLATION;
  }
  const UINTN Length = NameLength(Name);
  const CERT_DB_NODE Node = {*Guid,
                             static_cast<UINT32>(sizeof(CERT_DB_NODE) + Length * sizeof(CHAR16) +
                                                 CERT_DB_SIGNER_DIGEST_SIZE),
                             static_cast<UINT32>(Length),
                             static_cast<UINT32>(CERT_DB_SIGNER_DIGEST_SIZE)};
  // The content read back is no larger than the limit, and a name no larger
  // than a variable, so the sum cannot wrap.
  const UINTN NewSize = Content.Length() + Node.CertNodeSize;
  if (NewSize > CertDbLimit()) {
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 Digest[CERT_DB_SIGNER_DIGEST_SIZE];
  RETURN_IF_ERROR(ComputeSignerDigest(SignerCert, TopCert, Digest));

  UINT8 *Work = gCertDbWork;
  CopyMem(Work, Content.Bytes(), Content.Length());
  PutSizeWord(Work, NewSize);
  UINT8 *At = Work + Content.Length();
  CopyMem(At, &Node, sizeof(Node));
  CopyMem(At + sizeof(Node), Name, Length * sizeof(CHAR16));
  CopyMem(At + sizeof(Node) + Length * sizeof(CHAR16), Digest, sizeof(Digest));
  return WriteAuthVariable(Db.Name, &CERT_DB_GUID, Db.Attributes, Work, NewSize);
}

EFI_STATUS RemoveCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes) {
  if (Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const CERT_DB_VARIABLE Db = CertDbFor(Attributes);
  ByteView Content;
  RETURN_IF_ERROR(ReadCertDb(Attributes, &Content));
  if (Content.Length() == SIZE_WORD) {
    return EFI_SUCCESS;
  }
  UINTN NodeOffset = 0;
  UINTN NodeSize = 0;
  RETURN_IF_ERROR(FindCertDbNode(Name, Guid, Content.Bytes(), Content.Length(), nullptr, nullptr,
                                 &NodeOffset, &NodeSize));
  // FindCertDbNode hands back only nodes that lie inside the content.
  const UINTN After = NodeOffset + NodeSize;
  const UINTN NewSize = Content.Length() - NodeSize;
  UINT8 *Work = gCertDbWork;
  CopyMem(Work, Content.Bytes(), NodeOffset);
  CopyMem(Work + NodeOffset, Content.Bytes() + After, Content.Length() - After);
  PutSizeWord(Work, NewSize);
  return WriteAuthVariable(Db.Name, &CERT_DB_GUID, Db.Attributes, Work, NewSize);
}

namespace {

// A node of certdb whose variable is gone: its name, NUL-terminated in pool,
// its GUID and what the lookup found.
struct ORPHAN {
  PoolBuffer Name;
  EFI_GUID Guid;
  UINT32 Attributes;
};

// Walks the nodes of Content up to the first that is not well formed: the
// sizes add up and lie inside it, and the name is one of at least one
// character without a NUL. *Found tells whether an orphan was found.
[[nodiscard]] EFI_STATUS FindOrphan(ByteView Content, ORPHAN *Orphan, bool *Found) {
  *Found = false;
  if (!HasSizeWord(Content)) {
    return EFI_SUCCESS;
  }
  for (UINTN Offset = SIZE_WORD; Offset < Content.Length();) {
    CERT_DB_NODE Node;
    if (!NodeAt(Content, Offset, &Node) || !IsConsistent(Node) || Node.NameSize == 0) {
      return EFI_SUCCESS;
    }
    const UINTN NameBytes = Node.NameSize * sizeof(CHAR16);
    PoolBuffer Name;
    RETURN_IF_ERROR(PoolBuffer::Allocate(gMmst, NameBytes + sizeof(CHAR16), &Name));
    CHAR16 *Characters = Name.Get<CHAR16>();
    CopyMem(Characters, Content.Bytes() + Offset + sizeof(CERT_DB_NODE), NameBytes);
    Characters[Node.NameSize] = 0;
    if (NameLength(Characters) != Node.NameSize) {
      return EFI_SUCCESS;
    }
    AUTH_VARIABLE_VIEW View;
    if (EFI_ERROR(FindAuthVariable(Characters, &Node.VendorGuid, &View)) ||
        (View.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
      *Orphan = {std::move(Name), Node.VendorGuid, View.Attributes};
      *Found = true;
      return EFI_SUCCESS;
    }
    Offset += Node.CertNodeSize;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS RemoveOrphanCertDbNodes() {
  for (;;) {
    ByteView Content;
    const EFI_STATUS Read = ReadCertDb(EFI_VARIABLE_NON_VOLATILE, &Content);
    if (Read == EFI_INVALID_PARAMETER) {
      return EFI_SUCCESS; // more than this layer ever wrote: none of it is walked
    }
    RETURN_IF_ERROR(Read);
    ORPHAN Orphan;
    bool Found = false;
    RETURN_IF_ERROR(FindOrphan(Content, &Orphan, &Found));
    if (!Found) {
      return EFI_SUCCESS;
    }
    RETURN_IF_ERROR(RemoveCertDbNode(Orphan.Name.Get<CHAR16>(), &Orphan.Guid,
                                     Orphan.Attributes | EFI_VARIABLE_NON_VOLATILE));
  }
}

} // namespace Ostrel
