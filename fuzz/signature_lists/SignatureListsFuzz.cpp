// Signature lists and the certificate database as the store holds them, and
// the append merge: one input gives the contents of KEK, db, dbx, dbt, a
// private authenticated variable and certdb in the store, as read back from
// the RPMB, and unsigned writes and appends of signature lists to the key
// databases. The partition boots on that store (start-up walks certdb for
// the nodes of variables that are gone), in setup mode, where the key
// databases take writes without a signature, so that each write's lists are
// checked and merged with what the store holds; certdb is also searched for
// the private variable's node directly, and the partition boots once more on
// what the writes left. The oracle is the sanitizers': no crash, hang or
// access outside what the partition owns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "fuzz/signature_lists/SignatureListSteps.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/HarnessCheck.h"
#include "fuzz/support/PartitionSession.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/variable/VariableStoreImage.h"
#include "variable/auth/CertDb.h"

namespace {

struct ListWrite {
  AuthTarget Target;
  bool Append;
  Bytes Payload;
};

struct StoreContents {
  std::map<AuthTarget, Bytes> Stored;
  std::optional<Bytes> CertDb;
  std::vector<ListWrite> Writes;
};

constexpr size_t MaxSteps = 32;

Bytes Content(std::span<const uint8_t> Bytes) {
  return {Bytes.begin(), Bytes.begin() + std::min(Bytes.size(), MaxStoredContent)};
}

StoreContents Read(FuzzInput &Input) {
  StoreContents Contents;
  for (size_t Step = 0; Step < MaxSteps && !Input.Done(); Step++) {
    const FuzzInput::Step Next = Input.TakeStep();
    FuzzInput Body(Next.Body.data(), Next.Body.size());
    switch (static_cast<SignatureListStep>(Next.Kind %
                                           static_cast<uint8_t>(SignatureListStep::Count))) {
    case SignatureListStep::Stored: {
      const uint8_t Pick = Body.Take<uint8_t>();
      Contents.Stored[StoredTargets[Pick % std::size(StoredTargets)]] = Content(Body.Rest());
      break;
    }
    case SignatureListStep::CertDb:
      Contents.CertDb = Content(Body.Rest());
      break;
    case SignatureListStep::Write: {
      const uint8_t Pick = Body.Take<uint8_t>();
      const std::span<const uint8_t> Payload = Body.Rest();
      Contents.Writes.push_back({WrittenTargets[(Pick & 0x0F) % std::size(WrittenTargets)],
                                 (Pick & SignatureListAppend) != 0,
                                 Bytes(Payload.begin(), Payload.end())});
      break;
    }
    case SignatureListStep::Count:
      break;
    }
  }
  return Contents;
}

// The store a boot has been through, with certdb and the variables as given.
Bytes StoreOf(const StoreContents &Contents) {
  std::vector<TestRecord> Records = FirstStartNvRecords();
  for (TestRecord &Record : Records) {
    if (Record.Name == u"certdb" && Contents.CertDb) {
      Record.Data = *Contents.CertDb;
    }
  }
  for (const auto &[Target, Data] : Contents.Stored) {
    const AuthVariable &Variable = AuthVariableOf(Target);
    Records.push_back({.Name = Variable.Name,
                       .Data = Data,
                       .Attributes = Variable.Attributes,
                       .Guid = Variable.Guid,
                       .TimeStamp = MakeTime(2025, 1, 1, 0, 0, 0)});
  }
  if (StoredSize(Records) + 28 > NvStoreSize) {
    std::fprintf(stderr, "harness: the stored contents outgrow the store\n");
    std::abort();
  }
  Bytes Store = StoreWithJournal();
  const Bytes Region = NvRegionImage(Records, true);
  std::copy(Region.begin(), Region.end(), Store.begin());
  return Store;
}

void Write(const EFI_MM_VARIABLE_PROTOCOL &Service, const ListWrite &Write, uint8_t Second) {
  const AuthVariable &Variable = AuthVariableOf(Write.Target);
  Bytes Data = AuthenticatedData(MakeTime(2026, 3, 1, 0, 0, Second), {}, Write.Payload);
  EFI_GUID Guid = Variable.Guid;
  const UINT32 Attributes = Variable.Attributes | (Write.Append ? EFI_VARIABLE_APPEND_WRITE : 0);
  (void)Service.MmSetVariable(Variable.Name.c_str(), &Guid, Attributes, Data.size(), Data.data());
  Bytes Back(0x4000);
  UINTN Size = Back.size();
  UINT32 Stored = 0;
  (void)Service.MmGetVariable(Variable.Name.c_str(), &Guid, &Stored, &Size, Back.data());
}

// The lookup a private variable's write makes, over the content as stored.
void FindPrivateNode(const std::optional<Bytes> &CertDb) {
  if (!CertDb) {
    return;
  }
  const AuthVariable &Private = AuthVariableOf(AuthTarget::Private);
  UINTN CertOffset = 0, CertSize = 0, NodeOffset = 0, NodeSize = 0;
  (void)Ostrel::FindCertDbNode(Private.Name.c_str(), &Private.Guid, CertDb->data(), CertDb->size(),
                               &CertOffset, &CertSize, &NodeOffset, &NodeSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput Input(Data, Size);
  const StoreContents Contents = Read(Input);
  FindPrivateNode(Contents.CertDb);
  Bytes Left;
  {
    PartitionSession Session(StoreOf(Contents));
    if (const EFI_MM_VARIABLE_PROTOCOL *Service = Session.VariableService()) {
      uint8_t Second = 0;
      for (const ListWrite &Each : Contents.Writes) {
        Write(*Service, Each, Second++);
      }
    }
    Left = Session.Store();
  }
  { PartitionSession Again(Left); }
  AbortOnRecordedFailures();
  return 0;
}
