// The files of the mount, as Linux's efivarfs lays them out over a
// variable source: one regular file per variable, named "Name-guid" (the
// vendor GUID in lower case), whose content is the 4-byte attributes word
// followed by the data. Every operation answers with 0 or an errno, as
// efivarfs does; the FUSE glue only carries them.
//
// What efivarfs keeps in its dentries is kept here per node: the inode
// number, the immutable flag, the mode given at creation, the time of the
// last write, and whether the name is only reserved (created, not yet
// written: a zero-length file). Everything else is asked of the source at
// each call, so a variable changed by another client is seen at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varctl/mount/VariableSource.h"

namespace VarctlMount {

inline constexpr uint64_t ROOT_INODE = 1;
// FS_IMMUTABLE_FL, the one flag efivarfs files carry.
inline constexpr uint32_t IMMUTABLE_FLAG = 0x10;

// "Name-guid" for Key; empty when the name cannot be a file name (a '/', a
// NUL, a lone surrogate, or more than 255 bytes).
std::optional<std::string> FileNameOf(const VariableKey &Key);
// The variable a file name stands for; empty when it is not "Name-GUID"
// with a name of at least one character (the GUID in either case).
std::optional<VariableKey> KeyOfFileName(std::string_view FileName);

// Whether efivarfs lets the variable be removed without clearing the
// immutable flag first: the boot manager's variables and a few others it
// knows the content of. Every other file starts immutable.
bool RemovableByDefault(const VariableKey &Key);

struct FileStat {
  uint64_t Inode = 0;
  uint32_t Mode = 0; // type and permission bits
  uint64_t Size = 0;
  uint32_t Links = 1;
  time_t Changed = 0; // mtime and ctime
  time_t Mounted = 0; // atime, as efivarfs: when the node was made
};

struct DirectoryEntry {
  std::string Name;
  FileStat Stat;
};

struct FileSystemSpace {
  uint64_t BlockSize = 4096;
  uint64_t Blocks = 0;
  uint64_t FreeBlocks = 0;
};

class EfivarfsTree {
public:
  EfivarfsTree(VariableSource &From, uint32_t Uid, uint32_t Gid);

  uint32_t Uid() const { return Owner; }
  uint32_t Gid() const { return Group; }

  // ENOENT for a name with no variable and no reservation.
  int Lookup(std::string_view FileName, FileStat *Found);
  int Stat(uint64_t Inode, FileStat *Found);
  int List(std::vector<DirectoryEntry> *Entries);
  // Reserves FileName: EEXIST when it names a variable or a reservation,
  // EINVAL when it is no "Name-GUID".
  int Create(std::string_view FileName, uint32_t Mode, FileStat *Made);
  // EPERM for a write to an immutable file, as the kernel gives it.
  int Open(uint64_t Inode, bool ForWrite);
  // The whole content: the attributes word, then the data; empty for a
  // reserved name.
  int Read(uint64_t Inode, std::vector<uint8_t> *Content);
  // One SetVariable of the attributes word at Bytes' start and the data
  // after it. EINVAL under 4 bytes, EFBIG for more data than one request
  // carries; a write after which the variable is gone (an authenticated
  // delete) removes the file.
  int Write(uint64_t Inode, std::span<const uint8_t> Bytes);
  // Deletes the variable (SetVariable with no attributes and no data). EPERM
  // while immutable; EINVAL when the service refuses.
  int Unlink(std::string_view FileName);
  int GetFlags(uint64_t Inode, uint32_t *Flags);
  // EOPNOTSUPP for any flag but the immutable one.
  int SetFlags(uint64_t Inode, uint32_t Flags);
  int Space(FileSystemSpace *Found);

private:
  struct Node {
    uint64_t Inode = 0;
    VariableKey Key;
    std::string FileName;
    uint32_t Mode = 0;
    uint32_t Flags = 0;
    bool Reserved = false; // created, not written yet
    time_t Made = 0;
    time_t Changed = 0;
  };

  Node &NodeFor(const VariableKey &Key, const std::string &FileName);
  Node *Find(uint64_t Inode);
  Node *Find(std::string_view FileName);
  void Forget(Node &Gone);
  // The node's stat; ENOENT when it is neither a variable nor reserved.
  int StatOf(Node &Of, FileStat *Found);
  FileStat RootStat() const;

  VariableSource &Source;
  uint32_t Owner;
  uint32_t Group;
  time_t Mounted;
  uint64_t NextInode = ROOT_INODE + 1;
  std::map<uint64_t, std::unique_ptr<Node>> Nodes;
  std::map<std::string, uint64_t, std::less<>> ByName;
};

} // namespace VarctlMount
