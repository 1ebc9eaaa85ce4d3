// The language variables: PlatformLang (RFC 4646 tags from the
// ';'-separated PlatformLangCodes) and Lang (ISO 639-2 codes, three letters
// each, from LangCodes) are kept naming the same language. Each code list is
// a copy of the caller's data, which need not hold a terminator, so every
// list and every requested language is read only within its size.
#include "variable/check/LanguageSync.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/PoolBuffer.h"
#include "variable/OstrelImage.h"
#include "variable/check/VariableName.h"
#include "variable/store/SpaceQuery.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

constexpr CHAR16 PLATFORM_LANG_CODES_NAME[] = u"PlatformLangCodes";
constexpr CHAR16 LANG_CODES_NAME[] = u"LangCodes";
constexpr CHAR16 PLATFORM_LANG_NAME[] = u"PlatformLang";
constexpr CHAR16 LANG_NAME[] = u"Lang";

constexpr UINT32 LANGUAGE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN ISO_639_2_LENGTH = 3;
constexpr UINTN LANG_SIZE = ISO_639_2_LENGTH + 1;
static_assert(sizeof(VARIABLE_SERVICE_STATE::Lang) == LANG_SIZE);

// ASCII text read within its bytes: up to its first NUL, or all of them.
struct ASCII_TEXT {
  const CHAR8 *Text;
  UINTN Length;
};

ASCII_TEXT TextOf(const VOID *Bytes, UINTN Size) {
  const auto *Text = static_cast<const CHAR8 *>(Bytes);
  UINTN Length = 0;
  while (Length < Size && Text[Length] != 0) {
    Length++;
  }
  return {Text, Length};
}

// One language of a list: where it starts, its length and its place in the list.
struct LANGUAGE_ENTRY {
  UINTN Offset;
  UINTN Length;
  UINTN Index;
};

// The entries of a ';'-separated list in order; runs of ';' separate no
// empty entry.
class RfcEntries {
public:
  explicit RfcEntries(ASCII_TEXT List) : Codes(List) {}
  bool Next(LANGUAGE_ENTRY *Entry) {
    while (Position < Codes.Length && Codes.Text[Position] == ';') {
      Position++;
    }
    if (Position == Codes.Length) {
      return false;
    }
    const UINTN Start = Position;
    while (Position < Codes.Length && Codes.Text[Position] != ';') {
      Position++;
    }
    *Entry = {Start, Position - Start, Count++};
    return true;
  }

private:
  ASCII_TEXT Codes;
  UINTN Position = 0;
  UINTN Count = 0;
};

bool StartsWith(const CHAR8 *Text, const ASCII_TEXT &Prefix, UINTN Length) {
  return CompareMem(Text, Prefix.Text, Length) == 0;
}

// The first three-letter code of Codes that starts with the requested
// language's first three (or fewer) letters. Only whole codes count.
bool BestIsoMatch(ASCII_TEXT Codes, ASCII_TEXT Requested, LANGUAGE_ENTRY *Match) {
  const UINTN Length = Requested.Length < ISO_639_2_LENGTH ? Requested.Length : ISO_639_2_LENGTH;
  for (UINTN Offset = 0; Codes.Length - Offset >= ISO_639_2_LENGTH; Offset += ISO_639_2_LENGTH) {
    if (StartsWith(Codes.Text + Offset, Requested, Length)) {
      *Match = {Offset, ISO_639_2_LENGTH, Offset / ISO_639_2_LENGTH};
      return true;
    }
  }
  return false;
}

// The first entry of Codes that starts with the requested tag (up to its
// first ';'); without one the tag loses its last subtag ("fr-CA" becomes
// "fr") until nothing is left.
bool BestRfcMatch(ASCII_TEXT Codes, ASCII_TEXT Requested, LANGUAGE_ENTRY *Match) {
  UINTN Length = 0;
  while (Length < Requested.Length && Requested.Text[Length] != ';') {
    Length++;
  }
  while (Length != 0) {
    RfcEntries Entries(Codes);
    LANGUAGE_ENTRY Entry;
    while (Entries.Next(&Entry)) {
      if (Entry.Length >= Length && StartsWith(Codes.Text + Entry.Offset, Requested, Length)) {
        *Match = Entry;
        return true;
      }
    }
    do {
      Length--;
    } while (Length != 0 && Requested.Text[Length] != '-');
  }
  return false;
}

ASCII_TEXT PlatformLangCodes(const VARIABLE_SERVICE_STATE &State) {
  return TextOf(State.PlatformLangCodes, State.PlatformLangCodesSize);
}
ASCII_TEXT LangCodes(const VARIABLE_SERVICE_STATE &State) {
  return TextOf(State.LangCodes, State.LangCodesSize);
}

// The stored global language variable, when there is one.
bool FindLanguage(const CHAR16 *Name, VARIABLE_POSITION *Position, VARIABLE_RECORD *Stored) {
  return !EFI_ERROR(FindVariable(Name, &EFI_GLOBAL_VARIABLE, Position, RUNTIME_CHECK::IGNORED)) &&
         CurrentRecord(*Position, Stored);
}

// Writes the global language variable Name, when both fit the NV space.
[[nodiscard]] EFI_STATUS WriteLanguage(const CHAR16 *Name, const CHAR8 *Value, UINTN Size,
                                       VARIABLE_SPACE_REQUEST *First,
                                       VARIABLE_SPACE_REQUEST *Second, BOOLEAN *Updated) {
  VARIABLE_SPACE_REQUEST *const Requests[] = {First, Second, nullptr};
  if (!CheckRemainingSpace(LANGUAGE_ATTRIBUTES, Requests)) {
    return EFI_OUT_OF_RESOURCES;
  }
  VARIABLE_POSITION Position = {};
  (void)FindVariable(Name, &EFI_GLOBAL_VARIABLE, &Position, RUNTIME_CHECK::IGNORED);
  *Updated = TRUE;
  return UpdateVariable({.VariableName = Name,
                         .VendorGuid = &EFI_GLOBAL_VARIABLE,
                         .Data = Value,
                         .DataSize = Size,
                         .Attributes = LANGUAGE_ATTRIBUTES},
                        &Position);
}

// PlatformLang is being set to Requested: Lang follows.
[[nodiscard]] EFI_STATUS LangFromPlatformLang(ASCII_TEXT Requested, BOOLEAN *Updated) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  LANGUAGE_ENTRY Match;
  if (!BestRfcMatch(PlatformLangCodes(*State), Requested, &Match)) {
    return EFI_SUCCESS;
  }
  const ASCII_TEXT Codes = LangCodes(*State);
  const UINTN Offset = Match.Index * ISO_639_2_LENGTH;
  if (Offset > Codes.Length || Codes.Length - Offset < ISO_639_2_LENGTH) {
    return EFI_SUCCESS; // LangCodes has no language of that index
  }
  CopyMem(State->Lang, Codes.Text + Offset, ISO_639_2_LENGTH);
  State->Lang[ISO_639_2_LENGTH] = 0;
  VARIABLE_SPACE_REQUEST Lang = {&EFI_GLOBAL_VARIABLE, LANG_NAME, LANG_SIZE};
  VARIABLE_SPACE_REQUEST PlatformLang = {&EFI_GLOBAL_VARIABLE, PLATFORM_LANG_NAME,
                                         Match.Length + 1};
  return WriteLanguage(LANG_NAME, State->Lang, LANG_SIZE, &Lang, &PlatformLang, Updated);
}

// Lang is being set to Requested: PlatformLang follows.
[[nodiscard]] EFI_STATUS PlatformLangFromLang(ASCII_TEXT Requested, BOOLEAN *Updated) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  LANGUAGE_ENTRY Match;
  if (!BestIsoMatch(LangCodes(*State), Requested, &Match)) {
    return EFI_SUCCESS;
  }
  const ASCII_TEXT Codes = PlatformLangCodes(*State);
  RfcEntries Entries(Codes);
  LANGUAGE_ENTRY Entry = {};
  bool Found = false;
  while (!Found && Entries.Next(&Entry)) {
    Found = Entry.Index == Match.Index;
  }
  if (!Found) {
    return EFI_SUCCESS; // PlatformLangCodes has no language of that index
  }
  // The buffer is one byte longer than the list, so the terminator fits.
  CopyMem(State->PlatformLang, Codes.Text + Entry.Offset, Entry.Length);
  State->PlatformLang[Entry.Length] = 0;
  VARIABLE_SPACE_REQUEST PlatformLang = {&EFI_GLOBAL_VARIABLE, PLATFORM_LANG_NAME,
                                         Entry.Length + 1};
  VARIABLE_SPACE_REQUEST Lang = {&EFI_GLOBAL_VARIABLE, LANG_NAME, LANG_SIZE};
  return WriteLanguage(PLATFORM_LANG_NAME, State->PlatformLang, Entry.Length + 1, &PlatformLang,
                       &Lang, Updated);
}

// Replaces a saved code list (and, with Buffer, the PlatformLang buffer, one
// byte longer than the list) with a copy of Data.
[[nodiscard]] EFI_STATUS SaveCodes(const VOID *Data, UINTN DataSize, CHAR8 **Codes,
                                   UINT32 *CodesSize, CHAR8 **Buffer, UINT32 *BufferSize) {
  PoolBuffer Copy;
  PoolBuffer Language;
  UINTN LanguageSize = 0;
  if (!CheckedAdd<UINTN>(DataSize, 1, &LanguageSize) ||
      EFI_ERROR(PoolBuffer::Allocate(gMmst, DataSize, &Copy)) ||
      (Buffer != nullptr && EFI_ERROR(PoolBuffer::Allocate(gMmst, LanguageSize, &Language)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Copy.Get(), Data, DataSize);
  PoolBuffer(gMmst, *Codes).Reset();
  *Codes = Copy.Get<CHAR8>();
  *CodesSize = static_cast<UINT32>(DataSize);
  (void)Copy.Release();
  if (Buffer != nullptr) {
    PoolBuffer(gMmst, *Buffer).Reset();
    *Buffer = Language.Get<CHAR8>();
    *BufferSize = static_cast<UINT32>(LanguageSize);
    (void)Language.Release();
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SyncLanguageVariables(const CHAR16 *VariableName, const VOID *Data, UINTN DataSize,
                                 BOOLEAN *Updated) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  *Updated = FALSE;
  bool SetCodes = false;
  if (SameVariableName(VariableName, PLATFORM_LANG_CODES_NAME)) {
    if (gAtRuntime) {
      return EFI_WRITE_PROTECTED;
    }
    RETURN_IF_ERROR(SaveCodes(Data, DataSize, &State->PlatformLangCodes,
                              &State->PlatformLangCodesSize, &State->PlatformLang,
                              &State->PlatformLangSize));
    SetCodes = true;
  } else if (SameVariableName(VariableName, LANG_CODES_NAME)) {
    if (gAtRuntime) {
      return EFI_WRITE_PROTECTED;
    }
    RETURN_IF_ERROR(
        SaveCodes(Data, DataSize, &State->LangCodes, &State->LangCodesSize, nullptr, nullptr));
    SetCodes = true;
  }
  if (State->PlatformLangCodes == nullptr || State->LangCodes == nullptr) {
    return EFI_SUCCESS;
  }

  if (SetCodes) {
    // The stored language is checked against the new lists; what that
    // writes does not decide the code list's own write.
    VARIABLE_POSITION Position;
    VARIABLE_RECORD Stored;
    if (FindLanguage(PLATFORM_LANG_NAME, &Position, &Stored)) {
      (void)LangFromPlatformLang(TextOf(Stored.Data, Stored.DataSize), Updated);
    } else if (FindLanguage(LANG_NAME, &Position, &Stored)) {
      (void)PlatformLangFromLang(TextOf(Stored.Data, Stored.DataSize), Updated);
    }
    return EFI_SUCCESS;
  }
  if (SameVariableName(VariableName, PLATFORM_LANG_NAME)) {
    return LangFromPlatformLang(TextOf(Data, DataSize), Updated);
  }
  if (SameVariableName(VariableName, LANG_NAME)) {
    return PlatformLangFromLang(TextOf(Data, DataSize), Updated);
  }
  return EFI_SUCCESS;
}

} // namespace Ostrel
