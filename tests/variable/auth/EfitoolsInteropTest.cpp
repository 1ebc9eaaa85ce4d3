// Signature lists written by efitools (cert-to-efi-sig-list for
// certificates, hash-to-efi-sig-list for the SHA-256 of EFI images) read as
// this service reads the key variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ImageWriter.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/support/CryptoMaterial.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/variable/auth/AuthTestCore.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/auth/SignatureLists.h"

using namespace Ostrel;

namespace {

// This text and OWNER below are the same GUID: the tool is given the text and the expected bytes
// are built from the structure, so change both together.
constexpr const char *OWNER_TEXT = "0f2bbb7c-4bd1-4c31-9c5e-19d0b5e8d2a7";
constexpr EFI_GUID OWNER = {
    0x0F2BBB7C, 0x4BD1, 0x4C31, {0x9C, 0x5E, 0x19, 0xD0, 0xB5, 0xE8, 0xD2, 0xA7}};

// 0x27 is NV, BS, RT and time-based authenticated access, the attributes Store uses by default.
constexpr UINT32 APPEND = 0x27 | EFI_VARIABLE_APPEND_WRITE;

class Efitools : public AuthTest {
protected:
  // The command runs inside the scratch directory, so its file names can be relative and its
  // messages end up in tool.log. A failing exit code is recorded as a test failure, but the output
  // is still read.
  Bytes Run(const std::string &Command, const std::string &Output) {
    const std::string Line = "cd '" + Dir.Path().string() + "' && " + Command + " > tool.log 2>&1";
    EXPECT_EQ(std::system(Line.c_str()), 0) << Line;
    return ReadFileBytes(Dir / Output);
  }

  Bytes CertificateList(const std::string &Certificate) {
    const std::string Pem = (SharedCryptoMaterial().Directory / (Certificate + ".pem")).string();
    // The program macro is a string literal and joins its quotes at compile time; the quotes keep
    // a path with spaces in one piece.
    return Run("'" CERT_TO_EFI_SIG_LIST_PROGRAM "' -g " + std::string(OWNER_TEXT) + " '" + Pem +
                   "' " + Certificate + ".esl",
               Certificate + ".esl");
  }

  // The SHA-256 hashes of images written for the occasion.
  Bytes HashList(const std::vector<std::string> &Images, const std::string &Output) {
    std::string Files;
    for (const std::string &Name : Images) {
      // The images differ by the name in the specification alone, and that is enough to give each
      // its own hash.
      ImageTools::ImageSpec Spec;
      Spec.Name = Name;
      const std::vector<uint8_t> Image = ImageTools::WriteImage(Spec);
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the tool reads it.
      std::ofstream(Dir / (Name + ".efi"), std::ios::binary)
          .write(reinterpret_cast<const char *>(Image.data()),
                 static_cast<std::streamsize>(Image.size()));
      Files += Name + ".efi ";
    }
    return Run("'" HASH_TO_EFI_SIG_LIST_PROGRAM "' " + Files + Output, Output);
  }

  EFI_STATUS Validate(const char16_t *Name, const EFI_GUID &Guid, const Bytes &Payload) {
    return ValidateSignatureLists(Name, &Guid, Payload.data(), Payload.size());
  }

  Bytes AppendToDb(const Bytes &Stored, const Bytes &Payload) {
    Core.Store(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Stored);
    // Forgets earlier updates, so that the one returned below belongs to this call.
    Core.Updates.clear();
    // The filter takes a writable buffer, so it works on a copy and the caller's payload can be
    // used again.
    Bytes Data = Payload;
    EXPECT_EQ(UpdateWithAppendFilter(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, Data.data(),
                                     Data.size(), APPEND, nullptr),
              EFI_SUCCESS);
    // The byte 0xEE stands for no update at all, which would otherwise look like an update with
    // empty data.
    return Core.Updates.empty() ? Bytes{0xEE} : Core.Updates.back().Data;
  }

  ScratchDirectory Dir{"efitools"};
};

TEST_F(Efitools, CertificateListsHoldOneX509CertificateUnderItsOwner) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  const Bytes Leaf = CertificateList("leaf");
  // Compared byte for byte, headers and owner included, with a list built by the tests' own code.
  EXPECT_EQ(Leaf, SignatureList(EFI_CERT_X509_GUID, {Signature(OWNER, M.Leaf)}));

  EXPECT_EQ(Validate(u"PK", EFI_GLOBAL_VARIABLE, Leaf), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"KEK", EFI_GLOBAL_VARIABLE, Leaf + CertificateList("root")), EFI_SUCCESS);
  // Both lists are fine by themselves and pass together as KEK; PK takes exactly one signature.
  EXPECT_EQ(Validate(u"PK", EFI_GLOBAL_VARIABLE, Leaf + CertificateList("root")),
            EFI_INVALID_PARAMETER);
  // That the tool writes a list does not mean it is accepted here: the certificate itself is
  // looked at too.
  EXPECT_EQ(Validate(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, CertificateList("ec")),
            EFI_INVALID_PARAMETER);
}

TEST_F(Efitools, HashListsHoldOneSha256PerImage) {
  const Bytes One = HashList({"Alpha"}, "one.esl");
  const Bytes Two = HashList({"Alpha", "Beta"}, "two.esl");
  // A list header of 28 bytes, then 16 for the owner and 32 for the hash. The second image adds
  // another 48 to the same list, 124 bytes in all.
  ASSERT_EQ(One.size(), 28u + 48u);
  EXPECT_EQ(GuidBytes(EFI_CERT_SHA256_GUID), Bytes(One.begin(), One.begin() + 16));
  ASSERT_EQ(Two.size(), 28u + 2 * 48u);

  EXPECT_EQ(Validate(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Two), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, One + Two), EFI_SUCCESS);
  // PK is held to one entry but not to a certificate, so a single hash passes and two in one list
  // do not.
  EXPECT_EQ(Validate(u"PK", EFI_GLOBAL_VARIABLE, One), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"PK", EFI_GLOBAL_VARIABLE, Two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Validate(u"KEK", EFI_GLOBAL_VARIABLE, CertificateList("leaf") + Two), EFI_SUCCESS);
}

TEST_F(Efitools, AnAppendOfWhatIsEnrolledAlreadyWritesNothing) {
  const Bytes Leaf = CertificateList("leaf");
  const Bytes Root = CertificateList("root");
  const Bytes Two = HashList({"Alpha", "Beta"}, "two.esl");
  const Bytes Beta = HashList({"Beta"}, "beta.esl");
  const Bytes Gamma = HashList({"Gamma"}, "gamma.esl");

  // The update still reaches the core, only with no data left in it.
  EXPECT_EQ(AppendToDb(Leaf + Two, Leaf), Bytes{});
  // Beta is the second entry of a stored list, so entries are compared one by one and not as whole
  // lists.
  EXPECT_EQ(AppendToDb(Leaf + Two, Beta), Bytes{});
  // Only Beta is taken out; the new lists keep their order, and what is stored already is not part
  // of the data passed on.
  EXPECT_EQ(AppendToDb(Leaf + Two, Root + Beta + Gamma), Root + Gamma);
}

} // namespace
