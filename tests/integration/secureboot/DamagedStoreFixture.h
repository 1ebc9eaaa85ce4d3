// A user-mode store made through varctl for the tests that damage its bytes:
// signed writes of the keys, what a boot of a damaged copy shows, and a
// comparison of that with what the intact store showed.
#pragma once

#include <algorithm>
#include <string>

#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/SecureBootKeys.h"

class DamagedStore : public VarctlTest {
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

  // PK, KEK and db enrolled, each signed by the key above it: user mode.
  void EnrolKeys() {
    ASSERT_NO_FATAL_FAILURE(Enrol("PK", "global", EfitoolsSignatureList(Keys.Pk), Keys.Pk, 0));
    ASSERT_NO_FATAL_FAILURE(Enrol("KEK", "global", EfitoolsSignatureList(Keys.Kek), Keys.Pk, 1));
    ASSERT_NO_FATAL_FAILURE(
        Enrol("db", "security", EfitoolsSignatureList(Keys.Private), Keys.Kek, 2));
  }

  // What a boot of the store at On shows: every variable, then the mode and keys.
  ProgramResult Shown(const std::filesystem::path &On) const {
    return Session("list\nsecure-boot\n", {"--keep-going"}, On);
  }
};

// TRUE when every line of Expected but those naming Name is one of Out's.
inline bool HoldsAllBut(const std::string &Out, const std::string &Expected,
                        const std::string &Name) {
  size_t From = 0;
  while (From < Expected.size()) {
    const size_t End = std::min(Expected.find('\n', From), Expected.size() - 1) + 1;
    const std::string Line = Expected.substr(From, End - From);
    if (Line.find(Name) == std::string::npos && Out.find(Line) == std::string::npos) {
      return false;
    }
    From = End;
  }
  return true;
}

// The lines of Text but those that name Word.
inline std::string WithoutLines(const std::string &Text, const std::string &Word) {
  std::string Kept;
  for (const std::string &Line : LinesOf(Text)) {
    if (Line.find(Word) == std::string::npos) {
      Kept += Line + "\n";
    }
  }
  return Kept;
}

// Text without what `secure-boot` says of the key variable Name: its line
// and the indented lines of its entries.
inline std::string WithoutKeyLines(const std::string &Text, const std::string &Name) {
  std::string Kept;
  bool Inside = false;
  for (const std::string &Line : LinesOf(Text)) {
    if (Line.rfind(Name + " ", 0) == 0) {
      Inside = true;
    } else if (!Inside || Line.rfind("  ", 0) != 0) {
      Inside = false;
      Kept += Line + "\n";
    }
  }
  return Kept;
}
