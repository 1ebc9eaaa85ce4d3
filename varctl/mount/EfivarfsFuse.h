// The mount itself: an EfivarfsTree served to the kernel through FUSE 3 at
// a directory, named "efivarfs" (fsname and subtype), with no caching in the
// kernel, so that every stat, read and write reaches the variable service.
//
// One thread serves every request, in the order the kernel sends them; the
// partition behind the tree is asked from that thread only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "varctl/mount/EfivarfsTree.h"

struct fuse_session;

namespace VarctlMount {

class MountError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class EfivarfsMount {
public:
  // Mounts Tree at Directory. Throws MountError (FUSE missing, no such
  // directory, not allowed).
  EfivarfsMount(EfivarfsTree &Tree, const std::string &Directory);
  // Unmounts, if it is still mounted.
  ~EfivarfsMount();
  EfivarfsMount(const EfivarfsMount &) = delete;
  EfivarfsMount &operator=(const EfivarfsMount &) = delete;

  enum class Ended {
    Unmounted,  // someone unmounted it (fusermount3 -u, umount)
    Stopped,    // StopFd became readable
    SourceGone, // the partition could no longer be reached
  };
  // Serves the kernel's requests until one of the ends above. KeepServing is
  // asked between requests and at least twice a second; FALSE ends with
  // SourceGone.
  Ended Serve(int StopFd, const std::function<bool()> &KeepServing);

  // Why the source went away, after Ended::SourceGone; empty when
  // KeepServing said so.
  const std::string &GoneReason() const { return Gone; }

private:
  friend struct FuseRequests;
  EfivarfsTree &Tree;
  fuse_session *Session = nullptr;
  bool Mounted = false;
  std::string Gone;
};

} // namespace VarctlMount
