/*
 * Runs the mount command from start to end: it takes the variables from a daemon's socket or from
 * a platform booted here, puts an EfivarfsTree over that source, and serves it until a stop
 * signal, an unmount, a lost source or the end of the namespace's program. Each path comes back as
 * one Outcome, which RunMount turns into the exit status and, when asked, a JSON document.
 * Messages for people go to standard error, which keeps them out of that document.
 */
#include "varctl/mount/MountCommand.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include "HostError.h"
#include "front/ExitStatus.h"
#include "front/RunPlatform.h"
#include "varctl/SignalPipe.h"
#include "varctl/VarctlOutput.h"
#include "varctl/mount/BootSource.h"
#include "varctl/mount/DaemonSource.h"
#include "varctl/mount/EfivarfsFuse.h"
#include "varctl/mount/EfivarfsTree.h"
#include "varctl/mount/NamespaceRun.h"

namespace VarctlMount {

namespace {

using Front::EXIT_DONE;
using Front::EXIT_FAILED;

// How the mount ended: the exit status and, for a failure of its own, why.
struct Outcome {
  int Exit = EXIT_DONE;
  std::string Why;
};

Outcome Failed(const std::string &Why) {
  std::cerr << "varctl: mount: " << Why << "\n";
  return {EXIT_FAILED, Why};
}

// A program that exits with 3 gives 3; one killed by SIGTERM, signal 15, gives 128 + 15 = 143, as
// shells report it.
int ExitOf(int Status) {
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

std::string GoneReason(const EfivarfsMount &Mount, const VariableSource &Source) {
  return Mount.GoneReason().empty() ? Source.Origin() + " went away" : Mount.GoneReason();
}

// Serves Tree as C asks: at its directory, or in a namespace of its own for
// its program.
Outcome ServeTree(const Varctl::Command &C, EfivarfsTree &Tree, VariableSource &Source) {
  try {
    // The stop signals end it; with --namespace, so does COMMAND's end.
    Varctl::SignalPipe::Install({SIGTERM, SIGINT, SIGHUP});
    // Installed before the program starts, so that even one that ends at once is noticed.
    if (C.Namespace)
      Varctl::SignalPipe::Install({}, {SIGCHLD});
    // Entered before the mount is made, so that the mount belongs to the new namespace.
    if (C.Namespace)
      EnterMountNamespace();
    const std::string Directory = C.Namespace ? NAMESPACE_MOUNT_POINT : C.Directory;
    EfivarfsMount Mount(Tree, Directory);
    const auto Alive = [&] { return Source.Alive(); };
    if (!C.Namespace) {
      std::cerr << "varctl: mount: the variables are on " << Directory
                << " (efivarfs); fusermount3 -u " << Directory << " ends it\n";
      const EfivarfsMount::Ended Why = Mount.Serve(Varctl::SignalPipe::Fd(), Alive);
      if (Why == EfivarfsMount::Ended::SourceGone)
        return Failed(GoneReason(Mount, Source) + "; unmounted");
      return {};
    }
    const pid_t Child = StartNamespaceCommand(C.Program);
    for (;;) {
      const EfivarfsMount::Ended Why = Mount.Serve(Varctl::SignalPipe::Fd(), Alive);
      // Emptied before the child is checked: bytes left in the pipe would end the next Serve at
      // once, and a child that ends after the check makes the pipe readable again.
      Varctl::SignalPipe::Drain();
      int Status = 0;
      if (waitpid(Child, &Status, WNOHANG) == Child)
        return {ExitOf(Status), ""};
      // SIGCHLD can also come for a child that was merely paused or resumed, so a wake-up with no
      // ended child and no stop signal goes back to serving.
      if (Why == EfivarfsMount::Ended::Stopped && !Varctl::SignalPipe::Stopped())
        continue;
      kill(Child, SIGTERM);
      // A signal can interrupt the wait, so it is repeated; ExitOf below needs the Status it fills
      // in.
      while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
      }
      if (Why == EfivarfsMount::Ended::SourceGone)
        return Failed(GoneReason(Mount, Source) + "; " + C.Program[0] + " was stopped");
      return {ExitOf(Status), ""};
    }
  } catch (const MountError &Error) {
    return Failed(Error.what());
  } catch (const SourceGone &Error) {
    return Failed(Error.what());
  } catch (const Host::Error &Error) {
    return Failed(Error.what());
  }
}

Outcome MountOn(const Varctl::Command &C, const Front::RunOptions &Run,
                const std::optional<std::string> &Socket) {
  if (Socket) {
    DaemonSource Source(*Socket);
    try {
      // Asked once first, so that a daemon that is not there is said at once.
      (void)Source.Query();
    } catch (const SourceGone &Error) {
      return Failed(Error.what());
    }
    EfivarfsTree Tree(Source, geteuid(), getegid());
    return ServeTree(C, Tree, Source);
  }
  Outcome Ended;
  // The callback fills Ended during the call; the status RunPlatform returns then replaces Exit
  // alone, so the reason in Why is kept.
  Ended.Exit = Front::RunPlatform(
      "varctl", Run,
      [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
        if (Boot.ReportCode != 0) {
          Ended = Failed("the partition's start-up reported " + std::to_string(Boot.ReportCode));
          return Ended.Exit;
        }
        BootSource Source(Host);
        EfivarfsTree Tree(Source, geteuid(), getegid());
        Ended = ServeTree(C, Tree, Source);
        return Ended.Exit;
      },
      [&](int, const std::string &Why) { Ended.Why = Why; });
  return Ended;
}

} // namespace

int RunMount(const Varctl::Command &C, const Front::RunOptions &Run,
             const std::optional<std::string> &Socket, std::ostream &Out) {
  const Outcome Ended = MountOn(C, Run, Socket);
  if (C.Json) {
    Varctl::Json Document;
    Document["command"] = "mount";
    Varctl::PutOutcome(Document, nullptr, Ended.Exit, Ended.Why);
    Out << Document.dump() << "\n";
  }
  return Ended.Exit;
}

} // namespace VarctlMount
