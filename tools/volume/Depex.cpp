#include "Depex.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "HexText.h"
#include "HostError.h"
#include "PiFirmwareVolume.h"

namespace VolumeTools {

namespace {

std::string Upper(std::string_view Word) {
  std::string Result(Word);
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::transform(Result.begin(), Result.end(), Result.begin(), [](unsigned char Character) {
    return static_cast<char>(std::toupper(Character));
  });
  return Result;
}

// Runs of white space count as one separator, so blank text gives an empty list.
std::vector<std::string> Words(std::string_view Text) {
  std::vector<std::string> Result;
  std::istringstream Stream{std::string(Text)};
  for (std::string Word; Stream >> Word;)
    Result.push_back(Word);
  return Result;
}

EFI_GUID GuidOperand(const std::string &Word, const HostText::GuidNames &Names) {
  if (auto Named = Names.find(Word); Named != Names.end())
    return Named->second;
  if (auto Guid = HostText::TryParseGuid(Word))
    return *Guid;
  throw Host::Error("dependency expression: '" + Word +
                    "' is neither a GUID nor a known GUID name");
}

// Copies the struct as it lies in memory, so the multi-byte GUID fields come out in the host's
// byte order; the stored form is little-endian.
void AppendGuidBytes(std::vector<uint8_t> &Out, const EFI_GUID &Guid) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(Guid));
}

// Tracks the evaluator's stack depth; both directions share the rules.
class DepthCheck {
public:
  explicit DepthCheck(std::string Where) : Where_(std::move(Where)) {}

  void Operator(const std::string &Name, int Operands) {
    if (Depth_ < Operands)
      throw Host::Error(Where_ + ": " + Name + " needs " + std::to_string(Operands) + " value" +
                        (Operands == 1 ? "" : "s") + " before it (postfix order), found " +
                        std::to_string(Depth_));
    Depth_ -= Operands - 1;
  }
  void Push() { ++Depth_; }
  void Finish() const {
    if (Depth_ != 1)
      throw Host::Error(Where_ + ": the expression leaves " + std::to_string(Depth_) +
                        " values; it must leave exactly one (combine them with AND or OR)");
  }

private:
  std::string Where_;
  int Depth_ = 0;
};

} // namespace

std::vector<uint8_t> EncodeDepex(std::string_view Description, const HostText::GuidNames &Names) {
  std::vector<std::string> Input = Words(Description);
  if (Input.empty())
    throw Host::Error(
        "dependency expression is empty (use TRUE for a driver without dependencies)");

  std::vector<uint8_t> Out;
  DepthCheck Depth("dependency expression '" + std::string(Description) + "'");
  for (size_t Index = 0; Index < Input.size(); ++Index) {
    std::string Keyword = Upper(Input[Index]);
    auto NeedOperand = [&]() -> const std::string & {
      if (Index + 1 >= Input.size())
        throw Host::Error("dependency expression: " + Keyword + " must be followed by a GUID");
      return Input[++Index];
    };
    if (Keyword == "BEFORE" || Keyword == "AFTER") {
      if (Index != 0 || !(Input.size() == 2 || (Input.size() == 3 && Upper(Input[2]) == "END")))
        throw Host::Error("dependency expression: " + Keyword +
                          " <file-guid> must be the whole expression");
      Out.push_back(Keyword == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
      AppendGuidBytes(Out, GuidOperand(NeedOperand(), Names));
      Depth.Push();
    } else if (Keyword == "PUSH") {
      Out.push_back(EFI_DEP_PUSH);
      AppendGuidBytes(Out, GuidOperand(NeedOperand(), Names));
      Depth.Push();
    } else if (Keyword == "TRUE" || Keyword == "FALSE") {
      Out.push_back(Keyword == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      Depth.Push();
    } else if (Keyword == "AND" || Keyword == "OR") {
      Depth.Operator(Keyword, 2);
      Out.push_back(Keyword == "AND" ? EFI_DEP_AND : EFI_DEP_OR);
    } else if (Keyword == "NOT") {
      Depth.Operator(Keyword, 1);
      Out.push_back(EFI_DEP_NOT);
    } else if (Keyword == "END") {
      if (Index + 1 != Input.size())
        throw Host::Error("dependency expression: END must be the last word");
    } else if (Keyword == "SOR") {
      throw Host::Error("dependency expression: SOR is not supported (the dispatcher never starts "
                        "such a driver)");
    } else {
      throw Host::Error("dependency expression: unknown word '" + Input[Index] +
                        "' (expected TRUE, FALSE, PUSH, AND, OR, NOT, BEFORE, AFTER or END)");
    }
  }
  Depth.Finish();
  Out.push_back(EFI_DEP_END);
  return Out;
}

std::string DecodeDepex(std::span<const uint8_t> Expression, const HostText::GuidNames &Names) {
  std::vector<std::string> Out;
  DepthCheck Depth("dependency section");
  auto At = [](size_t Offset) { return " at offset " + std::to_string(Offset); };
  for (size_t Offset = 0; Offset < Expression.size();) {
    uint8_t Opcode = Expression[Offset];
    switch (Opcode) {
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_PUSH: {
      const char *Name = Opcode == EFI_DEP_BEFORE  ? "BEFORE"
                         : Opcode == EFI_DEP_AFTER ? "AFTER"
                                                   : "PUSH";
      if (Expression.size() - Offset - 1 < sizeof(EFI_GUID))
        throw Host::Error("dependency section: " + std::string(Name) + At(Offset) +
                          " has a truncated GUID");
      if (Opcode != EFI_DEP_PUSH && Offset != 0)
        throw Host::Error("dependency section: " + std::string(Name) + At(Offset) +
                          " is not the first opcode");
      Out.push_back(
          std::string(Name) + " " +
          HostText::NameOrGuid(HostText::GuidFromBytes(Expression.subspan(Offset + 1)), Names));
      Depth.Push();
      Offset += 1 + sizeof(EFI_GUID);
      break;
    }
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      Out.push_back(Opcode == EFI_DEP_AND ? "AND" : "OR");
      Depth.Operator(Out.back(), 2);
      ++Offset;
      break;
    case EFI_DEP_NOT:
      Out.push_back("NOT");
      Depth.Operator(Out.back(), 1);
      ++Offset;
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      Out.push_back(Opcode == EFI_DEP_TRUE ? "TRUE" : "FALSE");
      Depth.Push();
      ++Offset;
      break;
    case EFI_DEP_END: {
      if (Offset + 1 != Expression.size())
        throw Host::Error("dependency section: " + std::to_string(Expression.size() - Offset - 1) +
                          " bytes after END" + At(Offset));
      if ((Out.size() > 1) &&
          (Out.front().starts_with("BEFORE") || Out.front().starts_with("AFTER")))
        throw Host::Error("dependency section: " + Out.front().substr(0, Out.front().find(' ')) +
                          " must be the whole expression");
      Depth.Finish();
      std::string Description;
      for (const std::string &Word : Out)
        Description += (Description.empty() ? "" : " ") + Word;
      return Description;
    }
    case EFI_DEP_SOR:
      throw Host::Error("dependency section: SOR" + At(Offset) + " is not supported");
    default: {
      throw Host::Error("dependency section: unknown opcode " + HostText::Hex(Opcode, 2) +
                        At(Offset));
    }
    }
  }
  throw Host::Error("dependency section: no END opcode");
}

} // namespace VolumeTools
