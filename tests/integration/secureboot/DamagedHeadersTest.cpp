// A store in user mode whose NV region takes one flipped bit in its first 100
// bytes (the volume header, its checksum and block map, the variable store
// header with its Format and State), each of the 800 in turn: the next boot
// finds every variable it held and the platform still in user mode. The same
// for every flipped bit of one record's header and name, and for runs of
// bytes over it: only that variable may be lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HexText.h"
#include "VariableVendorGuids.h"
#include "tests/integration/secureboot/DamagedStoreFixture.h"
#include "tests/support/PowerCuts.h"
#include <nlohmann/json.hpp>

namespace {

constexpr size_t HEADER_BYTES = 100;

class DamagedHeaders : public DamagedStore {};

// Out without the line that lists the boot's own report of what it found.
std::string WithoutHealthReport(std::string Out) {
  const std::string Line = "error-flag BS,RT 32 StoreHealth\n";
  if (const size_t At = Out.find(Line); At != std::string::npos) {
    Out.erase(At, Line.size());
  }
  return Out;
}

TEST_F(DamagedHeaders, NoSingleFlippedBitOfTheNvHeadersLosesAVariableOrTheKeys) {
  ASSERT_NO_FATAL_FAILURE(Enrol("PK", "global", EfitoolsSignatureList(Keys.Pk), Keys.Pk, 0));
  ASSERT_NO_FATAL_FAILURE(Enrol("KEK", "global", EfitoolsSignatureList(Keys.Kek), Keys.Pk, 1));
  ASSERT_NO_FATAL_FAILURE(
      Enrol("db", "security", EfitoolsSignatureList(Keys.Private), Keys.Kek, 2));
  Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
  const Bytes Intact = ReadFileBytes(Store);

  const ProgramResult Reference = Shown(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;
  for (const char *Expected : {" PK\n", " KEK\n", " db\n", " Timeout\n", " SecureBootEnable\n",
                               "SetupMode         0 (user mode)\n", "SecureBoot        1 (on)\n"}) {
    ASSERT_NE(Reference.Out.find(Expected), std::string::npos) << Expected << Reference.Out;
  }

  // What each flip left, by kind: every variable and the keys as before,
  // formatted (booted in setup mode) or refused (a boot that could not read).
  enum Outcome { Kept, Formatted, Refused, Other };
  std::array<Outcome, HEADER_BYTES * 8> Outcomes{};
  RunInParallel(Outcomes.size(), 4, [&](size_t Flip) {
    const std::filesystem::path Damaged = Directory / ("flip-" + std::to_string(Flip) + ".bin");
    Bytes Image = Intact;
    Image[Flip / 8] ^= static_cast<uint8_t>(1u << (Flip % 8));
    WriteFileBytes(Damaged, Image);
    const ProgramResult Boot = Shown(Damaged);
    if (Boot.Exit == 0 && WithoutHealthReport(Boot.Out) == Reference.Out) {
      Outcomes[Flip] = Kept;
    } else if (Boot.Exit != 0) {
      Outcomes[Flip] = Refused;
    } else if (Boot.Out.find("SetupMode         1 (setup mode)\n") != std::string::npos) {
      Outcomes[Flip] = Formatted;
    } else {
      Outcomes[Flip] = Other;
    }
    std::filesystem::remove(Damaged);
  });

  std::array<size_t, 4> Counts{};
  std::string Lost;
  for (size_t Flip = 0; Flip < Outcomes.size(); Flip++) {
    Counts[Outcomes[Flip]]++;
    if (Outcomes[Flip] != Kept) {
      Lost += " " + std::to_string(Flip / 8) + "." + std::to_string(Flip % 8);
    }
  }
  EXPECT_EQ(Counts[Kept], Outcomes.size())
      << "formatted " << Counts[Formatted] << ", refused " << Counts[Refused] << ", other "
      << Counts[Other] << "; by byte.bit:" << Lost;
}

TEST_F(DamagedHeaders, DamageToOneRecordLosesNoOtherVariableNorTheKeys) {
  // "Timeout" is written first, so that the keys and a later variable lie
  // behind its record.
  Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
  ASSERT_NO_FATAL_FAILURE(Enrol("PK", "global", EfitoolsSignatureList(Keys.Pk), Keys.Pk, 0));
  ASSERT_NO_FATAL_FAILURE(Enrol("KEK", "global", EfitoolsSignatureList(Keys.Kek), Keys.Pk, 1));
  ASSERT_NO_FATAL_FAILURE(
      Enrol("db", "security", EfitoolsSignatureList(Keys.Private), Keys.Kek, 2));
  Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});
  const Bytes Intact = ReadFileBytes(Store);
  const ProgramResult Reference = Shown(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;
  ASSERT_NE(Reference.Out.find(" Later\n"), std::string::npos) << Reference.Out;

  const Bytes Name = {'T', 0, 'i', 0, 'm', 0, 'e', 0, 'o', 0, 'u', 0, 't', 0, 0, 0};
  const auto Found = std::search(Intact.begin(), Intact.end(), Name.begin(), Name.end());
  ASSERT_NE(Found, Intact.end());
  const size_t Record = static_cast<size_t>(Found - Intact.begin()) - 60;

  // Every bit of the header and the name, then runs of bytes from the header on.
  struct Damage {
    size_t From;
    size_t Length;
    uint8_t Flip; // 0: the bytes are overwritten with 0x5A
  };
  // A set bit in NameSize or DataSize can leave a record that passes every
  // check and whose data now covers the records after it: those are never
  // taken for records (a variable's data could be made to look like one).
  const auto Grows = [&](const Damage &Each) {
    return Each.Flip != 0 && Each.From >= Record + 36 && Each.From < Record + 44 &&
           (Intact[Each.From] & Each.Flip) == 0;
  };
  std::vector<Damage> Damages;
  for (size_t Bit = 0; Bit < (60 + Name.size()) * 8; Bit++) {
    Damages.push_back({Record + Bit / 8, 1, static_cast<uint8_t>(1u << (Bit % 8))});
  }
  for (size_t Length : {2, 8, 24, 60, 78}) {
    for (size_t From : {0, 4, 36}) {
      Damages.push_back({Record + From, std::min<size_t>(Length, 78 - From), 0});
    }
  }

  enum Outcome { Kept, LostOthers, SetupMode, Refused };
  std::vector<Outcome> Outcomes(Damages.size());
  RunInParallel(Damages.size(), 4, [&](size_t Index) {
    const Damage &Each = Damages[Index];
    const std::filesystem::path Damaged = Directory / ("rec-" + std::to_string(Index) + ".bin");
    Bytes Image = Intact;
    for (size_t At = Each.From; At < Each.From + Each.Length; At++) {
      Image[At] = Each.Flip != 0 ? static_cast<uint8_t>(Image[At] ^ Each.Flip) : 0x5A;
    }
    WriteFileBytes(Damaged, Image);
    const ProgramResult Boot = Shown(Damaged);
    if (Boot.Exit != 0) {
      Outcomes[Index] = Refused;
    } else if (HoldsAllBut(Boot.Out, Reference.Out, " Timeout\n")) {
      Outcomes[Index] = Kept;
    } else if (Boot.Out.find("SetupMode         1 (setup mode)\n") != std::string::npos) {
      Outcomes[Index] = SetupMode;
    } else {
      Outcomes[Index] = LostOthers;
    }
    std::filesystem::remove(Damaged);
  });

  std::array<size_t, 4> Counts{};
  std::array<size_t, 4> Grown{};
  std::string Lost;
  for (size_t Index = 0; Index < Outcomes.size(); Index++) {
    if (Grows(Damages[Index])) {
      Grown[Outcomes[Index]]++;
      continue;
    }
    Counts[Outcomes[Index]]++;
    if (Outcomes[Index] != Kept) {
      Lost += " +" + std::to_string(Damages[Index].From - Record) + "/" +
              std::to_string(Damages[Index].Length) + "^" + std::to_string(Damages[Index].Flip);
    }
  }
  const size_t Checked = Counts[Kept] + Counts[LostOthers] + Counts[SetupMode] + Counts[Refused];
  EXPECT_EQ(Counts[Kept], Checked)
      << "of " << Checked << ": lost others " << Counts[LostOthers] << ", setup mode "
      << Counts[SetupMode] << ", refused " << Counts[Refused] << "; offset/length^flip:" << Lost;
  EXPECT_EQ(Grown[Refused], 0u) << "a grown record left a store every boot refuses";
  std::printf("grown sizes: %zu kept, %zu lost others, %zu setup mode\n", Grown[Kept],
              Grown[LostOthers], Grown[SetupMode]);
}

} // namespace

namespace {

// The offset in Image of the record of Name under Guid, found by the vendor
// GUID and the name with its terminator as a header and its name lay them
// out; npos when there is none.
size_t RecordOffset(const Bytes &Image, const EFI_GUID &Guid, const std::u16string &Name) {
  Bytes Pattern(sizeof(Guid));
  std::memcpy(Pattern.data(), &Guid, sizeof(Guid));
  for (char16_t Unit : Name + u'\0') {
    Pattern.push_back(static_cast<uint8_t>(Unit & 0xFF));
    Pattern.push_back(static_cast<uint8_t>(Unit >> 8));
  }
  const auto Found = std::search(Image.begin(), Image.end(), Pattern.begin(), Pattern.end());
  return Found == Image.end() ? std::string::npos : static_cast<size_t>(Found - Image.begin()) - 44;
}

// A store whose record of one variable lost its marker, so that start-up
// drops it: which store, which record, and whether secure boot must then be
// held closed.
struct LostRecord {
  const char *Store; // "user": PK, KEK and db signed; "setup": KEK and db unsigned, no PK
  const char *Name;
  const EFI_GUID *Guid;
  bool HeldClosed;
};

// The warning line of every command while secure boot is held closed.
const std::string HELD_CLOSED =
    "varctl: warning: secure boot is held closed (no PK, key variables lost to damage: not setup "
    "mode) until a physically present user in custom mode enrols PK\n";

constexpr LostRecord LOST_RECORDS[] = {
    {"user", "PK", &EFI_GLOBAL_VARIABLE, true},
    {"setup", "KEK", &EFI_GLOBAL_VARIABLE, true},
    {"setup", "db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
    // No key named in the dropped bytes: the setup-mode store stays so.
    {"setup", "Timeout", &EFI_GLOBAL_VARIABLE, false},
};

} // namespace

TEST_F(DamagedHeaders, ADroppedKeyRecordWithoutPkHoldsSecureBootClosedUntilAPresentUserEnrolsPk) {
  for (const LostRecord &Case : LOST_RECORDS) {
    SCOPED_TRACE(std::string(Case.Store) + " store, " + Case.Name + "'s record dropped");
    std::filesystem::remove(Store);
    const bool User = std::string(Case.Store) == "user";
    const SigningKey &Signer = User ? Keys.Pk : Keys.Unknown;
    Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
    if (User) {
      ASSERT_NO_FATAL_FAILURE(Enrol("PK", "global", EfitoolsSignatureList(Keys.Pk), Keys.Pk, 0));
    }
    ASSERT_NO_FATAL_FAILURE(Enrol("KEK", "global", EfitoolsSignatureList(Keys.Kek), Signer, 1));
    ASSERT_NO_FATAL_FAILURE(Enrol("db", "security", EfitoolsSignatureList(Keys.Private),
                                  User ? Keys.Kek : Keys.Unknown, 2));
    Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});

    Bytes Image = ReadFileBytes(Store);
    const std::u16string Name(Case.Name, Case.Name + std::strlen(Case.Name));
    const size_t Record = RecordOffset(Image, *Case.Guid, Name);
    ASSERT_NE(Record, std::string::npos);
    std::fill_n(Image.begin() + static_cast<std::ptrdiff_t>(Record), 4, uint8_t{0x5A});
    WriteFileBytes(Store, Image);

    const ProgramResult Boot = Shown(Store);
    ASSERT_EQ(Boot.Exit, 0) << Boot.Err;
    EXPECT_NE(Boot.Out.find(" Later\n"), std::string::npos) << Boot.Out;
    EXPECT_EQ(Boot.Out.find(std::string(" ") + Case.Name + "\n"), std::string::npos) << Boot.Out;
    const std::string Mode = Case.HeldClosed ? "SetupMode         0 (user mode)\n"
                                             : "SetupMode         1 (setup mode)\n";
    EXPECT_NE(Boot.Out.find(Mode), std::string::npos) << Boot.Out;
    // One warning line says what the boot dropped and whether it holds secure boot closed.
    ASSERT_EQ(Boot.Err.rfind("varctl: warning: the store was damaged at this boot: ", 0), 0u)
        << Boot.Err;
    const std::string Warning = Boot.Err.substr(0, Boot.Err.find('\n') + 1);
    EXPECT_EQ(Warning.find(std::string("the dropped bytes named ") + Case.Name + ";") !=
                  std::string::npos,
              Case.HeldClosed)
        << Warning;
    EXPECT_EQ(Warning.ends_with(HELD_CLOSED.substr(std::string("varctl: warning: ").size())),
              Case.HeldClosed)
        << Warning;

    // Each run is a boot of its own: the hold outlasts the boot that dropped the bytes.
    const std::filesystem::path Kek = Directory / "kek-unsigned.auth";
    WriteFileBytes(Kek, EfitoolsSignedWrite("KEK", EfitoolsSignatureList(Keys.KekTwoA),
                                            Keys.Unknown, MakeTime(2024, 7, 1, 8, 0, 0)));
    const ProgramResult KekWrite = Varctl(
        {"set", "KEK", "--guid", "global", "--attrs", "NV,BS,RT,AT", "--file", Kek.string()});
    if (!Case.HeldClosed) {
      EXPECT_EQ(KekWrite.Exit, 0) << KekWrite.Err;
      continue;
    }
    EXPECT_EQ(KekWrite.Err, HELD_CLOSED + "varctl: set KEK: EFI_SECURITY_VIOLATION\n");
    const std::filesystem::path Db = Directory / "db-unsigned.auth";
    WriteFileBytes(Db, EfitoolsSignedWrite("db", EfitoolsSignatureList(Keys.KekTwoA), Keys.Unknown,
                                           MakeTime(2024, 7, 1, 8, 0, 1)));
    EXPECT_NE(
        Varctl({"set", "db", "--guid", "security", "--attrs", "NV,BS,RT,AT", "--file", Db.string()})
            .Exit,
        0);
    // A self-signed PK, which setup mode would take.
    const std::filesystem::path Pk = Directory / "pk-new.auth";
    WriteFileBytes(Pk, EfitoolsSignedWrite("PK", EfitoolsSignatureList(Keys.OtherPk), Keys.OtherPk,
                                           MakeTime(2024, 7, 1, 8, 0, 2)));
    const std::vector<std::string> SetPk = {"set",     "PK",          "--guid", "global",
                                            "--attrs", "NV,BS,RT,AT", "--file", Pk.string()};
    EXPECT_EQ(Varctl(SetPk).Err, HELD_CLOSED + "varctl: set PK: EFI_SECURITY_VIOLATION\n");
    EXPECT_EQ(Varctl({"delete", "KeysLost", "--guid", "error-flag"}).Err,
              HELD_CLOSED + "varctl: delete KeysLost: EFI_WRITE_PROTECTED\n");
    const nlohmann::json Health = nlohmann::json::parse(Ok({"store", "health", "--json"}));
    EXPECT_EQ(Health["held_closed"], true);
    EXPECT_EQ(Health["damaged"], false) << "the damage went with the boot that dropped it";
    EXPECT_EQ(Health["keys_lost"], nlohmann::json::array({Case.Name}));

    const ProgramResult Enrolled =
        Session("set CustomMode --guid custom-mode --attrs NV,BS --hex 01\nset PK --attrs "
                "NV,BS,RT,AT --file " +
                    Pk.string() + "\n",
                {"--user-present"});
    EXPECT_EQ(Enrolled.Exit, 0) << Enrolled.Err;
    EXPECT_EQ(Varctl({"get", "KeysLost", "--guid", "error-flag"}).Err,
              "varctl: get KeysLost: EFI_NOT_FOUND\n")
        << "no warning once PK is back";
    const ProgramResult After = Shown(Store);
    EXPECT_NE(After.Out.find("SetupMode         0 (user mode)\n"), std::string::npos) << After.Out;
    EXPECT_NE(After.Out.find(" PK\n"), std::string::npos) << After.Out;
  }
}

// What a boot found is what `store health` and the warning line of every
// command of that boot say; the next boot, with the damage gone, says nothing.
TEST_F(DamagedHeaders, TheStoreHealthSaysWhatThisBootFoundAndDid) {
  Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
  Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});
  const Bytes Intact = ReadFileBytes(Store);
  const size_t Record = RecordOffset(Intact, EFI_GLOBAL_VARIABLE, u"Timeout");
  ASSERT_NE(Record, std::string::npos);
  const size_t InStore = Record - 72; // after the volume header

  struct Case {
    const char *What;
    size_t At; // the byte overwritten with 0x5A; npos: none
    std::string Warning;
    nlohmann::json Fields;
  };
  const Case Cases[] = {
      {"no damage", std::string::npos, "", {{"damaged", false}, {"bytes_dropped", 0}}},
      {"Timeout's marker",
       Record,
       "the store was damaged at this boot: 80 bytes dropped in 1 stretch from offset " +
           HostText::Hex(InStore) + " of the NV store, 1 record salvaged after it",
       {{"damaged", true},
        {"damaged_stretches", 1},
        {"bytes_dropped", 80},
        {"first_damage", InStore},
        {"records_salvaged", 1},
        {"headers_rewritten", false},
        {"keys_named", nlohmann::json::array()},
        {"held_closed", false}}},
      {"the volume header's signature",
       40,
       "the store was damaged at this boot: the NV headers written again, every record kept",
       {{"damaged", true}, {"bytes_dropped", 0}, {"headers_rewritten", true}}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Bytes Image = Intact;
    if (Each.At != std::string::npos) {
      Image[Each.At] = 0x5A;
    }
    WriteFileBytes(Store, Image);
    // One boot: the report, then a write and a deletion of it from the
    // normal world, which it refuses, and the report again.
    const ProgramResult Boot = Session("store health --json\n"
                                       "set StoreHealth --guid error-flag --attrs BS,RT --hex 00\n"
                                       "delete StoreHealth --guid error-flag\n"
                                       "store health --json\n",
                                       {"--keep-going"});
    EXPECT_EQ(Boot.Exit, EXIT_STATUS);
    EXPECT_EQ(Boot.Err, (Each.Warning.empty() ? "" : "varctl: warning: " + Each.Warning + "\n") +
                            "varctl: line 2: set StoreHealth: EFI_WRITE_PROTECTED\n"
                            "varctl: line 3: delete StoreHealth: EFI_WRITE_PROTECTED\n");
    const std::vector<std::string> Documents = LinesOf(Boot.Out);
    ASSERT_EQ(Documents.size(), 2u) << Boot.Out;
    EXPECT_EQ(Documents[0], Documents[1]);
    const nlohmann::json Fields = nlohmann::json::parse(Documents[0]);
    for (const auto &[Field, Value] : Each.Fields.items()) {
      EXPECT_EQ(Fields[Field], Value) << Field;
    }
    const ProgramResult Next = Varctl({"store", "health"});
    EXPECT_EQ(Next.Err, "");
    EXPECT_EQ(Next.Out, "damage found at this boot: none\n");
    EXPECT_EQ(Ok({"get", "Later"}), "01\n");
  }
}
