#include "varctl/mount/EfivarfsFuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace VarctlMount {

namespace {

// The flag requests of FS_IOC_GETFLAGS and FS_IOC_SETFLAGS ('f' 1 and 2),
// whatever size the caller's ABI (or the kernel's own fileattr request)
// gives their argument.
constexpr unsigned FLAGS_TYPE = 'f';
constexpr unsigned GET_FLAGS = 1;
constexpr unsigned SET_FLAGS = 2;
// FS_IOC_FSGETXATTR and FS_IOC_FSSETXATTR ('X' 31 and 32): the kernel asks
// the first before it changes the flags; efivarfs refuses the second.
constexpr unsigned XATTR_TYPE = 'X';
constexpr unsigned GET_XATTR = 31;
constexpr unsigned SET_XATTR = 32;
constexpr uint32_t XFLAG_IMMUTABLE = 0x8;

// struct fsxattr, 28 bytes.
struct ExtendedFlags {
  uint32_t XFlags;
  uint32_t ExtentSize;
  uint32_t Extents;
  uint32_t ProjectId;
  uint32_t CowExtentSize;
  uint8_t Padding[8];
};
static_assert(sizeof(ExtendedFlags) == 28);

// How often the source is asked whether it is still there, at the least.
constexpr int CHECK_INTERVAL_MS = 500;

struct ::stat StatOf(const EfivarfsTree &Tree, const FileStat &File) {
  struct ::stat Out = {};
  Out.st_ino = static_cast<ino_t>(File.Inode);
  Out.st_mode = File.Mode;
  Out.st_nlink = File.Links;
  Out.st_uid = Tree.Uid();
  Out.st_gid = Tree.Gid();
  Out.st_size = static_cast<off_t>(File.Size);
  Out.st_blksize = 4096;
  Out.st_blocks = static_cast<blkcnt_t>((File.Size + 511) / 512);
  Out.st_atim.tv_sec = File.Mounted;
  Out.st_mtim.tv_sec = File.Changed;
  Out.st_ctim.tv_sec = File.Changed;
  return Out;
}

fuse_entry_param EntryOf(const EfivarfsTree &Tree, const FileStat &File) {
  fuse_entry_param Entry = {};
  Entry.ino = File.Inode;
  Entry.attr = StatOf(Tree, File);
  // No timeouts: the variables change behind the kernel's back.
  Entry.attr_timeout = 0;
  Entry.entry_timeout = 0;
  return Entry;
}

// The open directory: its entries as the listing gave them at opendir.
struct OpenDirectory {
  std::vector<DirectoryEntry> Entries;
};

} // namespace

// The low-level operations, each a call of the tree whose answer is the
// reply. A source that went away ends the session with EIO to the caller.
struct FuseRequests {
  static EfivarfsMount &Of(fuse_req_t Request) {
    return *static_cast<EfivarfsMount *>(fuse_req_userdata(Request));
  }

  template <typename Work>
  static void Guarded(fuse_req_t Request, Work &&Run) {
    EfivarfsMount &Mount = Of(Request);
    try {
      Run(Mount.Tree);
    } catch (const SourceGone &Error) {
      Mount.Gone = Error.what();
      fuse_session_exit(Mount.Session);
      fuse_reply_err(Request, EIO);
    }
  }

  static void ReplyEntry(fuse_req_t Request, EfivarfsTree &Tree, int Error, const FileStat &File) {
    if (Error != 0) {
      fuse_reply_err(Request, Error);
      return;
    }
    const fuse_entry_param Entry = EntryOf(Tree, File);
    fuse_reply_entry(Request, &Entry);
  }

  static void Init(void *, fuse_conn_info *Connection) {
    // A write reaches the tree whole, one SetVariable: no write-back cache
    // to gather or split it, and room for far more than the service takes
    // in one request, so that a larger write is refused by its first piece.
    // The piece stays well inside the normal-world buffer (1 MiB), so it
    // always reaches the service, which judges it.
    Connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    Connection->max_write = 256u << 10;
  }

  static void Lookup(fuse_req_t Request, fuse_ino_t Parent, const char *Name) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      FileStat File;
      const int Error = Parent == ROOT_INODE ? Tree.Lookup(Name, &File) : ENOENT;
      ReplyEntry(Request, Tree, Error, File);
    });
  }

  static void GetAttr(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info *) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      FileStat File;
      if (const int Error = Tree.Stat(Inode, &File); Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      const struct ::stat Out = StatOf(Tree, File);
      fuse_reply_attr(Request, &Out, 0);
    });
  }

  // A truncation (O_TRUNC among them), a new mode or owner, new times:
  // efivarfs takes them and changes nothing of the variable.
  static void SetAttr(fuse_req_t Request, fuse_ino_t Inode, struct ::stat *, int,
                      fuse_file_info *Info) {
    GetAttr(Request, Inode, Info);
  }

  static void OpenDir(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info *Info) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      if (Inode != ROOT_INODE) {
        fuse_reply_err(Request, ENOTDIR);
        return;
      }
      auto Directory = std::make_unique<OpenDirectory>();
      if (const int Error = Tree.List(&Directory->Entries); Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      Info->fh = reinterpret_cast<uintptr_t>(Directory.release());
      fuse_reply_open(Request, Info);
    });
  }

  static void ReadDir(fuse_req_t Request, fuse_ino_t, size_t Size, off_t Offset,
                      fuse_file_info *Info) {
    EfivarfsMount &Mount = Of(Request);
    const auto &Entries = reinterpret_cast<OpenDirectory *>(Info->fh)->Entries;
    // "." and ".." first, then the files; an entry's offset is the index
    // of the next one.
    std::vector<char> Buffer(Size);
    size_t Used = 0;
    for (auto Index = static_cast<size_t>(Offset); Index < Entries.size() + 2; Index++) {
      FileStat File = {ROOT_INODE, S_IFDIR | 0755, 0, 2, 0, 0};
      std::string Name = Index == 0 ? "." : "..";
      if (Index >= 2) {
        File = Entries[Index - 2].Stat;
        Name = Entries[Index - 2].Name;
      }
      const struct ::stat Out = StatOf(Mount.Tree, File);
      const size_t Needed = fuse_add_direntry(Request, Buffer.data() + Used, Size - Used,
                                              Name.c_str(), &Out, static_cast<off_t>(Index + 1));
      if (Needed > Size - Used)
        break;
      Used += Needed;
    }
    fuse_reply_buf(Request, Buffer.data(), Used);
  }

  static void ReleaseDir(fuse_req_t Request, fuse_ino_t, fuse_file_info *Info) {
    delete reinterpret_cast<OpenDirectory *>(Info->fh);
    fuse_reply_err(Request, 0);
  }

  static void ReplyOpen(fuse_req_t Request, fuse_file_info *Info) {
    // No page cache: reads and writes go to the service as they are made.
    Info->direct_io = 1;
    Info->keep_cache = 0;
    fuse_reply_open(Request, Info);
  }

  static void Open(fuse_req_t Request, fuse_ino_t Inode, fuse_file_info *Info) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      const bool ForWrite = (Info->flags & O_ACCMODE) != O_RDONLY;
      if (const int Error = Tree.Open(Inode, ForWrite); Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      ReplyOpen(Request, Info);
    });
  }

  static void Create(fuse_req_t Request, fuse_ino_t Parent, const char *Name, mode_t Mode,
                     fuse_file_info *Info) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      FileStat File;
      const int Error = Parent == ROOT_INODE ? Tree.Create(Name, Mode, &File) : ENOENT;
      if (Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      const fuse_entry_param Entry = EntryOf(Tree, File);
      Info->direct_io = 1;
      Info->keep_cache = 0;
      fuse_reply_create(Request, &Entry, Info);
    });
  }

  static void Read(fuse_req_t Request, fuse_ino_t Inode, size_t Size, off_t Offset,
                   fuse_file_info *) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      std::vector<uint8_t> Content;
      if (const int Error = Tree.Read(Inode, &Content); Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      const auto From = static_cast<size_t>(Offset);
      if (From >= Content.size()) {
        fuse_reply_buf(Request, nullptr, 0);
        return;
      }
      fuse_reply_buf(Request, reinterpret_cast<const char *>(Content.data()) + From,
                     std::min(Size, Content.size() - From));
    });
  }

  // Each write is one SetVariable, wherever the file position stands, as in
  // efivarfs.
  static void Write(fuse_req_t Request, fuse_ino_t Inode, const char *Bytes, size_t Size, off_t,
                    fuse_file_info *) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      const int Error =
          Tree.Write(Inode, std::span(reinterpret_cast<const uint8_t *>(Bytes), Size));
      if (Error != 0)
        fuse_reply_err(Request, Error);
      else
        fuse_reply_write(Request, Size);
    });
  }

  static void Unlink(fuse_req_t Request, fuse_ino_t Parent, const char *Name) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      fuse_reply_err(Request, Parent == ROOT_INODE ? Tree.Unlink(Name) : ENOENT);
    });
  }

  static void Ioctl(fuse_req_t Request, fuse_ino_t Inode, unsigned int Command, void *,
                    fuse_file_info *, unsigned, const void *In, size_t InSize, size_t OutSize) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      const bool FlagRequest = _IOC_TYPE(Command) == FLAGS_TYPE;
      const bool XattrRequest = _IOC_TYPE(Command) == XATTR_TYPE;
      uint32_t Flags = 0;
      if (FlagRequest && _IOC_NR(Command) == GET_FLAGS && OutSize >= sizeof(Flags)) {
        if (const int Error = Tree.GetFlags(Inode, &Flags); Error != 0)
          fuse_reply_err(Request, Error);
        else
          fuse_reply_ioctl(Request, 0, &Flags, sizeof(Flags));
      } else if (XattrRequest && _IOC_NR(Command) == GET_XATTR &&
                 OutSize >= sizeof(ExtendedFlags)) {
        ExtendedFlags Extended = {};
        if (const int Error = Tree.GetFlags(Inode, &Flags); Error != 0) {
          fuse_reply_err(Request, Error);
          return;
        }
        Extended.XFlags = (Flags & IMMUTABLE_FLAG) != 0 ? XFLAG_IMMUTABLE : 0;
        fuse_reply_ioctl(Request, 0, &Extended, sizeof(Extended));
      } else if (XattrRequest && _IOC_NR(Command) == SET_XATTR) {
        fuse_reply_err(Request, EOPNOTSUPP);
      } else if (FlagRequest && _IOC_NR(Command) == SET_FLAGS && InSize >= sizeof(Flags)) {
        std::memcpy(&Flags, In, sizeof(Flags));
        if (const int Error = Tree.SetFlags(Inode, Flags); Error != 0)
          fuse_reply_err(Request, Error);
        else
          fuse_reply_ioctl(Request, 0, nullptr, 0);
      } else {
        fuse_reply_err(Request, ENOTTY);
      }
    });
  }

  static void StatFs(fuse_req_t Request, fuse_ino_t) {
    Guarded(Request, [&](EfivarfsTree &Tree) {
      FileSystemSpace Space;
      if (const int Error = Tree.Space(&Space); Error != 0) {
        fuse_reply_err(Request, Error);
        return;
      }
      struct statvfs Out = {};
      Out.f_bsize = Out.f_frsize = static_cast<unsigned long>(Space.BlockSize);
      Out.f_blocks = static_cast<fsblkcnt_t>(Space.Blocks);
      Out.f_bfree = Out.f_bavail = static_cast<fsblkcnt_t>(Space.FreeBlocks);
      Out.f_namemax = 255;
      fuse_reply_statfs(Request, &Out);
    });
  }
};

namespace {

// In the order of the structure's fields; the others stay empty, and FUSE
// answers them ENOSYS.
constexpr fuse_lowlevel_ops OPERATIONS = {
    .init = FuseRequests::Init,
    .lookup = FuseRequests::Lookup,
    .getattr = FuseRequests::GetAttr,
    .setattr = FuseRequests::SetAttr,
    .unlink = FuseRequests::Unlink,
    .open = FuseRequests::Open,
    .read = FuseRequests::Read,
    .write = FuseRequests::Write,
    .opendir = FuseRequests::OpenDir,
    .readdir = FuseRequests::ReadDir,
    .releasedir = FuseRequests::ReleaseDir,
    .statfs = FuseRequests::StatFs,
    .create = FuseRequests::Create,
    .ioctl = FuseRequests::Ioctl,
};

} // namespace

EfivarfsMount::EfivarfsMount(EfivarfsTree &Files, const std::string &Directory) : Tree(Files) {
  // Named as efivarfs, readable by everyone as its files are, with the
  // kernel checking the permission bits.
  const char *Arguments[] = {"varctl", "-o", "fsname=efivarfs,subtype=efivarfs", "-o",
                             "default_permissions,allow_other"};
  fuse_args Args = FUSE_ARGS_INIT(5, const_cast<char **>(Arguments));
  Session = fuse_session_new(&Args, &OPERATIONS, sizeof(OPERATIONS), this);
  if (Session == nullptr)
    throw MountError("cannot start a FUSE session");
  if (fuse_session_mount(Session, Directory.c_str()) != 0) {
    fuse_session_destroy(Session);
    throw MountError("cannot mount on " + Directory + " (is /dev/fuse there, and " + Directory +
                     " a directory?)");
  }
  Mounted = true;
}

EfivarfsMount::~EfivarfsMount() {
  if (Mounted)
    fuse_session_unmount(Session);
  fuse_session_destroy(Session);
}

EfivarfsMount::Ended EfivarfsMount::Serve(int StopFd, const std::function<bool()> &KeepServing) {
  fuse_buf Buffer = {};
  Ended Why = Ended::Unmounted;
  for (;;) {
    if (fuse_session_exited(Session) != 0) {
      Why = Gone.empty() ? Ended::Unmounted : Ended::SourceGone;
      break;
    }
    if (!KeepServing()) {
      Why = Ended::SourceGone;
      break;
    }
    pollfd Waits[] = {{fuse_session_fd(Session), POLLIN, 0}, {StopFd, POLLIN, 0}};
    if (poll(Waits, StopFd >= 0 ? 2 : 1, CHECK_INTERVAL_MS) < 0 && errno != EINTR)
      break;
    if (StopFd >= 0 && (Waits[1].revents & POLLIN) != 0) {
      Why = Ended::Stopped;
      break;
    }
    if ((Waits[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
      continue;
    const int Got = fuse_session_receive_buf(Session, &Buffer);
    if (Got == -EINTR || Got == -EAGAIN)
      continue;
    if (Got <= 0) {
      // ENODEV: the kernel's side was unmounted.
      Mounted = Got != -ENODEV && Got != 0;
      break;
    }
    fuse_session_process_buf(Session, &Buffer);
  }
  std::free(Buffer.mem);
  return Why;
}

} // namespace VarctlMount
