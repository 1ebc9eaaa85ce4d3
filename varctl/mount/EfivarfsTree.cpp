/*
 * Turns file operations into calls on a VariableSource and answers with 0 or an errno. A file name
 * becomes a VariableKey, the key finds or makes a Node, and the node keeps what the source cannot
 * tell. Two maps share the nodes: ByName holds the names now in use, Nodes every inode number
 * handed out, so an old number still resolves after its name is gone. Calls by inode need a number
 * that Lookup, List or Create gave out earlier. Nothing here locks, so callers must come one at a
 * time.
 */
#include "varctl/mount/EfivarfsTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "GuidText.h"
#include "VariableVendorGuids.h"
#include "varctl/VariableText.h"
#include "varctl/mount/EfivarfsErrno.h"

namespace VarctlMount {

namespace {

constexpr size_t GUID_TEXT = 36;
constexpr size_t NAME_MAX_BYTES = 255;
constexpr uint32_t FILE_MODE = S_IFREG | 0644;
constexpr uint32_t ROOT_MODE = S_IFDIR | 0755;
constexpr size_t ATTRIBUTES_SIZE = sizeof(uint32_t);

// The variables efivarfs knows how to check, which it therefore lets be
// removed: a name ending in '*' matches every name it begins.
struct Removable {
  EFI_GUID Guid;
  std::string_view Name;
};

// The vendor GUID of the Linux kernel's crash records.
constexpr EFI_GUID LINUX_CRASH_GUID = {
    0xcfc8fc79, 0xbe2e, 0x4ddc, {0x97, 0xf0, 0x9f, 0x98, 0xbf, 0xe2, 0x98, 0xa0}};

constexpr Removable REMOVABLE[] = {
    {EFI_GLOBAL_VARIABLE, "BootNext"},      {EFI_GLOBAL_VARIABLE, "BootOrder"},
    {EFI_GLOBAL_VARIABLE, "Boot*"},         {EFI_GLOBAL_VARIABLE, "DriverOrder"},
    {EFI_GLOBAL_VARIABLE, "Driver*"},       {EFI_GLOBAL_VARIABLE, "ConIn"},
    {EFI_GLOBAL_VARIABLE, "ConInDev"},      {EFI_GLOBAL_VARIABLE, "ConOut"},
    {EFI_GLOBAL_VARIABLE, "ConOutDev"},     {EFI_GLOBAL_VARIABLE, "ErrOut"},
    {EFI_GLOBAL_VARIABLE, "ErrOutDev"},     {EFI_GLOBAL_VARIABLE, "Lang"},
    {EFI_GLOBAL_VARIABLE, "OsIndications"}, {EFI_GLOBAL_VARIABLE, "PlatformLang"},
    {EFI_GLOBAL_VARIABLE, "Timeout"},       {LINUX_CRASH_GUID, "*"},
};

std::string LowerGuid(const EFI_GUID &Guid) {
  std::string Text = HostText::FormatGuid(Guid);
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](char Letter) { return static_cast<char>(std::tolower(Letter)); });
  return Text;
}

// Insists on the 8-4-4-4-12 layout with hex digits of either case, so that KeyOfFileName does not
// depend on which other spellings the parser takes.
bool GuidShaped(std::string_view Text) {
  if (Text.size() != GUID_TEXT)
    return false;
  for (size_t At = 0; At < Text.size(); At++) {
    const bool Dash = At == 8 || At == 13 || At == 18 || At == 23;
    if (Dash ? Text[At] != '-' : !std::isxdigit(static_cast<unsigned char>(Text[At])))
      return false;
  }
  return true;
}

uint32_t LittleEndian32(std::span<const uint8_t> Bytes) {
  return uint32_t{Bytes[0]} | uint32_t{Bytes[1]} << 8 | uint32_t{Bytes[2]} << 16 |
         uint32_t{Bytes[3]} << 24;
}

} // namespace

std::optional<std::string> FileNameOf(const VariableKey &Key) {
  const std::optional<std::string> Name = Varctl::Utf8OfUtf16(Key.Name);
  // The view is given its length of 2 because the usual constructor would stop at the NUL and
  // search for the slash alone.
  if (!Name || Name->empty() ||
      Name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::nullopt;
  std::string File = *Name + "-" + LowerGuid(Key.Guid);
  if (File.size() > NAME_MAX_BYTES)
    return std::nullopt;
  return File;
}

std::optional<VariableKey> KeyOfFileName(std::string_view FileName) {
  // 38 characters is the least: one of name, the dash and 36 of GUID. "Boot0001-" plus a GUID is
  // 45 long, so the dash is expected at index 8; counting from the end lets the name hold dashes
  // itself. The size test comes first, or the subtraction could wrap.
  if (FileName.size() < GUID_TEXT + 2 || FileName[FileName.size() - GUID_TEXT - 1] != '-')
    return std::nullopt;
  const std::string_view GuidText = FileName.substr(FileName.size() - GUID_TEXT);
  const std::optional<EFI_GUID> Guid = HostText::TryParseGuid(GuidText);
  const std::optional<std::u16string> Name =
      Varctl::Utf16OfUtf8(FileName.substr(0, FileName.size() - GUID_TEXT - 1));
  if (!GuidShaped(GuidText) || !Guid || !Name)
    return std::nullopt;
  return VariableKey{*Name, *Guid};
}

bool RemovableByDefault(const VariableKey &Key) {
  const std::optional<std::string> Name = Varctl::Utf8OfUtf16(Key.Name);
  if (!Name)
    return false;
  for (const Removable &Each : REMOVABLE) {
    if (!HostText::SameGuid(Each.Guid, Key.Guid))
      continue;
    // "Boot*" is cut to "Boot" and matches Boot0001, while "Lang" has no star and must be the
    // whole name, so LangCodes stays immutable. A bare "*" leaves an empty prefix, which matches
    // every name under its GUID.
    const bool Prefix = Each.Name.ends_with('*');
    const std::string_view Wanted = Prefix ? Each.Name.substr(0, Each.Name.size() - 1) : Each.Name;
    if (Prefix ? Name->starts_with(Wanted) : *Name == Wanted)
      return true;
  }
  return false;
}

EfivarfsTree::EfivarfsTree(VariableSource &From, uint32_t Uid, uint32_t Gid)
    : Source(From), Owner(Uid), Group(Gid), Mounted(std::time(nullptr)) {}

// Makes a node only when the name has none, so a file keeps its inode number, flags and mode over
// repeated listings. Whether the variable exists is for the caller to settle.
EfivarfsTree::Node &EfivarfsTree::NodeFor(const VariableKey &Key, const std::string &FileName) {
  if (Node *Known = Find(FileName))
    return *Known;
  auto Made = std::make_unique<Node>();
  Made->Inode = NextInode++;
  Made->Key = Key;
  Made->FileName = FileName;
  Made->Mode = FILE_MODE;
  Made->Flags = RemovableByDefault(Key) ? 0 : IMMUTABLE_FLAG;
  Made->Made = Made->Changed = Mounted;
  // Taken before the move empties Made; the node stays where it is on the heap, so the reference
  // remains good.
  Node &Added = *Made;
  ByName.emplace(FileName, Added.Inode);
  Nodes.emplace(Added.Inode, std::move(Made));
  return Added;
}

EfivarfsTree::Node *EfivarfsTree::Find(uint64_t Inode) {
  const auto Found = Nodes.find(Inode);
  return Found == Nodes.end() ? nullptr : Found->second.get();
}

EfivarfsTree::Node *EfivarfsTree::Find(std::string_view FileName) {
  const auto Found = ByName.find(FileName);
  return Found == ByName.end() ? nullptr : Find(Found->second);
}

void EfivarfsTree::Forget(Node &Gone) {
  // The inode number stays known to the kernel until it forgets it; a name
  // made again gets a new one.
  ByName.erase(Gone.FileName);
  Gone.Reserved = false;
}

FileStat EfivarfsTree::RootStat() const {
  FileStat Root;
  Root.Inode = ROOT_INODE;
  Root.Mode = ROOT_MODE;
  Root.Links = 2;
  Root.Changed = Root.Mounted = Mounted;
  return Root;
}

// Fetches the whole variable just to measure it: 8 bytes of data give a size of 12. Any failure of
// that read is answered as ENOENT.
int EfivarfsTree::StatOf(Node &Of, FileStat *Found) {
  uint64_t Size = 0;
  if (!Of.Reserved) {
    const VariableSource::Read Read = Source.Get(Of.Key);
    if (Read.Status != EFI_SUCCESS)
      return ENOENT;
    Size = ATTRIBUTES_SIZE + Read.Data.size();
  }
  *Found = {Of.Inode, Of.Mode, Size, 1, Of.Changed, Of.Made};
  return 0;
}

int EfivarfsTree::Lookup(std::string_view FileName, FileStat *Found) {
  const std::optional<VariableKey> Key = KeyOfFileName(FileName);
  if (!Key)
    return ENOENT;
  // A reservation has no variable behind it yet, so it is answered from the node before the source
  // is asked.
  Node *Known = Find(FileName);
  if (Known != nullptr && Known->Reserved)
    return StatOf(*Known, Found);
  const VariableSource::Read Read = Source.Get(*Key);
  if (Read.Status != EFI_SUCCESS)
    return ENOENT;
  // Reached only once the variable is known to exist, so lookups of absent names do not fill the
  // maps.
  Node &Of = NodeFor(*Key, std::string(FileName));
  *Found = {Of.Inode, Of.Mode, ATTRIBUTES_SIZE + Read.Data.size(), 1, Of.Changed, Of.Made};
  return 0;
}

int EfivarfsTree::Stat(uint64_t Inode, FileStat *Found) {
  if (Inode == ROOT_INODE) {
    *Found = RootStat();
    return 0;
  }
  Node *Of = Find(Inode);
  return Of == nullptr ? ENOENT : StatOf(*Of, Found);
}

int EfivarfsTree::List(std::vector<DirectoryEntry> *Entries) {
  const VariableSource::Listing Listing = Source.List();
  if (Listing.Status != EFI_SUCCESS)
    return ErrnoOf(Listing.Status);
  Entries->clear();
  for (const VariableKey &Key : Listing.Keys) {
    const std::optional<std::string> File = FileNameOf(Key);
    if (!File)
      continue;
    Node &Of = NodeFor(Key, *File);
    // The source lists it, so it has been written, perhaps by another client; left reserved, it
    // would be shown empty here and once more by the loop below.
    Of.Reserved = false;
    FileStat Stat;
    // A variable that went away since the listing is left out instead of failing the whole call.
    if (StatOf(Of, &Stat) == 0)
      Entries->push_back({*File, Stat});
  }
  // Adds the names created but not yet written, which the source cannot list. Find cannot give
  // null here, because NodeFor fills both maps and nothing is erased from Nodes.
  for (const auto &[Name, Inode] : ByName) {
    Node &Of = *Find(Inode);
    if (Of.Reserved)
      Entries->push_back({Name, {Of.Inode, Of.Mode, 0, 1, Of.Changed, Of.Made}});
  }
  return 0;
}

int EfivarfsTree::Create(std::string_view FileName, uint32_t Mode, FileStat *Made) {
  const std::optional<VariableKey> Key = KeyOfFileName(FileName);
  if (!Key)
    return EINVAL;
  Node *Known = Find(FileName);
  if ((Known != nullptr && Known->Reserved) || Source.Get(*Key).Status == EFI_SUCCESS)
    return EEXIST;
  // A file whose variable went away is made anew, as efivarfs makes a new inode.
  if (Known != nullptr)
    Forget(*Known);
  Node &Of = NodeFor(*Key, std::string(FileName));
  Of.Reserved = true;
  // The caller's file type bits are dropped and a regular file is set instead, so a mode of 0600
  // is stored as 0100600.
  Of.Mode = S_IFREG | (Mode & 07777);
  Of.Changed = Of.Made = std::time(nullptr);
  *Made = {Of.Inode, Of.Mode, 0, 1, Of.Changed, Of.Made};
  return 0;
}

int EfivarfsTree::Open(uint64_t Inode, bool ForWrite) {
  const Node *Of = Find(Inode);
  if (Of == nullptr)
    return ENOENT;
  return ForWrite && (Of->Flags & IMMUTABLE_FLAG) != 0 ? EPERM : 0;
}

int EfivarfsTree::Read(uint64_t Inode, std::vector<uint8_t> *Content) {
  const Node *Of = Find(Inode);
  if (Of == nullptr)
    return ENOENT;
  Content->clear();
  if (Of->Reserved)
    return 0;
  const VariableSource::Read Read = Source.Get(Of->Key);
  // A variable that is not there reads as the empty file efivarfs shows for
  // a name not yet written.
  if (Read.Status == EFI_NOT_FOUND)
    return 0;
  if (Read.Status != EFI_SUCCESS)
    return ErrnoOf(Read.Status);
  Content->resize(ATTRIBUTES_SIZE);
  // Lowest byte first whatever the host's byte order: attributes of 7 become 07 00 00 00, which
  // LittleEndian32 turns back into 7.
  for (size_t Byte = 0; Byte < ATTRIBUTES_SIZE; Byte++)
    (*Content)[Byte] = static_cast<uint8_t>(Read.Attributes >> (8 * Byte));
  Content->insert(Content->end(), Read.Data.begin(), Read.Data.end());
  return 0;
}

int EfivarfsTree::Write(uint64_t Inode, std::span<const uint8_t> Bytes) {
  Node *Of = Find(Inode);
  if (Of == nullptr)
    return ENOENT;
  if (Bytes.size() < ATTRIBUTES_SIZE)
    return EINVAL;
  const uint32_t Attributes = LittleEndian32(Bytes);
  const std::span<const uint8_t> Data = Bytes.subspan(ATTRIBUTES_SIZE);
  // Counted in UTF-16 with the closing NUL: BootOrder takes (9 + 1) * 2 = 20 bytes. When the
  // source gives no limit, the size is not checked here.
  const size_t NameSize = (Of->Key.Name.size() + 1) * sizeof(char16_t);
  if (const std::optional<size_t> Limit = Source.DataLimit(NameSize); Limit && Data.size() > *Limit)
    return EFBIG;
  const EFI_STATUS Status = Source.Set(Of->Key, Attributes, Data);
  if (Status != EFI_SUCCESS)
    return WriteErrnoOf(Status);
  Of->Changed = std::time(nullptr);
  Of->Reserved = false;
  // Success does not tell a stored variable from a deleted one, so the source is asked again. Only
  // EFI_NOT_FOUND drops the name; another error leaves the file in place.
  if (Source.Get(Of->Key).Status == EFI_NOT_FOUND)
    Forget(*Of);
  return 0;
}

int EfivarfsTree::Unlink(std::string_view FileName) {
  FileStat Found;
  // Lookup also makes the node when the name had none, so the Find below cannot give null and the
  // flags are there to test.
  if (const int Missing = Lookup(FileName, &Found); Missing != 0)
    return Missing;
  Node &Of = *Find(Found.Inode);
  if ((Of.Flags & IMMUTABLE_FLAG) != 0)
    return EPERM;
  // A reserved name has nothing to delete at the source. A refusal returns before Forget, so the
  // file stays.
  if (!Of.Reserved) {
    if (const int Refused = UnlinkErrnoOf(Source.Set(Of.Key, 0, {})); Refused != 0)
      return Refused;
  }
  Forget(Of);
  return 0;
}

int EfivarfsTree::GetFlags(uint64_t Inode, uint32_t *Flags) {
  if (Inode == ROOT_INODE) {
    *Flags = 0;
    return 0;
  }
  const Node *Of = Find(Inode);
  if (Of == nullptr)
    return ENOENT;
  *Flags = Of->Flags;
  return 0;
}

int EfivarfsTree::SetFlags(uint64_t Inode, uint32_t Flags) {
  Node *Of = Find(Inode);
  if (Of == nullptr)
    return Inode == ROOT_INODE ? EOPNOTSUPP : ENOENT;
  // The word replaces the flags as a whole: 0x10 makes the file immutable, 0 clears that, and 0x30
  // is refused with nothing changed.
  if ((Flags & ~IMMUTABLE_FLAG) != 0)
    return EOPNOTSUPP;
  Of->Flags = Flags;
  return 0;
}

int EfivarfsTree::Space(FileSystemSpace *Found) {
  const VariableSource::Space Space = Source.Query();
  if (Space.Status != EFI_SUCCESS)
    return ErrnoOf(Space.Status);
  // Rounds down to whole blocks: with blocks of 4096 bytes, 10000 bytes remaining count as 2.
  Found->Blocks = Space.Maximum / Found->BlockSize;
  Found->FreeBlocks = Space.Remaining / Found->BlockSize;
  return 0;
}

} // namespace VarctlMount
