#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostError.h"

namespace Platform {

namespace {

[[noreturn]] void Fail(const std::string &Doing, const std::string &What, const std::string &Path,
                       int Error) {
  throw Host::Error("cannot " + Doing + " " + What + " " + Path + ": " + std::strerror(Error));
}

} // namespace

BoundedFile ReadFileAtMost(const std::string &Path, uint64_t Limit, const std::string &What) {
  const int Descriptor = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Descriptor < 0)
    Fail("open", What, Path, errno);
  // Closes the descriptor on each way out, the throws from Fail included.
  struct Closer {
    int Descriptor;
    ~Closer() { ::close(Descriptor); }
  } Close{Descriptor};

  BoundedFile File;
  struct stat Status = {};
  if (::fstat(Descriptor, &Status) != 0)
    Fail("inspect", What, Path, errno);
  if (S_ISREG(Status.st_mode)) {
    File.Size = static_cast<uint64_t>(Status.st_size);
    if (*File.Size > Limit)
      return File;
  }
  // One byte more than fits tells a file that is too large from one that fits.
  std::vector<uint8_t> Bytes(static_cast<size_t>(Limit) + 1);
  size_t Got = 0;
  while (Got < Bytes.size()) {
    const ssize_t Done = ::read(Descriptor, Bytes.data() + Got, Bytes.size() - Got);
    if (Done < 0 && errno == EINTR)
      continue;
    if (Done < 0)
      Fail("read", What, Path, errno);
    if (Done == 0)
      break;
    Got += static_cast<size_t>(Done);
  }
  // With Limit 4 the buffer holds 5: a 4-byte file ends at Got 4 and passes, a longer one reaches
  // 5 and is refused. This also catches a regular file that grew after fstat.
  if (Got > Limit)
    return File;
  Bytes.resize(Got);
  File.Bytes = std::move(Bytes);
  return File;
}

} // namespace Platform
