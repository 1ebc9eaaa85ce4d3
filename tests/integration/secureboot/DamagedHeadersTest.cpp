// A store in user mode whose NV region takes one flipped bit in its first 100
// bytes (the volume header, its checksum and block map, the variable store
// header with its Format and State), each of the 800 in turn: the next boot
// finds every variable it held and the platform still in user mode.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/PowerCuts.h"
#include "tests/support/SecureBootKeys.h"

namespace {

constexpr size_t HEADER_BYTES = 100;

class DamagedHeaders : public VarctlTest {
protected:
  const SecureBootKeys &Keys = SharedSecureBootKeys();

  // The write of Payload to Variable signed by Signer, set through varctl.
  void Enrol(const std::string &Variable, const std::string &Guid, const Bytes &Payload,
             const SigningKey &Signer, uint8_t Second) {
    const std::filesystem::path Write = Directory / (Variable + ".auth");
    WriteFileBytes(
        Write, EfitoolsSignedWrite(Variable, Payload, Signer, MakeTime(2024, 6, 1, 8, 0, Second)));
    const ProgramResult Set = Varctl(
        {"set", Variable, "--guid", Guid, "--attrs", "NV,BS,RT,AT", "--file", Write.string()});
    ASSERT_EQ(Set.Exit, 0) << Variable << ": " << Set.Err;
  }

  // What a boot of the store at On shows: every variable, then the mode and keys.
  ProgramResult Shown(const std::filesystem::path &On) const {
    return Session("list\nsecure-boot\n", {"--keep-going"}, On);
  }
};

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
    if (Boot.Exit == 0 && Boot.Out == Reference.Out) {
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

} // namespace
