// The variables of a store: read by the partition's reader of the store
// format, written as the records a reclaim would place.

#include "varctl/store/StoreVariables.h"

#include <algorithm>
#include <cstring>

#include "HostError.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableRecord.h"
#include "VariableVendorGuids.h"
#include "base/Guid.h"
#include "variable/store/format/VariableStoreFormat.h"
#include "variable/store/format/VariableStoreSearch.h"

namespace StoreTools {

namespace {

constexpr uint32_t AUTHENTICATED =
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

bool IsNamed(const StoredVariable &Variable, std::u16string_view Name, const EFI_GUID &Guid) {
  return Variable.Name == Name && CompareGuid(&Variable.Guid, &Guid);
}

template <typename T>
void Put(Bytes &Image, size_t Offset, const T &Value) {
  std::memcpy(Image.data() + Offset, &Value, sizeof(T));
}

// A certdb node's fixed part: GUID, node size, name length (characters) and
// record size.
constexpr size_t CERT_DB_NODE_SIZE = 28;

} // namespace

size_t RecordSize(const StoredVariable &Variable) {
  return sizeof(AUTH_VARIABLE_RECORD_HEADER) + (Variable.Name.size() + 1) * 2 +
         Variable.Data.size();
}

size_t RecordLimit(const StoredVariable &Variable) {
  return (Variable.Attributes & AUTHENTICATED) != 0 ? MAX_AUTH_RECORD_SIZE : MAX_RECORD_SIZE;
}

Bytes RecordImage(const StoredVariable &Variable) {
  AUTH_VARIABLE_RECORD_HEADER Header = {};
  Header.Marker = VAR_RECORD_MARKER;
  Header.State = VAR_STATE_ADDED;
  Header.Attributes = Variable.Attributes;
  Header.MonotonicCount = Variable.MonotonicCount;
  Header.TimeStamp = Variable.TimeStamp;
  Header.KeyIndex = Variable.KeyIndex;
  Header.NameSize = static_cast<uint32_t>((Variable.Name.size() + 1) * 2);
  Header.DataSize = static_cast<uint32_t>(Variable.Data.size());
  Header.VendorGuid = Variable.Guid;
  Bytes Image(HEADER_ALIGN(static_cast<uint32_t>(RecordSize(Variable))), 0xFF);
  Put(Image, 0, Header);
  size_t At = sizeof(Header);
  for (char16_t Unit : Variable.Name) {
    Put(Image, At, Unit);
    At += 2;
  }
  Put(Image, At, char16_t{0});
  At += 2;
  std::copy(Variable.Data.begin(), Variable.Data.end(), Image.begin() + static_cast<ptrdiff_t>(At));
  return Image;
}

std::vector<StoredVariable> LiveVariables(const ByteView &Store) {
  using namespace StoreFormat;
  std::vector<StoredVariable> Variables;
  EFI_GUID Signature = {};
  if (EFI_ERROR(Store.ReadGuid(0, &Signature)))
    return Variables;
  const BOOLEAN Auth = CompareGuid(&Signature, &AUTHENTICATED_VARIABLE_STORE_GUID) ? TRUE : FALSE;
  const VARIABLE_STORE_AREA Area = StoreArea(Store.Bytes(), Store.Length());
  const VARIABLE_READ_CONTEXT Context = {Auth, FALSE,
                                         RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, Auth)) {
    if (!IsLiveRecord(Record) || !HasWellFormedName(Record) ||
        !IsCountingRecord(Context, Record, Area))
      continue;
    StoredVariable Variable;
    Variable.Name.resize(Record.NameSize / 2 - 1);
    std::memcpy(Variable.Name.data(), Record.Name, Variable.Name.size() * 2);
    Variable.Guid = Record.VendorGuid;
    Variable.Attributes = Record.Attributes;
    Variable.Data.assign(Record.Data, Record.Data + Record.DataSize);
    Variable.MonotonicCount = Record.MonotonicCount;
    Variable.TimeStamp = Record.TimeStamp;
    Variable.KeyIndex = Record.KeyIndex;
    Variables.push_back(std::move(Variable));
  }
  return Variables;
}

bool IsCertDb(const StoredVariable &Variable) {
  return IsNamed(Variable, CERT_DB_NAME, CERT_DB_GUID);
}

bool IsKeyVariable(const StoredVariable &Variable) {
  return IsNamed(Variable, u"PK", EFI_GLOBAL_VARIABLE) ||
         IsNamed(Variable, u"KEK", EFI_GLOBAL_VARIABLE) ||
         IsNamed(Variable, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         IsNamed(Variable, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         IsNamed(Variable, u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         IsNamed(Variable, u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID);
}

bool IsPrivateAuthenticated(const StoredVariable &Variable) {
  return (Variable.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
         !IsKeyVariable(Variable) && !IsCertDb(Variable);
}

std::vector<std::string> TakeSignersFromCertDb(std::vector<StoredVariable> &Variables) {
  std::vector<std::string> Unclaimed;
  const auto CertDb = std::find_if(Variables.begin(), Variables.end(), IsCertDb);
  if (CertDb == Variables.end())
    return Unclaimed;
  const Bytes Content = std::move(CertDb->Data);
  Variables.erase(CertDb);
  uint32_t Total = 0;
  if (Content.size() < 4 || (std::memcpy(&Total, Content.data(), 4), Total != Content.size()))
    throw Host::Error{"certdb: its size word does not give its size"};
  size_t At = 4;
  while (At < Content.size()) {
    EFI_GUID Guid;
    uint32_t NodeSize = 0, NameLength = 0, RecordLength = 0;
    if (Content.size() - At < CERT_DB_NODE_SIZE)
      throw Host::Error{"certdb: a node runs past its end"};
    std::memcpy(&Guid, &Content[At], 16);
    std::memcpy(&NodeSize, &Content[At + 16], 4);
    std::memcpy(&NameLength, &Content[At + 20], 4);
    std::memcpy(&RecordLength, &Content[At + 24], 4);
    const uint64_t Parts = CERT_DB_NODE_SIZE + uint64_t{NameLength} * 2 + RecordLength;
    if (NodeSize != Parts || NodeSize > Content.size() - At)
      throw Host::Error{"certdb: a node's sizes do not add up"};
    std::u16string Name(NameLength, u'\0');
    std::memcpy(Name.data(), &Content[At + CERT_DB_NODE_SIZE], NameLength * 2);
    const uint8_t *Record = &Content[At + CERT_DB_NODE_SIZE + NameLength * 2];
    const auto Owner = std::find_if(Variables.begin(), Variables.end(), [&](const auto &V) {
      return IsPrivateAuthenticated(V) && IsNamed(V, Name, Guid);
    });
    if (Owner == Variables.end())
      Unclaimed.emplace_back(Name.begin(), Name.end());
    else
      Owner->Signer = Bytes(Record, Record + RecordLength);
    At += NodeSize;
  }
  return Unclaimed;
}

Bytes CertDbOf(const std::vector<StoredVariable> &Variables) {
  Bytes Content(4, 0);
  for (const StoredVariable &Variable : Variables) {
    if (!Variable.Signer)
      continue;
    Bytes Node(CERT_DB_NODE_SIZE, 0);
    const uint32_t NameLength = static_cast<uint32_t>(Variable.Name.size());
    const uint32_t RecordLength = static_cast<uint32_t>(Variable.Signer->size());
    Put(Node, 0, Variable.Guid);
    Put(Node, 16, static_cast<uint32_t>(CERT_DB_NODE_SIZE + NameLength * 2 + RecordLength));
    Put(Node, 20, NameLength);
    Put(Node, 24, RecordLength);
    for (char16_t Unit : Variable.Name) {
      Node.push_back(static_cast<uint8_t>(Unit));
      Node.push_back(static_cast<uint8_t>(Unit >> 8));
    }
    Node.insert(Node.end(), Variable.Signer->begin(), Variable.Signer->end());
    Content.insert(Content.end(), Node.begin(), Node.end());
  }
  Put(Content, 0, static_cast<uint32_t>(Content.size()));
  return Content;
}

} // namespace StoreTools
