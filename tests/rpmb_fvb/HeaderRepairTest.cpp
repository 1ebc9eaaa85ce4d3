// Headers that fail their checks in front of a store that still holds
// records: the 100 header bytes are written again, as a format writes them,
// and every other byte of the store is kept. Only a region with no record
// behind its headers is formatted, and a journal in force still waits for
// its restart first.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RpmbTestFixture.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

constexpr size_t HEADER_BYTES = Pellin::RPMB_NV_HEADER_IMAGE_SIZE;
// The store header's reserved bytes: nothing reads them, so a flip there is
// kept as it is.
constexpr size_t FIRST_RESERVED_BYTE = 94;

struct StoreKind {
  bool Auth;
  bool Journal; // in force: the decision waits for the journal's restart
};

// A store the variable service has used: records in its NV region in either
// form, the journal in force or given up, and data in the spare area.
Bytes StoreWithRecords(const StoreKind &Kind) {
  Bytes Store = StoreWithJournal();
  const Bytes Region = NvRegionImage({{.Name = u"Boot0001", .Data = Bytes(40, 7)},
                                      {.Name = u"Timeout", .Data = {5, 0}},
                                      {.Name = u"Old", .Data = {1}, .State = 0x3D}},
                                     Kind.Auth);
  std::copy(Region.begin(), Region.end(), Store.begin());
  if (!Kind.Journal) {
    Store[NV_FTW_WORKING_REGION_OFFSET + 20] = 0xFC; // the journal given up
  }
  for (size_t Index = NV_FTW_SPARE_REGION_OFFSET; Index < Store.size(); Index++) {
    Store[Index] = static_cast<uint8_t>(Index * 11 + 1);
  }
  return Store;
}

// The store with its headers as a format writes them, the store signature
// naming the form of its records.
Bytes Repaired(Bytes Store, bool Auth) {
  std::copy(FormattedHeaders().begin(), FormattedHeaders().end(), Store.begin());
  PutGuid(Store, NvHeaderLength, Auth ? AUTHENTICATED_VARIABLE_STORE_GUID : VARIABLE_STORE_GUID);
  return Store;
}

// Runs the driver over Damaged to the end of its decision: its first use, and
// the journal's restart when the journal is in force.
struct Decided {
  Bytes Store;
  Bytes Mirror;
  std::vector<uint32_t> WriteLengths;
  size_t WritesBeforeRestart = 0;
};
Decided Decide(const Bytes &Damaged, bool Journal) {
  RpmbDriverRun Run;
  Run.Os.Store = Damaged;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Run.Start();
  Decided Result;
  Result.WritesBeforeRestart = Run.Requests(RPMB_SERVICE_WRITE);
  if (Journal) {
    Run.JournalUp();
  }
  for (const SupervisorCallWords &W : Run.Conduit.Calls()) {
    if (W[3] == RPMB_SERVICE_WRITE) {
      Result.WriteLengths.push_back(W[5]);
    }
  }
  Result.Store = Run.Os.Store;
  Result.Mirror = RpmbDriverRun::MirrorBytes(Fvb);
  return Result;
}

TEST(HeaderRepair, NoSingleFlippedBitOfTheHeadersCostsARecord) {
  const StoreKind Kinds[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const StoreKind &Kind : Kinds) {
    SCOPED_TRACE(std::string(Kind.Auth ? "authenticated" : "plain") +
                 (Kind.Journal ? ", journal in force" : ", no journal"));
    const Bytes Intact = StoreWithRecords(Kind);
    const Bytes Rewritten = Repaired(Intact, Kind.Auth);
    // Every flip the driver does not end in the one expected store, by
    // byte.bit, so that a failure lists them all at once.
    std::vector<std::string> Wrong;
    for (size_t Byte = 0; Byte < HEADER_BYTES; Byte++) {
      for (int Bit = 0; Bit < 8; Bit++) {
        Bytes Damaged = Intact;
        Damaged[Byte] ^= static_cast<uint8_t>(1u << Bit);
        const Decided Run = Decide(Damaged, Kind.Journal);
        const bool Kept = Byte >= FIRST_RESERVED_BYTE;
        const bool Right =
            Run.Store == (Kept ? Damaged : Rewritten) && Run.Mirror == Run.Store &&
            Run.WriteLengths == (Kept ? std::vector<uint32_t>{} : std::vector<uint32_t>{100}) &&
            (!Kind.Journal || Run.WritesBeforeRestart == 0);
        if (!Right) {
          Wrong.push_back(std::to_string(Byte) + "." + std::to_string(Bit));
        }
      }
    }
    EXPECT_EQ(Wrong, std::vector<std::string>{});
  }
}

TEST(HeaderRepair, WhatLiesBehindTheHeadersDecidesBetweenARewriteAndAFormat) {
  // The first record of the authenticated store starts at region offset 100
  // and takes 120 bytes; the other two follow it.
  constexpr size_t First = 100;
  const auto NothingBehind = [](Bytes &S) {
    std::fill(S.begin() + First + 120, S.begin() + NV_REGION_SIZE, 0xFF);
  };
  // Damage to the first record itself: the records behind it are salvaged
  // at start-up, so they are a store to keep as well.
  const std::function<void(Bytes &)> FirstDamaged[] = {
      [](Bytes &S) { S[First + 1] = 0x54; },                  // no marker
      [](Bytes &S) { S[First + 2] = 0x3B; },                  // a state no record is in
      [](Bytes &S) { Put32(S, First + 36, NV_REGION_SIZE); }, // a name past the region
      [](Bytes &S) {                                          // sizes that wrap 32 bits
        Put32(S, First + 36, 0xFFFFFF00);
        Put32(S, First + 40, 0x200);
      },
      [](Bytes &S) { std::fill_n(S.begin() + First, 120, 0xFF); }, // erased, as a torn frame
  };
  const char *const FirstDamage[] = {"no marker at the first record", "a state no record is in",
                                     "a name past the region", "sizes that wrap 32 bits",
                                     "the first record's bytes erased"};
  struct Case {
    std::string What;
    std::function<void(Bytes &)> Damage;
    bool Rewrite;
  };
  std::vector<Case> Cases = {
      {"the records intact", [](Bytes &) {}, true},
      {"a first record whose header is still being written",
       [](Bytes &S) {
         S[First + 2] = VAR_STATE_ERASED;
         std::fill_n(S.begin() + First + 4, 56, 0xFF);
       },
       true},
      {"a first record marked deleted", [](Bytes &S) { S[First + 2] = 0x3C; }, true},
      {"an erased region", [](Bytes &S) { std::fill_n(S.begin(), NV_REGION_SIZE, 0xFF); }, false},
      {"a region of zeros", [](Bytes &S) { std::fill_n(S.begin(), NV_REGION_SIZE, 0); }, false},
  };
  for (size_t Index = 0; Index < std::size(FirstDamaged); Index++) {
    const std::function<void(Bytes &)> Damage = FirstDamaged[Index];
    Cases.push_back({std::string(FirstDamage[Index]) + ", records behind it", Damage, true});
    Cases.push_back({std::string(FirstDamage[Index]) + ", nothing behind it",
                     [=](Bytes &S) {
                       NothingBehind(S);
                       Damage(S);
                     },
                     false});
  }
  const StoreKind Kind = {true, false};
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Bytes Damaged = StoreWithRecords(Kind);
    Each.Damage(Damaged);
    Damaged[50] ^= 1; // the volume header's checksum
    const Decided Run = Decide(Damaged, Kind.Journal);
    if (Each.Rewrite) {
      EXPECT_EQ(Run.Store, Repaired(Damaged, true));
      EXPECT_EQ(Run.WriteLengths, std::vector<uint32_t>{100});
    } else {
      EXPECT_EQ(Run.Store, FormattedStore());
      EXPECT_EQ(Run.WriteLengths, (std::vector<uint32_t>{RPMB_STORE_SIZE, 100}));
    }
    EXPECT_EQ(Run.Mirror, Run.Store);
  }
}

TEST_F(RpmbFvbTest, ARewriteOfTheHeadersThatFailsIsTriedAgainByTheNextUse) {
  const Bytes Intact = StoreWithRecords({true, false});
  Os.Store = Intact;
  Os.Store[92] = 0x5B; // the store's Format
  const Bytes Damaged = Os.Store;
  // Entry: the load, then the header write is refused.
  Conduit.AnswerCall(1, SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER));
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EXPECT_EQ(Os.Store, Damaged);
  EXPECT_EQ(MirrorBytes(Fvb), Damaged) << "the mirror follows the store";

  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  ASSERT_EQ(Fvb->Read(Fvb, 0, 92, &NumBytes, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, VAR_STORE_FORMAT_READY);
  EXPECT_EQ(Os.Store, Repaired(Intact, true));
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);
}

} // namespace
