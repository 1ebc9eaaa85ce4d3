#include "platform/rpmb/RpmbStoreFile.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RpmbStore.h"

namespace Platform {

namespace {

std::string Quoted(const std::filesystem::path &Path) {
  return "'" + Path.string() + "'";
}

std::string Reason(int Error) {
  return std::strerror(Error);
}

[[noreturn]] void Fail(const std::string &Message) {
  throw Host::Error(Message);
}

// Closes a descriptor on every path out of a scope.
struct DescriptorCloser {
  int Descriptor;
  ~DescriptorCloser() {
    if (Descriptor >= 0) {
      ::close(Descriptor);
    }
  }
};

// pwrite may store fewer bytes than asked, so each pass moves on by what was done. A signal that
// interrupts it before any byte is written only repeats the call.
void WriteAll(int Descriptor, const uint8_t *Bytes, size_t Length, off_t Offset) {
  while (Length > 0) {
    const ssize_t Done = ::pwrite(Descriptor, Bytes, Length, Offset);
    if (Done < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write");
    }
    Bytes += Done;
    Length -= static_cast<size_t>(Done);
    Offset += Done;
  }
}

// Syncing a file does not cover its name, which lives in the directory. A bare name such as
// partition-store.bin has an empty parent path, so the current directory stands in.
void SyncDirectoryOf(const std::filesystem::path &Path) {
  std::filesystem::path Directory = Path.parent_path();
  if (Directory.empty()) {
    Directory = ".";
  }
  const int Handle = ::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Handle >= 0) {
    ::fsync(Handle);
    ::close(Handle);
  }
}

// A blank device, made under a private name and linked into place whole:
// whoever links first wins, and nobody ever sees a short store.
void CreateBlankStore(const std::filesystem::path &Path) {
  std::filesystem::path Scratch = Path;
  // The process id keeps two platforms starting together off each other's scratch file. The suffix
  // leaves it in the same directory, as a hard link cannot cross file systems.
  Scratch += ".new-" + std::to_string(::getpid());
  const int Handle = ::open(Scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Handle < 0) {
    Fail("cannot create store file " + Quoted(Path) + ": " + Reason(errno));
  }
  DescriptorCloser Closer{Handle};
  const std::vector<uint8_t> Blank(RPMB_STORE_SIZE, RPMB_ERASED_BYTE);
  try {
    WriteAll(Handle, Blank.data(), Blank.size(), 0);
  } catch (const std::system_error &Error) {
    ::unlink(Scratch.c_str());
    Fail("cannot create store file " + Quoted(Path) + ": " + Error.code().message());
  }
  // The contents are synced before the name appears. EEXIST means another process linked its store
  // first; that one is kept and this scratch file is dropped.
  if (::fsync(Handle) != 0 || (::link(Scratch.c_str(), Path.c_str()) != 0 && errno != EEXIST)) {
    // Saved first, because unlink may overwrite errno.
    const int Error = errno;
    ::unlink(Scratch.c_str());
    Fail("cannot create store file " + Quoted(Path) + ": " + Reason(Error));
  }
  ::unlink(Scratch.c_str());
  SyncDirectoryOf(Path);
}

} // namespace

RpmbStoreFile::RpmbStoreFile(std::filesystem::path Path) : StorePath(std::move(Path)) {
  Descriptor = ::open(StorePath.c_str(), O_RDWR | O_CLOEXEC);
  // Only a missing file leads to creation. The second open takes whichever store won the link, not
  // necessarily the one made here.
  if (Descriptor < 0 && errno == ENOENT) {
    CreateBlankStore(StorePath);
    Descriptor = ::open(StorePath.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (Descriptor < 0) {
    Fail("cannot open store file " + Quoted(StorePath) + ": " + Reason(errno));
  }
  // The destructor does not run when a constructor throws, so this guard closes the descriptor on
  // each failure below.
  DescriptorCloser Closer{Descriptor};

  // LOCK_NB makes a held lock fail at once instead of waiting for the other platform to exit.
  if (::flock(Descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      Fail("store file " + Quoted(StorePath) +
           " is in use by another platform (it holds the file's lock)");
    }
    Fail("cannot lock store file " + Quoted(StorePath) + ": " + Reason(errno));
  }

  struct stat Status = {};
  if (::fstat(Descriptor, &Status) != 0) {
    Fail("cannot inspect store file " + Quoted(StorePath) + ": " + Reason(errno));
  }
  if (!S_ISREG(Status.st_mode)) {
    Fail("store file " + Quoted(StorePath) + " is not a regular file");
  }
  if (Status.st_size != static_cast<off_t>(RPMB_STORE_SIZE)) {
    Fail("store file " + Quoted(StorePath) + " is " + std::to_string(Status.st_size) +
         " bytes, but a store is exactly " + std::to_string(RPMB_STORE_SIZE) +
         " bytes; it is left as it is (remove it to start from a blank device)");
  }
  // All checks have passed: the guard lets go, and the destructor now closes the descriptor, which
  // also gives up the lock.
  Closer.Descriptor = -1;
}

RpmbStoreFile::~RpmbStoreFile() {
  if (Descriptor >= 0) {
    ::close(Descriptor);
  }
}

void RpmbStoreFile::Read(uint32_t Offset, std::span<uint8_t> Into) const {
  uint8_t *Bytes = Into.data();
  size_t Length = Into.size();
  off_t Position = Offset;
  while (Length > 0) {
    const ssize_t Done = ::pread(Descriptor, Bytes, Length, Position);
    if (Done < 0 && errno == EINTR) {
      continue;
    }
    if (Done < 0) {
      throw std::system_error(errno, std::generic_category(), "read");
    }
    // The size was checked at opening and the caller keeps the range inside it, so an early end of
    // file means the file was cut short since. Without this the loop would never end.
    if (Done == 0) {
      throw std::system_error(EIO, std::generic_category(), "read: store file shrank");
    }
    Bytes += Done;
    Length -= static_cast<size_t>(Done);
    Position += Done;
  }
}

// When either step throws, part of the range may already have changed. fdatasync is enough because
// writes inside the range never change the file's size.
void RpmbStoreFile::WriteDurably(uint32_t Offset, std::span<const uint8_t> From) {
  WriteAll(Descriptor, From.data(), From.size(), Offset);
  if (::fdatasync(Descriptor) != 0) {
    throw std::system_error(errno, std::generic_category(), "sync");
  }
}

} // namespace Platform
