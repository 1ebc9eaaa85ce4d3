// The daemon as its users meet it: `varctl serve` started as a program, its
// reports read from its stderr, clients run as programs beside it, and the
// partition process stopped or killed where a request must be caught in
// flight. Nothing waits on a clock: each step waits for the report that says
// it happened (bounded, generously, so that a fault fails instead of hanging).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"
#include "platform/ProgramStart.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"
#include "varctl/DaemonProtocol.h"

namespace {

// Exit statuses the tests expect of varctl: 2 when the command line or the request itself is
// refused, 3 when the daemon can't be reached, won't start or loses the request. A session with a
// failing line ends with 1 instead.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;
// The bound on one whole WaitFor or WaitForExit call, not on each read within it. It is only used
// up when an awaited report never comes.
const auto LIMIT = Platform::EmulatedTime(std::chrono::seconds(120));

// Starts a program without waiting for it. Its stdin is empty, its stdout goes to OutFile, and its
// stderr goes to ErrorFd, or nowhere when ErrorFd is negative. Returns the pid, which the caller
// must reap, or -1 after recording a test failure.
pid_t Spawn(const std::vector<std::string> &Argv, const std::filesystem::path &Directory,
            int ErrorFd, const std::filesystem::path &OutFile) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The child carries out these actions in the order they are added, so the change of directory
  // comes first and a relative OutFile would be resolved against Directory.
  posix_spawn_file_actions_addchdir_np(&Actions, Directory.c_str());
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // dup2 gives the child a descriptor 2 without the close-on-exec flag, so stderr survives the
  // exec although the pipe end it is copied from does not.
  if (ErrorFd >= 0)
    posix_spawn_file_actions_adddup2(&Actions, ErrorFd, 2);
  else
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t Child = -1;
  const int Error = Platform::SpawnProgram(&Child, Argv, &Actions);
  posix_spawn_file_actions_destroy(&Actions);
  EXPECT_EQ(Error, 0) << "cannot start " << Argv[0] << ": " << std::strerror(Error);
  return Error == 0 ? Child : -1;
}

// Waits for the child and folds both ways of ending into one number, as a shell does: an exit
// status as it is, a death by signal as 128 plus the signal, so SIGKILL (9) gives 137. Call it
// once per child, since the pid may be reused afterwards.
int Reap(pid_t Child) {
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// A running `varctl serve`, with its stderr read report by report.
class Daemon {
public:
  // Starts the daemon with Home as its working directory and its stderr on a pipe. It doesn't wait
  // for the daemon to be ready; that takes a WaitFor on its serving report.
  Daemon(const std::filesystem::path &Home, const std::filesystem::path &Socket,
         const std::filesystem::path &Store, std::vector<std::string> Extra = {}) {
    int Pipe[2];
    // Close-on-exec keeps the clients started later from inheriting the pipe. A client holding the
    // write end would delay the end of file that WaitForExit waits for.
    if (pipe2(Pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> Argv = {VARCTL_PROGRAM, "serve",        "--socket", Socket.string(),
                                     "--store",      Store.string(), "--volume", PARTITION_VOLUME};
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    Pid = Spawn(Argv, Home, Pipe[1], Home / "daemon.out");
    // The test's own copy of the write end must go, or the pipe would never report end of file
    // once the daemon has ended.
    close(Pipe[1]);
    Reports = Pipe[0];
  }
  ~Daemon() {
    // Pid is -1 after a failed start or after WaitForExit. The check matters because kill with -1
    // signals every process the user may signal, not none.
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      Reap(Pid);
    }
    close(Reports);
  }

  // Waits for a report that holds Text, after the one found last; returns
  // its line, or "" when the daemon ended or the limit passed first.
  std::string WaitFor(const std::string &Text) {
    // One deadline covers the whole call, however many reads it takes.
    const auto Deadline = std::chrono::steady_clock::now() + LIMIT;
    for (;;) {
      // The search starts behind the line found last, so reports must be awaited in the order the
      // daemon writes them. To look for something earlier, search Log itself.
      const size_t Found = Log.find(Text, Cursor);
      if (Found != std::string::npos) {
        const size_t Start = Log.rfind('\n', Found);
        const size_t End = Log.find('\n', Found);
        // The text may have arrived before the rest of its line. Without a newline the loop reads
        // on, so that a pid at the end of the line is not cut short.
        if (End != std::string::npos) {
          Cursor = End + 1;
          // On the first line of the log Start is npos, and End - Start - 1 wraps round to End: a
          // newline at 12 gives substr(0, 12). With Start at 12 and End at 30 it is substr(13,
          // 17), the line without either newline.
          return Log.substr(Start == std::string::npos ? 0 : Start + 1, End - Start - 1);
        }
      }
      if (!ReadMore(Deadline)) {
        ADD_FAILURE() << "no report '" << Text << "'; the daemon said:\n" << Log;
        return "";
      }
    }
  }

  // The pid in a report's "(partition pid N)" or "(pid N)".
  static pid_t PidIn(const std::string &Line) {
    // Takes the last "pid " in the line, and stoi stops at the closing bracket: "(partition pid
    // 4321)" gives 4321. A line without one, such as the "" of a failed WaitFor, gives -1.
    const size_t At = Line.rfind("pid ");
    return At == std::string::npos ? -1 : std::stoi(Line.substr(At + 4));
  }

  // Waits for the daemon to end (its reports closed) and returns its exit status.
  int WaitForExit() {
    // Reading until the pipe closes leaves the daemon's last words in Log, and keeps the daemon
    // from blocking on a full pipe while it shuts down.
    const auto Deadline = std::chrono::steady_clock::now() + LIMIT;
    while (ReadMore(Deadline)) {
    }
    const int Exit = Reap(Pid);
    // Keeps the destructor from signalling a pid that has been reaped and may by now belong to
    // another process.
    Pid = -1;
    return Exit;
  }

  pid_t Pid = -1;
  // Everything read from the daemon's stderr so far. It grows only inside WaitFor and WaitForExit,
  // so a check that some text is absent covers the reports up to the last such call, not up to the
  // present.
  std::string Log;

private:
  // Waits for output and appends a single read of it to Log. False means that nothing more is to
  // be had: the deadline passed, or the pipe was closed.
  bool ReadMore(std::chrono::steady_clock::time_point Deadline) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait for ever, so a passed deadline must be caught here.
    // Less than a millisecond left is cut to 0 and counts as passed.
    if (Left.count() <= 0)
      return false;
    // poll reports a hang-up without being asked, so the daemon's end wakes it too, and the read
    // below then returns 0.
    pollfd Poll{Reports, POLLIN, 0};
    if (poll(&Poll, 1, static_cast<int>(Left.count())) <= 0)
      return false;
    char Bytes[4096];
    const ssize_t Got = read(Reports, Bytes, sizeof(Bytes));
    if (Got <= 0)
      return false;
    Log.append(Bytes, static_cast<size_t>(Got));
    return true;
  }

  int Reports = -1;
  // Offset in Log just behind the line WaitFor returned last.
  size_t Cursor = 0;
};

// Gives each test a scratch directory, a socket path and a store path of its own. The daemon runs
// only once a test calls Start, so a test can first prepare the socket path or do without a
// daemon.
class DaemonTest : public ::testing::Test {
protected:
  // Home must exist before Start, since the daemon is started in it and its stdout file is created
  // there.
  void SetUp() override { std::filesystem::create_directory(Home); }

  // Starts the daemon and waits until it serves; the partition's pid is kept.
  Daemon &Start(std::vector<std::string> Extra = {}) {
    Served = std::make_unique<Daemon>(Home, Socket, Store, std::move(Extra));
    // The serving report names the partition's pid. Once it is out, clients can connect, so no
    // test needs to retry.
    Partition = Daemon::PidIn(Served->WaitFor("serving on " + Socket.string()));
    EXPECT_GT(Partition, 0);
    return *Served;
  }

  // `varctl --socket SOCKET WORDS...`, to its end.
  ProgramResult Client(std::vector<std::string> Words) const {
    std::vector<std::string> Argv = {VARCTL_PROGRAM, "--socket", Socket.string()};
    Argv.insert(Argv.end(), Words.begin(), Words.end());
    // Clients run in the scratch directory, not in the daemon's Home, so the two sides resolve a
    // relative path differently.
    return RunProgram(Argv, Directory.Path());
  }

  // For requests that must succeed: expects exit status 0 and returns the client's stdout.
  std::string Ok(std::vector<std::string> Words) const {
    const ProgramResult Result = Client(Words);
    EXPECT_EQ(Result.Exit, 0) << testing::PrintToString(Words) << ": " << Result.Err;
    return Result.Out;
  }

  // A client whose request the stopped partition holds in flight: when this
  // returns, the daemon has taken the request in hand.
  pid_t ClientInFlight(std::vector<std::string> Words, const std::string &Name) const {
    // The partition is stopped before the client starts; the other way round the request could be
    // finished before the signal arrived. The caller must continue or kill the partition
    // afterwards, or the client goes on waiting for its answer.
    EXPECT_EQ(kill(Partition, SIGSTOP), 0);
    const pid_t Started = StartClient(Words, Name);
    EXPECT_GT(Started, 0);
    if (Started > 0)
      Served->WaitFor("pid " + std::to_string(Started) + ": " + Words[0] + " " + Words[1]);
    return Started;
  }

  // A socket connected to the daemon, as any process of the user may open.
  int Connected() const {
    // The caller closes the descriptor.
    const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strcpy(Address.sun_path, Socket.c_str());
    EXPECT_EQ(connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
    return Fd;
  }

  // A client started and left running, as `Client` would run it.
  pid_t StartClient(std::vector<std::string> Words, const std::string &Name) const {
    std::vector<std::string> Argv = {VARCTL_PROGRAM, "--socket", Socket.string()};
    Argv.insert(Argv.end(), Words.begin(), Words.end());
    // The client's stderr is discarded and its stdout kept in NAME.out; the caller reaps it.
    return Spawn(Argv, Directory.Path(), -1, Directory / (Name + ".out"));
  }

  // Declared first because the paths below are built from it, and so destroyed last, after Served
  // has killed the daemon that works in it.
  ScratchDirectory Directory{"daemon"};
  std::filesystem::path Home = Directory / "home"; // the daemon's own directory
  std::filesystem::path Socket = Directory / "varctl.sock";
  std::filesystem::path Store = Directory / "store.bin";
  std::unique_ptr<Daemon> Served;
  // The partition's pid as of Start. A restart gives the partition a new pid but leaves this one
  // as it was.
  pid_t Partition = -1;
};

// The form in which `get` prints a value: "done" is expected back as 646f6e65.
std::string Hex(const std::string &Text) {
  return HostText::HexBytes(std::span(reinterpret_cast<const uint8_t *>(Text.data()), Text.size()));
}

TEST_F(DaemonTest, ConcurrentClientsAreServedWholeOnOneBootAndSeeEachOthersWrites) {
  Start();
  constexpr int CLIENTS = 6;
  std::vector<ProgramResult> Results(CLIENTS);
  {
    // The jthreads join when this vector goes out of scope, so every result is complete before the
    // checks below. Results has its full size beforehand, and each thread writes only its own
    // element.
    std::vector<std::jthread> Clients;
    for (int I = 0; I < CLIENTS; ++I) {
      Clients.emplace_back([&, I] {
        // A session is one request: its lines run together, no other
        // client's request between them.
        const std::string Value(600, static_cast<char>('a' + I));
        const std::filesystem::path Input = Directory / ("session-" + std::to_string(I));
        const std::string Lines = "set First" + std::to_string(I) + " --attrs NV,BS,RT --string " +
                                  Value + "\nset Second" + std::to_string(I) +
                                  " --attrs NV,BS,RT --string " + Value + "\nget First" +
                                  std::to_string(I) + "\nget Second" + std::to_string(I) + "\n";
        WriteFileBytes(Input, std::vector<uint8_t>(Lines.begin(), Lines.end()));
        Results[I] = RunCommand(ProgramInShell(VARCTL_PROGRAM) + " --socket " +
                                    ShellQuoted(Socket.string()) + " session < " +
                                    ShellQuoted(Input.string()),
                                Directory.Path());
      });
    }
  }
  for (int I = 0; I < CLIENTS; ++I) {
    const std::string Value = Hex(std::string(600, static_cast<char>('a' + I)));
    EXPECT_EQ(Results[I].Exit, 0) << Results[I].Err;
    // The two sets print nothing, so the output is exactly the two gets: for client 0, twice 1200
    // characters of repeated 61.
    EXPECT_EQ(Results[I].Out, Value + "\n" + Value + "\n");
    // Written through one client, read back through another.
    EXPECT_EQ(Ok({"get", "Second" + std::to_string(I)}), Value + "\n");
  }
  const std::string Listing = Ok({"list"});
  for (int I = 0; I < CLIENTS; ++I)
    EXPECT_NE(Listing.find("NV,BS,RT 600 First" + std::to_string(I) + "\n"), std::string::npos)
        << Listing;
  // One boot served them all.
  EXPECT_EQ(Served->Log.find("restart"), std::string::npos) << Served->Log;

  kill(Served->Pid, SIGTERM);
  // Status 0 means an orderly end; a daemon killed by the signal would give 143. It must be gone
  // before the direct run below opens the same store.
  ASSERT_EQ(Served->WaitForExit(), 0) << Served->Log;
  // The next boot finds every write.
  const ProgramResult Direct =
      RunProgram({VARCTL_PROGRAM, "list", "--store", Store.string(), "--volume", PARTITION_VOLUME},
                 Directory.Path());
  EXPECT_EQ(Direct.Out, Listing);
}

TEST_F(DaemonTest, ASessionOrACommandAnswersAsItDoesWhenRunDirectly) {
  Start();
  const std::string Lines = "set A --attrs NV,BS,RT --hex 0102\n"
                            "get Missing\n"
                            "bogus words\n"
                            "get A\n"
                            "query --attrs NV,BS,RT\n";
  const std::filesystem::path Input = Directory / "session.txt";
  WriteFileBytes(Input, std::vector<uint8_t>(Lines.begin(), Lines.end()));
  // With stderr joined to stdout and the exit status echoed behind them, comparing Out alone
  // covers the text, its order and the status.
  const std::string Tail =
      " session --keep-going < " + ShellQuoted(Input.string()) + " 2>&1; echo \"exit $?\"";
  const ProgramResult Remote = RunCommand(ProgramInShell(VARCTL_PROGRAM) + " --socket " +
                                              ShellQuoted(Socket.string()) + Tail,
                                          Directory.Path());
  // The direct run has a store of its own. Both stores start out absent and go through the same
  // lines, so even the answer to `query` must agree.
  const ProgramResult Direct = RunCommand(ProgramInShell(VARCTL_PROGRAM) + " --store " +
                                              ShellQuoted((Directory / "direct.bin").string()) +
                                              " --volume " + ShellQuoted(PARTITION_VOLUME) + Tail,
                                          Directory.Path());
  // stdout and stderr interleaved as the command wrote them.
  EXPECT_EQ(Remote.Out, Direct.Out);
  EXPECT_NE(Remote.Out.find("line 2: get Missing: EFI_NOT_FOUND\n"), std::string::npos)
      << Remote.Out;
  EXPECT_NE(Remote.Out.find("exit 1\n"), std::string::npos) << Remote.Out;

  // Both stores now hold the same variable A, which makes the listing comparable as well. Here
  // stdout and stderr are compared separately.
  for (const std::vector<std::string> &Words :
       {std::vector<std::string>{"get", "Missing"}, {"get"}, {"list", "--raw"}}) {
    const ProgramResult Through = Client(Words);
    std::vector<std::string> DirectWords = {VARCTL_PROGRAM, "--store",
                                            (Directory / "direct.bin").string(), "--volume",
                                            PARTITION_VOLUME};
    DirectWords.insert(DirectWords.end(), Words.begin(), Words.end());
    const ProgramResult Alone = RunProgram(DirectWords, Directory.Path());
    EXPECT_EQ(Through.Exit, Alone.Exit) << testing::PrintToString(Words);
    EXPECT_EQ(Through.Out, Alone.Out) << testing::PrintToString(Words);
    EXPECT_EQ(Through.Err, Alone.Err) << testing::PrintToString(Words);
  }
}

TEST_F(DaemonTest, PathsInACommandAreTheClientsOwn) {
  Start();
  std::filesystem::create_directory(Directory / "work");
  WriteFileBytes(Directory / "work" / "payload.bin", {0xDE, 0xAD});
  // The daemon's own directory has a file of that name too; it is not the one meant.
  WriteFileBytes(Home / "payload.bin", {0x01});
  const ProgramResult Set =
      RunCommand("cd work && " + ProgramInShell(VARCTL_PROGRAM) + " --socket " +
                     ShellQuoted(Socket.string()) + " set P --attrs NV,BS --file payload.bin",
                 Directory.Path());
  EXPECT_EQ(Set.Exit, 0) << Set.Err;
  // An answer of 01 would mean that the path was resolved in the daemon's directory.
  EXPECT_EQ(Ok({"get", "P"}), "dead\n");
}

TEST_F(DaemonTest, AClientKilledMidRequestLeavesItsRequestDoneAndTheDaemonServing) {
  Start();
  const pid_t Killed =
      ClientInFlight({"set", "Orphan", "--attrs", "NV,BS,RT", "--string", "done"}, "killed");
  ASSERT_GT(Killed, 0);
  // The client has to be dead and reaped before the partition continues, so that the answer is
  // ready only when nobody is left to take it.
  kill(Killed, SIGKILL);
  Reap(Killed);
  ASSERT_EQ(kill(Partition, SIGCONT), 0);
  Served->WaitFor("pid " + std::to_string(Killed) + " did not take its answer");

  EXPECT_EQ(Ok({"get", "Orphan"}), Hex("done") + "\n");
  EXPECT_EQ(Served->Log.find("restart"), std::string::npos) << Served->Log;
}

TEST_F(DaemonTest, APartitionKilledMidRequestFailsThatRequestAndIsRestartedOnTheSameStore) {
  Start();
  Ok({"set", "Kept", "--attrs", "NV,BS,RT", "--string", "old"});
  const pid_t Caught =
      ClientInFlight({"set", "Kept", "--attrs", "NV,BS,RT", "--string", "new"}, "caught");
  ASSERT_GT(Caught, 0);
  // SIGKILL ends a stopped process too; no SIGCONT is needed first.
  ASSERT_EQ(kill(Partition, SIGKILL), 0);
  EXPECT_EQ(Reap(Caught), EXIT_FAILED);
  // The daemon says what happened and boots a fresh partition.
  EXPECT_NE(Served->WaitFor("restarting it").find("the partition died"), std::string::npos);
  // WaitFor has moved past the line about the death, so this is the report of the restart that
  // follows it, and it carries the new pid.
  const pid_t Fresh = Daemon::PidIn(Served->WaitFor("the partition restarted"));
  EXPECT_GT(Fresh, 0);
  EXPECT_NE(Fresh, Partition);

  // The store came back whole: the variable holds one of its two values.
  const std::string Kept = Ok({"get", "Kept"});
  // The kill may fall before or after the new value reached the store, so both 6f6c64 and 6e6577
  // are right. A missing or mixed value is not.
  EXPECT_TRUE(Kept == Hex("old") + "\n" || Kept == Hex("new") + "\n") << Kept;
  Ok({"set", "After", "--attrs", "NV,BS,RT", "--string", "yes"});
  EXPECT_EQ(Ok({"get", "After"}), Hex("yes") + "\n");

  // Ended between requests, it is restarted before anyone asks.
  ASSERT_EQ(kill(Fresh, SIGKILL), 0);
  // Waiting for both reports before the next client shows that the restart didn't need a request
  // to set it off.
  Served->WaitFor("the partition ended between requests");
  Served->WaitFor("the partition restarted");
  EXPECT_EQ(Ok({"get", "After"}), Hex("yes") + "\n");
}

TEST_F(DaemonTest, SigtermFinishesTheRequestInHandRemovesTheSocketAndKeepsTheStore) {
  Start();
  const pid_t Last =
      ClientInFlight({"set", "Last", "--attrs", "NV,BS,RT", "--string", "word"}, "last");
  ASSERT_GT(Last, 0);
  // SIGTERM goes out while the partition is still stopped, so the daemon is told to end with the
  // request unanswered. Only then may the partition finish it.
  ASSERT_EQ(kill(Served->Pid, SIGTERM), 0);
  ASSERT_EQ(kill(Partition, SIGCONT), 0);
  EXPECT_EQ(Reap(Last), 0);
  EXPECT_EQ(Served->WaitForExit(), 0) << Served->Log;
  // symlink_status doesn't follow links, so anything left at the path would count, even a dangling
  // link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Socket)));
  // The partition went with it.
  EXPECT_NE(kill(Partition, 0), 0);

  const ProgramResult Gone = Client({"list"});
  EXPECT_EQ(Gone.Exit, EXIT_FAILED);
  EXPECT_NE(Gone.Err.find("cannot reach the daemon"), std::string::npos) << Gone.Err;
  const ProgramResult Next = RunProgram(
      {VARCTL_PROGRAM, "get", "Last", "--store", Store.string(), "--volume", PARTITION_VOLUME},
      Directory.Path());
  EXPECT_EQ(Next.Out, Hex("word") + "\n") << Next.Err;
}

TEST_F(DaemonTest, TheSocketIsTheOwnersAloneAndALiveOneIsNotTakenOver) {
  Start();
  struct stat Status = {};
  ASSERT_EQ(lstat(Socket.c_str(), &Status), 0);
  EXPECT_TRUE(S_ISSOCK(Status.st_mode));
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // mode of 0140600 leaves 0600.
  EXPECT_EQ(Status.st_mode & 07777, 0600u);

  const ProgramResult Second =
      RunProgram({VARCTL_PROGRAM, "serve", "--socket", Socket.string(), "--store",
                  (Directory / "other.bin").string(), "--volume", PARTITION_VOLUME},
                 Directory.Path());
  EXPECT_EQ(Second.Exit, EXIT_FAILED);
  EXPECT_NE(Second.Err.find("another daemon answers on"), std::string::npos) << Second.Err;
  // The second daemon gave up before it created its store.
  EXPECT_FALSE(std::filesystem::exists(Directory / "other.bin"));
  EXPECT_EQ(Client({"list"}).Exit, 0);
}

TEST_F(DaemonTest, AStaleSocketIsReplacedAndAnyOtherFileIsLeftAlone) {
  {
    // A socket whose daemon is gone: bound, never listened on, closed.
    const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strcpy(Address.sun_path, Socket.c_str());
    ASSERT_EQ(bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
    // Closing a bound socket leaves its path in the file system, which is what a daemon that was
    // killed leaves behind.
    close(Fd);
  }
  Start();
  // This report comes before the serving one that Start waited for, so it lies behind the cursor
  // and is looked for in the whole Log.
  EXPECT_NE(Served->Log.find("replaced the stale socket"), std::string::npos) << Served->Log;
  EXPECT_EQ(Client({"list"}).Exit, 0);

  const std::filesystem::path Taken = Directory / "not-a-socket";
  WriteFileBytes(Taken, {'k', 'e', 'e', 'p'});
  const ProgramResult Refused =
      RunProgram({VARCTL_PROGRAM, "serve", "--socket", Taken.string(), "--store",
                  (Directory / "other.bin").string(), "--volume", PARTITION_VOLUME},
                 Directory.Path());
  EXPECT_EQ(Refused.Exit, EXIT_FAILED);
  EXPECT_NE(Refused.Err.find("is not a socket"), std::string::npos) << Refused.Err;
  EXPECT_EQ(ReadFileText(Taken), "keep");
}

TEST_F(DaemonTest,
       AFrameThatIsTooLargeOrNotARequestOrClaimsMoreThanItHoldsIsDroppedAndTheDaemonLivesOn) {
  Start();
  // Sends the bytes exactly as given, with no frame built around them. MSG_NOSIGNAL turns a
  // connection the daemon has already closed into a failed expectation instead of a SIGPIPE that
  // ends the test program.
  const auto SendRaw = [&](const std::string &Bytes) {
    const int Fd = Connected();
    EXPECT_EQ(send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(Bytes.size()));
    // Dropped: the daemon closes without an answer.
    char Answer[16];
    EXPECT_EQ(recv(Fd, Answer, sizeof(Answer), 0), 0);
    close(Fd);
  };
  // A frame starts with its length in four bytes, lowest first, so this one claims 2147483647
  // bytes and is refused on the length alone.
  SendRaw(std::string("\xff\xff\xff\x7f", 4));
  Served->WaitFor("bytes; a frame holds at most");
  // The length, 8, matches the eight bytes of "garbage!", so the frame is whole and only its
  // content is wrong. The explicit 12 is needed because the text holds zero bytes.
  SendRaw(std::string("\x08\x00\x00\x00garbage!", 12));
  Served->WaitFor("what it sent is not a request");
  // A request of a few bytes that claims 2^31 - 1 words.
  std::string Claiming = Varctl::Daemon::EncodeRequest({Directory.Path().string(), 022, "", {}});
  // With no words in the request, its last four bytes are the word count.
  Claiming.replace(Claiming.size() - 4, 4, "\xff\xff\xff\x7f", 4);
  const uint32_t Size = static_cast<uint32_t>(Claiming.size());
  // The frame's own length is true, lowest byte first: 40 would be sent as 28 00 00 00. Only the
  // count inside is false, so the refusal must come from decoding the request.
  SendRaw(std::string{static_cast<char>(Size), static_cast<char>(Size >> 8),
                      static_cast<char>(Size >> 16), static_cast<char>(Size >> 24)} +
          Claiming);
  Served->WaitFor("what it sent is not a request");
  EXPECT_EQ(Client({"list"}).Exit, 0);
}

// A request no varctl client sends, as any process of the user may: serve
// from inside the daemon is refused as a usage error, and nothing else goes.
TEST_F(DaemonTest, ARequestToServeIsRefusedAndTheDaemonServesOn) {
  Start();
  const int Fd = Connected();
  Varctl::Daemon::Request Serve;
  Serve.Directory = Directory.Path().string();
  Serve.Words = {"serve", "--json"};
  ASSERT_TRUE(Varctl::Daemon::SendFrame(Fd, Varctl::Daemon::EncodeRequest(Serve), 10000));
  Varctl::Daemon::FrameReader Reader;
  char Bytes[4096];
  // The reply may arrive in pieces, so the reader is fed until it no longer asks for more or the
  // daemon closes the connection.
  for (ssize_t Got; (Got = recv(Fd, Bytes, sizeof(Bytes), 0)) > 0;) {
    if (Reader.Feed(std::string_view(Bytes, static_cast<size_t>(Got))) !=
        Varctl::Daemon::FrameReader::State::NeedMore)
      break;
  }
  close(Fd);
  const std::optional<Varctl::Daemon::Reply> Answer = Varctl::Daemon::DecodeReply(Reader.Body());
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Exit, EXIT_USAGE);
  std::string Out, Err;
  // The reply carries its output as pieces marked with their stream. They are sorted apart here
  // because the message is expected on stderr and the JSON on stdout.
  for (const Varctl::Daemon::Chunk &Piece : Answer->Output)
    (Piece.To == Varctl::Daemon::Stream::Out ? Out : Err) += Piece.Bytes;
  EXPECT_NE(Err.find("serve runs from the command line, not through a daemon"), std::string::npos)
      << Err;
  EXPECT_NE(Out.find(R"("exit":2)"), std::string::npos) << Out;
  EXPECT_EQ(Client({"list"}).Exit, 0);
}

TEST_F(DaemonTest, RunOptionsWithASocketAndAMissingDaemonAreClearErrors) {
  // No daemon is started in this test. The two usage errors must come without one, and the last
  // client finds nobody at the socket.
  const ProgramResult Boots = Client({"--store", Store.string(), "list"});
  EXPECT_EQ(Boots.Exit, EXIT_USAGE);
  EXPECT_NE(Boots.Err.find("--store says how to boot; with --socket the daemon's boot is used"),
            std::string::npos)
      << Boots.Err;
  const ProgramResult NoSocket = RunProgram({VARCTL_PROGRAM, "serve"}, Directory.Path());
  EXPECT_EQ(NoSocket.Exit, EXIT_USAGE);
  EXPECT_NE(NoSocket.Err.find("serve needs --socket PATH"), std::string::npos) << NoSocket.Err;
  const ProgramResult Nobody = Client({"list"});
  EXPECT_EQ(Nobody.Exit, EXIT_FAILED);
  EXPECT_NE(Nobody.Err.find("cannot reach the daemon at " + Socket.string()), std::string::npos)
      << Nobody.Err;
}

} // namespace
