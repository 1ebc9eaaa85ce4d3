// Every write of the authentication layer, and the duplicate filter of an
// append to a key database.
#include <gtest/gtest.h>

#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/support/CryptoMaterial.h"
#include "tests/variable/auth/AuthTestCore.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/auth/SignatureLists.h"

using namespace Ostrel;

namespace {

constexpr UINT32 AUTHENTICATED = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS |
                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 APPEND = AUTHENTICATED | EFI_VARIABLE_APPEND_WRITE;

Bytes Hash(const EFI_GUID &Owner, uint8_t Seed) {
  return Signature(Owner, Digest(Seed));
}

// The signature size is fixed at 48, a 16-byte owner and a 32-byte digest, instead of being taken
// from the first entry.
Bytes Sha256List(const std::vector<Bytes> &Signatures) {
  return SignatureList(EFI_CERT_SHA256_GUID, Signatures, {.SignatureSize = 48});
}

// Runs the filter against a test core that records each requested update, so the cases can compare
// the exact bytes handed over.
class AppendFilter : public AuthTest {
protected:
  // The data the core was asked to write, after a call with Payload.
  Bytes Written(const Target &Variable, const Bytes &Payload, UINT32 Attributes = APPEND) {
    Bytes Data = Payload; // exactly its size, as the caller's copy is
    EXPECT_EQ(UpdateWithAppendFilter(Variable.Name.c_str(), &Variable.Guid, Data.data(),
                                     Data.size(), Attributes, nullptr),
              EFI_SUCCESS);
    // EXPECT and ADD_FAILURE are used because a fatal assertion cannot return from a function with
    // a result. The empty value returned here can equal an expected empty write, but the failure
    // is already recorded.
    if (Core.Updates.size() != 1) {
      ADD_FAILURE() << Core.Updates.size() << " updates";
      return {};
    }
    // A copy, not a reference, because the record is cleared on the next line and its fields are
    // still compared afterwards.
    const RECORDED_UPDATE Update = Core.Updates.back();
    Core.Updates.clear();
    // Shortened in place: the caller's buffer starts with what was written.
    EXPECT_EQ(Bytes(Data.begin(), Data.begin() + Update.Data.size()), Update.Data);
    EXPECT_EQ(Update.Attributes, Attributes);
    return Update.Data;
  }
};

// Each case stores one value, appends another and compares what reaches the core. A signature is
// dropped only when type, size, owner and data all match a stored one.
TEST_F(AppendFilter, DropsWhatTheVariableHoldsAndListsLeftEmpty) {
  const Bytes &Leaf = SharedCryptoMaterial().Leaf;
  const Bytes &Root = SharedCryptoMaterial().Root;
  const Bytes A = Hash(OWNER_ONE, 1);
  const Bytes B = Hash(OWNER_ONE, 2);
  const Bytes LeafCert = Signature(OWNER_ONE, Leaf);
  const Bytes RootCert = Signature(OWNER_ONE, Root);
  struct Case {
    const char *What;
    Target Variable;
    Bytes Stored;
    Bytes Append;
    Bytes Expected;
  };
  // In the first case the append is 28 + 2 * 48 = 124 bytes. A is stored already, so B alone
  // remains and the list header must now say 76. The type case uses 48 data bytes on both sides,
  // so only the GUID differs. The 40 bytes of 0xFF would read as a list of 0xFFFFFFFF bytes, far
  // beyond what is left, and the 20 trailing bytes are too few for a 28-byte header. A size of 0
  // gives no way to the next list, so even the good list behind it is lost, whereas a list with
  // only its signature size 0 can be stepped over.
  const Case Cases[] = {
      {"a stored hash with the same owner is dropped", DB, Sha256List({A}), Sha256List({A, B}),
       Sha256List({B})},
      {"the same hash with another owner is kept", DB, Sha256List({A}),
       Sha256List({Hash(OWNER_TWO, 1)}), Sha256List({Hash(OWNER_TWO, 1)})},
      {"an append of nothing new writes nothing",
       DBX,
       Sha256List({B}) + SignatureList(EFI_CERT_X509_GUID, {LeafCert}) + Sha256List({A}),
       Sha256List({A}) + Sha256List({B, A}),
       {}},
      {"a list left empty is left out", KEK, SignatureList(EFI_CERT_X509_GUID, {LeafCert}),
       SignatureList(EFI_CERT_X509_GUID, {LeafCert}) +
           SignatureList(EFI_CERT_X509_GUID, {RootCert}),
       SignatureList(EFI_CERT_X509_GUID, {RootCert})},
      {"new signatures are not compared with each other", DBT, Sha256List({A}),
       Sha256List({B, A, B}), Sha256List({B, B})},
      {"another type with the same signature bytes is kept", DB,
       SignatureList(EFI_CERT_X509_SHA256_GUID, {Signature(OWNER_ONE, Digest(3, 48))}),
       SignatureList(EFI_CERT_SHA384_GUID, {Signature(OWNER_ONE, Digest(3, 48))}),
       SignatureList(EFI_CERT_SHA384_GUID, {Signature(OWNER_ONE, Digest(3, 48))})},
      {"another signature size with the same leading bytes is kept", DB,
       SignatureList(EFI_CERT_X509_GUID, {LeafCert}),
       SignatureList(EFI_CERT_X509_GUID, {LeafCert + Bytes{0}}),
       SignatureList(EFI_CERT_X509_GUID, {LeafCert + Bytes{0}})},
      {"a list's own header bytes are kept", DB, Sha256List({A}),
       SignatureList(EFI_CERT_SHA256_GUID, {A, B}, {.HeaderSize = 8}),
       SignatureList(EFI_CERT_SHA256_GUID, {B}, {.HeaderSize = 8})},
      {"bytes after the last whole list are not written", DB, Sha256List({A}),
       Sha256List({B}) + Bytes(20, 0x11), Sha256List({B})},
      {"a stored value that ends in garbage is read only as far as it goes", DB,
       Sha256List({A}) + Bytes(40, 0xFF), Sha256List({A, B}), Sha256List({B})},
      {"a stored list with no signature size matches nothing", DB,
       SignatureList(EFI_CERT_SHA256_GUID, {A}, {.SignatureSize = 0}), Sha256List({A}),
       Sha256List({A})},
      {"a stored list of size 0 ends the walk of the stored value", DB,
       SignatureList(EFI_CERT_SHA256_GUID, {A}, {.ListSize = 0, .SignatureSize = 48}),
       Sha256List({A}), Sha256List({A})},
      {"a new list of size 0 ends the walk of the append",
       DB,
       Sha256List({B}),
       SignatureList(EFI_CERT_SHA256_GUID, {A}, {.ListSize = 0, .SignatureSize = 48}) +
           Sha256List({A}),
       {}},
      {"a new list with no signature size keeps nothing", DB, Sha256List({B}),
       SignatureList(EFI_CERT_SHA256_GUID, {A}, {.SignatureSize = 0}) + Sha256List({A}),
       Sha256List({A})},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // Stored anew for each case, since most of them use DB with different contents.
    Core.Store(Each.Variable.Name, Each.Variable.Guid, Each.Stored);
    EXPECT_EQ(Written(Each.Variable, Each.Append), Each.Expected);
  }
  // Pins the sizes the cases rest on: a 28-byte list header and one 48-byte signature.
  EXPECT_EQ(Sha256List({B}).size(), 28u + 48u);
}

// The payload repeats the stored hash A, so a filter that ran by mistake would show as a shorter
// write. Name, GUID, the append attribute and a stored value must all be right before filtering
// starts.
TEST_F(AppendFilter, WritesTheDataUnchangedUnlessItAppendsToAStoredKeyDatabase) {
  const Bytes A = Hash(OWNER_ONE, 1);
  const Bytes Stored = Sha256List({A});
  const Bytes Payload = Sha256List({A, Hash(OWNER_ONE, 2)});
  // DBX is left out on purpose, as one case needs a database that is not stored yet.
  for (const Target &Variable :
       {DB, Target{u"PK", EFI_GLOBAL_VARIABLE}, Target{u"db", EFI_GLOBAL_VARIABLE},
        Target{u"Private", OWNER_TWO}}) {
    Core.Store(Variable.Name, Variable.Guid, Stored);
  }
  struct Case {
    const char *What;
    Target Variable;
    UINT32 Attributes;
  };
  const Case Cases[] = {
      {"not an append", DB, AUTHENTICATED},
      {"an append to a database not stored yet", DBX, APPEND},
      {"an append to PK", {u"PK", EFI_GLOBAL_VARIABLE}, APPEND},
      {"an append to db under the global GUID", {u"db", EFI_GLOBAL_VARIABLE}, APPEND},
      {"an append to a private variable", {u"Private", OWNER_TWO}, APPEND},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    EXPECT_EQ(Written(Each.Variable, Payload, Each.Attributes), Payload);
  }
  // Counts over all the cases: none of them may borrow the scratch buffer, so the decision not to
  // filter comes before the loan.
  EXPECT_EQ(Core.ScratchLoans, 0u);
}

// A missing buffer costs only the removal of duplicates, and the append itself still succeeds.
TEST_F(AppendFilter, WithoutTheScratchBufferTheAppendGoesThroughUnfiltered) {
  const Bytes A = Hash(OWNER_ONE, 1);
  Core.Store(DB.Name, DB.Guid, Sha256List({A}));
  const Bytes Payload = Sha256List({A});
  // The payload is 76 bytes. With 75 bytes of scratch the stored hash is written again; with
  // exactly 76 the filter runs and nothing is left, which is still passed on as one update of no
  // data.
  Core.ScratchSize = Payload.size() - 1;
  EXPECT_EQ(Written(DB, Payload), Payload);
  Core.ScratchSize = Payload.size();
  EXPECT_EQ(Written(DB, Payload), Bytes{});
}

// The value is stored and the attributes ask for an append, so the empty payload alone keeps the
// filter out. The null data pointer must not be read, yet the core still gets its update.
TEST_F(AppendFilter, AnEmptyAppendIsWrittenAsIs) {
  Core.Store(DB.Name, DB.Guid, Sha256List({Hash(OWNER_ONE, 1)}));
  EXPECT_EQ(UpdateWithAppendFilter(DB.Name.c_str(), &DB.Guid, nullptr, 0, APPEND, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Core.Updates.size(), 1u);
  EXPECT_TRUE(Core.Updates[0].Data.empty());
  EXPECT_EQ(Core.ScratchLoans, 0u);
}

// Uses a write that is no append, so the request passes through unfiltered and can be compared
// field by field.
TEST_F(AppendFilter, TheUpdateCarriesTheCallersRequestAndReturnsTheCoresStatus) {
  const Bytes Payload = Sha256List({Hash(OWNER_ONE, 1)});
  // Little-endian year 0x07E8, which is 2024, then month 1 and day 2. The alignment makes the byte
  // array fit for use through an EFI_TIME pointer.
  alignas(8) UINT8 TimeStamp[16] = {0xE8, 0x07, 1, 2};
  auto *Time = reinterpret_cast<EFI_TIME *>(TimeStamp);
  for (EFI_STATUS Status : {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED}) {
    SCOPED_TRACE(Status);
    Core.UpdateStatus = Status;
    Bytes Data = Payload;
    EXPECT_EQ(UpdateWithAppendFilter(KEK.Name.c_str(), &KEK.Guid, Data.data(), Data.size(),
                                     AUTHENTICATED, Time),
              Status);
    ASSERT_EQ(Core.Updates.size(), 1u);
    const RECORDED_UPDATE &Update = Core.Updates[0];
    EXPECT_EQ(Update.Name, KEK.Name);
    // Pointers are compared, not only contents: name, GUID and time stamp must be handed on as the
    // caller's own, without a copy in between.
    EXPECT_EQ(Update.NamePointer, KEK.Name.c_str());
    EXPECT_EQ(Update.GuidPointer, &KEK.Guid);
    EXPECT_EQ(Update.Attributes, AUTHENTICATED);
    EXPECT_EQ(Update.Data, Payload);
    EXPECT_EQ(Update.KeyIndex, 0u);
    EXPECT_EQ(Update.MonotonicCount, 0u);
    EXPECT_EQ(Update.TimeStamp, Time);
    // Without this the next status would find two updates and fail the count above.
    Core.Updates.clear();
  }
}

// A plain TEST without the AuthTest fixture, so no core is set up. It relies on earlier tests in
// the same process leaving no services behind.
TEST(AppendFilterWithoutCore, IsNotReadyBeforeTheCoreHandsOverItsServices) {
  Bytes Data = {1, 2, 3};
  EXPECT_EQ(UpdateWithAppendFilter(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, Data.data(),
                                   Data.size(), APPEND, nullptr),
            EFI_NOT_READY);
}

} // namespace
