/*
 * Moves the calling process into a mount namespace of its own and then starts a command there.
 * EnterMountNamespace must run first: it lays the tmpfs, makes the mount point and writes the
 * `mount` script whose folder StartNamespaceCommand puts first on the command's PATH. The
 * filesystem itself has to be mounted between the two calls for the command to find it. Failures
 * before the fork reach the caller as MountError; a failed exec shows only as the child's message
 * and exit status.
 */
#include "varctl/mount/NamespaceRun.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "varctl/mount/EfivarfsFuse.h"

namespace VarctlMount {

namespace {

constexpr const char *FIRMWARE = "/sys/firmware";
constexpr const char *TOOLS = "/sys/firmware/varctl-bin";

[[noreturn]] void Fail(const std::string &What) {
  throw MountError(What + ": " + std::strerror(errno));
}

// The mount program the command's PATH finds without ours in front.
std::string RealMount() {
  // PATH is still the caller's here, since only the forked child puts TOOLS in front; the script
  // therefore cannot name itself. An empty entry in PATH means the current folder.
  const char *Path = std::getenv("PATH");
  std::stringstream Folders(Path != nullptr ? Path : "/usr/bin:/bin");
  for (std::string Folder; std::getline(Folders, Folder, ':');) {
    const std::string Candidate = (Folder.empty() ? "." : Folder) + "/mount";
    if (access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
  }
  return "/usr/bin/mount";
}

void WriteMountLister() {
  if (mkdir(TOOLS, 0755) != 0)
    Fail(std::string("cannot make ") + TOOLS);
  const std::string Script = std::string(TOOLS) + "/mount";
  std::ofstream Out(Script);
  // The script keeps the real mount's status before printing, as the pipe through sed would
  // replace it. A line with "on /sys/firmware/efi/efivars type fuse.efivarfs (rw)" comes out with
  // "type efivarfs (rw)"; other lines pass unchanged.
  Out << "#!/bin/sh\n"
         "# varctl mount --namespace: mount as it is, but for the variables' FUSE mount,\n"
         "# shown with the type of the filesystem it serves.\n"
         "listing=$('"
      << RealMount()
      << "' \"$@\")\n"
         "status=$?\n"
         "[ -z \"$listing\" ] || printf '%s\\n' \"$listing\" |\n"
         "  sed 's#^\\(.* on "
      << NAMESPACE_MOUNT_POINT
      << " type \\)fuse\\.efivarfs #\\1efivarfs #'\n"
         "exit $status\n";
  // Closed before the test, so that a failed flush shows in the stream's state as well.
  Out.close();
  if (!Out || chmod(Script.c_str(), 0755) != 0)
    Fail("cannot write " + Script);
}

} // namespace

void EnterMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0)
    Fail("cannot enter a mount namespace of its own (it needs root)");
  // Nothing mounted here reaches the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    Fail("cannot make the namespace's mounts private");
  if (mount("varctl", FIRMWARE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    Fail(std::string("cannot mount a tmpfs on ") + FIRMWARE);
  std::error_code Error;
  std::filesystem::create_directories(NAMESPACE_MOUNT_POINT, Error);
  if (Error)
    throw MountError(std::string("cannot make ") + NAMESPACE_MOUNT_POINT + ": " + Error.message());
  WriteMountLister();
}

pid_t StartNamespaceCommand(const std::vector<std::string> &Command) {
  std::vector<char *> Argv;
  // The pointers lead into Command's own strings, which stay in place until the exec. Command must
  // hold at least the program's name.
  for (const std::string &Word : Command)
    Argv.push_back(const_cast<char *>(Word.c_str()));
  Argv.push_back(nullptr);
  const char *Path = std::getenv("PATH");
  const std::string NewPath = std::string(TOOLS) + ":" + (Path != nullptr ? Path : "/usr/bin:/bin");
  const std::string Efivarfs = std::string(NAMESPACE_MOUNT_POINT) + "/";
  const pid_t Child = fork();
  if (Child < 0)
    Fail("cannot start " + Command[0]);
  if (Child == 0) {
    setenv("PATH", NewPath.c_str(), 1);
    setenv("EFIVARFS_PATH", Efivarfs.c_str(), 1);
    execvp(Argv[0], Argv.data());
    const std::string Why =
        "varctl: mount: cannot run " + Command[0] + ": " + std::strerror(errno) + "\n";
    (void)!write(2, Why.data(), Why.size());
    // _exit leaves the parent's exit handlers and copied stdio buffers alone; 127 is the shell's
    // status for a command not found.
    _exit(127);
  }
  return Child;
}

} // namespace VarctlMount
