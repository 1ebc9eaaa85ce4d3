#include <gtest/gtest.h>

#include "Depex.h"
#include "HostError.h"
#include "PiFirmwareVolume.h"

using namespace VolumeTools;
using namespace HostText;

namespace {

// FVB is in the table that Names returns and FTW is not, so decoded text shows the first by name
// and the second as a plain GUID.
const char *FVB = "D326D041-BD31-4C01-B5A8-628BE87F0653";
const char *FTW = "3868FC3B-7E45-43A7-906C-4BA47DE1754D";

// Copies the GUID as it lies in memory. On a little-endian host its leading fields are
// byte-swapped against the text: D326D041 becomes 41 D0 26 D3.
std::vector<uint8_t> GuidBytes(const char *Text) {
  EFI_GUID Guid = ParseGuid(Text);
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
  return {Bytes, Bytes + 16};
}

std::vector<uint8_t> Op(uint8_t Opcode, const char *Guid = nullptr) {
  std::vector<uint8_t> Bytes{Opcode};
  // With an operand the instruction is 17 bytes long, one for the opcode and 16 for the GUID;
  // without one it is a single byte.
  if (Guid) {
    std::vector<uint8_t> Operand = GuidBytes(Guid);
    Bytes.insert(Bytes.end(), Operand.begin(), Operand.end());
  }
  return Bytes;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> All;
  for (const auto &Part : Parts)
    All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

GuidNames Names() {
  return {{"MM_FVB_PROTOCOL_GUID", ParseGuid(FVB)}};
}

std::string Message(auto &&Call) {
  try {
    Call();
  } catch (const Host::Error &Error) {
    return Error.what();
  }
  return "(no error)";
}

} // namespace

TEST(Depex, EncodesDescriptionsAndDecodesThemBack) {
  struct Case {
    std::string Description;
    std::vector<uint8_t> Bytes;
    std::string Decoded; // the normal form the decoder gives back
  };
  const std::string Fvb = FVB, Ftw = FTW;
  // The inputs vary in case, braces, trailing white space and a written or omitted END. The bytes
  // end in exactly one END either way, and the decoded text leaves it out.
  const std::vector<Case> Cases = {
      {"TRUE", {EFI_DEP_TRUE, EFI_DEP_END}, "TRUE"},
      {"false end", {EFI_DEP_FALSE, EFI_DEP_END}, "FALSE"},
      {"PUSH MM_FVB_PROTOCOL_GUID", Cat({Op(EFI_DEP_PUSH, FVB), Op(EFI_DEP_END)}),
       "PUSH MM_FVB_PROTOCOL_GUID"},
      {"PUSH {" + Fvb + "}", Cat({Op(EFI_DEP_PUSH, FVB), Op(EFI_DEP_END)}),
       "PUSH MM_FVB_PROTOCOL_GUID"},
      {"PUSH " + Ftw + " PUSH MM_FVB_PROTOCOL_GUID AND",
       Cat({Op(EFI_DEP_PUSH, FTW), Op(EFI_DEP_PUSH, FVB), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
       "PUSH " + Ftw + " PUSH MM_FVB_PROTOCOL_GUID AND"},
      {"PUSH " + Ftw + " NOT TRUE OR\n",
       Cat({Op(EFI_DEP_PUSH, FTW), Op(EFI_DEP_NOT), Op(EFI_DEP_TRUE), Op(EFI_DEP_OR),
            Op(EFI_DEP_END)}),
       "PUSH " + Ftw + " NOT TRUE OR"},
      {"BEFORE " + Ftw, Cat({Op(EFI_DEP_BEFORE, FTW), Op(EFI_DEP_END)}), "BEFORE " + Ftw},
      {"after " + Ftw + " END", Cat({Op(EFI_DEP_AFTER, FTW), Op(EFI_DEP_END)}), "AFTER " + Ftw},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Description);
    std::vector<uint8_t> Bytes = EncodeDepex(Each.Description, Names());
    EXPECT_EQ(Bytes, Each.Bytes);
    EXPECT_EQ(DecodeDepex(Bytes, Names()), Each.Decoded);
  }
}

TEST(Depex, RefusesMalformedDescriptions) {
  const std::string Ftw = FTW;
  // The operators work on a stack of values: TRUE OR has one value where OR needs two, and TRUE
  // TRUE leaves two where one must remain. BEFORE and AFTER take no part in this and have to stand
  // alone.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"", "empty"},
      {"AND", "AND needs 2 values"},
      {"TRUE OR", "OR needs 2 values"},
      {"NOT", "NOT needs 1 value"},
      {"TRUE TRUE", "leaves 2 values"},
      {"PUSH", "PUSH must be followed by a GUID"},
      {"PUSH MM_FTW_PROTOCOL_GUID",
       "'MM_FTW_PROTOCOL_GUID' is neither a GUID nor a known GUID name"},
      {"PUSH 3868FC3B-7E45-43A7-906C-4BA47DE1754", "is neither a GUID"},
      {"TRUE END TRUE", "END must be the last word"},
      {"BEFORE " + Ftw + " TRUE AND", "BEFORE <file-guid> must be the whole expression"},
      {"TRUE AFTER " + Ftw, "AFTER <file-guid> must be the whole expression"},
      {"SOR TRUE", "SOR is not supported"},
      {"TRUE XOR", "unknown word 'XOR'"},
  };
  for (const auto &[Description, Expected] : Cases) {
    SCOPED_TRACE(Description);
    // The streamed text is evaluated just on failure, so the description is then encoded a second
    // time to show the actual message.
    EXPECT_NE(Message([&] { EncodeDepex(Description, Names()); }).find(Expected), std::string::npos)
        << Message([&] { EncodeDepex(Description, Names()); });
  }
}

TEST(Depex, RefusesMalformedExpressionBytes) {
  // Offsets in the messages count bytes from the start of the expression: AFTER behind a one-byte
  // TRUE is at offset 1. The truncated PUSH has 3 of its 16 GUID bytes.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> Cases = {
      {{EFI_DEP_TRUE}, "no END"},
      {{}, "no END"},
      {{EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_END}, "1 bytes after END"},
      {{EFI_DEP_PUSH, 1, 2, 3}, "PUSH at offset 0 has a truncated GUID"},
      {{EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, "AND needs 2 values"},
      {{EFI_DEP_END}, "leaves 0 values"},
      {Cat({Op(EFI_DEP_TRUE), Op(EFI_DEP_AFTER, FVB), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
       "AFTER at offset 1"},
      {Cat({Op(EFI_DEP_BEFORE, FVB), Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
       "must be the whole"},
      {{EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, "SOR at offset 0"},
      {{EFI_DEP_TRUE, 0xFF, EFI_DEP_END}, "unknown opcode 0xFF at offset 1"},
  };
  for (const auto &[Bytes, Expected] : Cases) {
    SCOPED_TRACE(Expected);
    std::string Got = Message([&] { DecodeDepex(Bytes); });
    EXPECT_NE(Got.find(Expected), std::string::npos) << Got;
  }
}
