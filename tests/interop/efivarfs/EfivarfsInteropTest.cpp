// efivar, efibootmgr, efitools and mokutil as they come, on `varctl mount`
// over a fresh store: each tool runs in the mount namespace of
// `varctl mount --namespace`, and what it did is read back through varctl
// on the same store once the mount has ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

constexpr const char *VENDOR = "11111111-2222-3333-4444-555555555555";
// Lower case, because it is matched against what efivar prints and becomes part of a file name on
// the mount, while `varctl list` prints letters in upper case, as the MokNew check expects. VENDOR
// has digits only and matches either way.
constexpr const char *GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Run starts a new varctl process on the store file, so a later Run sees only what an earlier one
// left in that file. OnDaemon instead talks to the one process StartDaemon leaves running, whose
// boot lasts from call to call. Shell runs in the machine's own namespace, InNamespace in the one
// varctl makes for the script.
class EfivarfsInterop : public ::testing::Test {
protected:
  void SetUp() override {
    // The tools run on a real mount: without FUSE this test fails, it is not passed over.
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0)
        << "/dev/fuse cannot be opened for reading and writing: varctl mount cannot mount";
  }

  // Does nothing unless StartDaemon left a pid file. After the signal it polls with `kill -0` for
  // at most 300 * 0.1 s = 30 s, so that the daemon has let go of its store before Scratch, a
  // member, is destroyed. A daemon the test has already ended just makes the kill fail, which is
  // ignored.
  void TearDown() override {
    if (std::filesystem::exists(Scratch / "serve.pid"))
      (void)Shell("kill $(cat serve.pid); n=0; while kill -0 $(cat serve.pid) 2>/dev/null; do "
                  "n=$((n+1)); [ $n -lt 300 ] || break; sleep 0.1; done");
  }

  // A daemon (varctl serve) on the test's store, until the test ends.
  void StartDaemon() {
    // The shell puts the daemon in the background, notes its pid for TearDown, then waits until
    // the socket exists, since a client started earlier would have nothing to connect to. After
    // 600 * 0.1 s = 60 s it gives up with status 9, which the assertion reports.
    const ProgramResult Started =
        Shell(ProgramInShell(VARCTL_PROGRAM) + " serve --socket " + ShellQuoted(Socket()) +
              " --store store --volume " + PARTITION_VOLUME +
              " 2>serve.err & echo $! > serve.pid\n"
              "n=0; until [ -S sock ]; do n=$((n+1)); [ $n -lt 600 ] || exit 9; sleep 0.1; done");
    ASSERT_EQ(Started.Exit, 0) << "the daemon did not start";
  }
  // The file that StartDaemon's loop polls as `sock`; the message a mount leaves when its daemon
  // goes away is expected to hold this same path.
  std::string Socket() const { return (Scratch / "sock").string(); }
  // varctl on the daemon's boot.
  ProgramResult OnDaemon(std::vector<std::string> Words) const {
    // The options go before the subcommand: {"get", "Timeout"} becomes `varctl --socket
    // <scratch>/sock get Timeout`. Store and volume are not named here, as the daemon was given
    // them at its start.
    Words.insert(Words.begin(), {VARCTL_PROGRAM, "--socket", Socket()});
    return RunProgram(Words, Scratch.Path());
  }

  // varctl on the test's store.
  std::vector<std::string> Varctl(std::vector<std::string> Words) const {
    std::vector<std::string> Argv = {VARCTL_PROGRAM, "--store", (Scratch / "store").string(),
                                     "--volume", PARTITION_VOLUME};
    Argv.insert(Argv.end(), Words.begin(), Words.end());
    return Argv;
  }
  ProgramResult Run(std::vector<std::string> Words) const {
    return RunProgram(Varctl(std::move(Words)), Scratch.Path());
  }
  // Script run by sh in the namespace of `varctl mount --namespace`, in the
  // scratch directory.
  ProgramResult InNamespace(const std::string &Script) const { return Run(NamespaceWords(Script)); }
  // With `-e` the script stops at its first failing command, so an exit status of 0 stands for
  // every tool in it; a step that is expected to fail has to sit in an `if` or before `||`. The
  // `cd` lets scripts name files such as PK.auth without a path.
  static std::vector<std::string> NamespaceWords(const std::string &Script,
                                                 const std::string &Dir) {
    return {"mount", "--namespace", "--", "sh", "-ec", "cd " + ShellQuoted(Dir) + "\n" + Script};
  }
  // Kept apart from InNamespace so that the same words can also go to OnDaemon, for a mount over
  // the daemon's boot.
  std::vector<std::string> NamespaceWords(const std::string &Script) const {
    return NamespaceWords(Script, Scratch.Path().string());
  }
  // The data of a variable, in hex, as `varctl get` prints it.
  std::string Hex(const std::string &Name, const std::string &Guid) const {
    // A failed read is recorded but does not stop the test. The output keeps its final newline, so
    // expected values end in one too. Guid may be the word `global` instead of a GUID.
    const ProgramResult Got = Run({"get", Name, "--guid", Guid});
    EXPECT_EQ(Got.Exit, 0) << Name << ": " << Got.Err;
    return Got.Out;
  }
  ProgramResult Shell(const std::string &Command) const {
    return RunCommand(Command, Scratch.Path());
  }

  // Holds the store, the socket, the pid file and all that the scripts write. GoogleTest builds a
  // new fixture for each test, so no variable passes from one test to the next.
  ScratchDirectory Scratch{"efivarfs-interop"};
};

TEST_F(EfivarfsInterop, EfivarListsPrintsAndWritesWithExplicitAttributes) {
  ASSERT_EQ(Run({"set", "Foo", "--guid", VENDOR, "--attrs", "NV,BS,RT", "--string", "hello"}).Exit,
            0);
  // Foo is printed before the append, so the dump shows `hello` alone. `printf` adds no newline,
  // which keeps the data at 7 bytes. Attributes 7 is NV (1) + BS (2) + RT (4).
  const ProgramResult Tool =
      InNamespace(std::string("printf 'written' > data\n") + "efivar --list\n" +
                  "efivar --print --name " + VENDOR + "-Foo\n" + "efivar --write --name " + VENDOR +
                  "-Bar --attributes 7 --fromfile data\n" + "efivar --append --name " + VENDOR +
                  "-Foo --fromfile data\n");
  ASSERT_EQ(Tool.Exit, 0) << Tool.Out << Tool.Err;
  EXPECT_NE(Tool.Out.find(std::string(VENDOR) + "-Foo\n"), std::string::npos) << Tool.Out;
  // The test never sets SetupMode: the listing must also show variables that are there without it.
  EXPECT_NE(Tool.Out.find(std::string(GLOBAL) + "-SetupMode\n"), std::string::npos) << Tool.Out;
  EXPECT_NE(Tool.Out.find("68 65 6c 6c 6f"), std::string::npos) << Tool.Out; // "hello"
  EXPECT_EQ(Hex("Bar", VENDOR), "7772697474656e\n");                         // "written"
  // The append keeps the old bytes in front: the 5 of `hello`, then the 7 of `written`, 12 in all.
  EXPECT_EQ(Hex("Foo", VENDOR), "68656c6c6f7772697474656e\n");
  const ProgramResult Listed = Run({"list"});
  EXPECT_NE(Listed.Out.find(std::string(VENDOR) + " NV,BS,RT 7 Bar"), std::string::npos)
      << Listed.Out;
}

// Over a daemon's boot, after the end of DXE: the service checks every boot
// entry efibootmgr writes.
TEST_F(EfivarfsInterop, EfibootmgrMakesOrdersTimesAndDeletesBootEntriesAfterTheEndOfDxe) {
  // efibootmgr reads the partition table to describe the partition in a boot entry, so it needs a
  // real GPT disk; an image with one EFI system partition is enough.
  ASSERT_EQ(Shell("truncate -s 8M disk.img && printf 'label: gpt\\nsize=4M, "
                  "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n' | sfdisk -q disk.img")
                .Exit,
            0);
  const ProgramResult Attached = Shell("losetup --find --show --partscan disk.img");
  ASSERT_EQ(Attached.Exit, 0) << "no loop device for efibootmgr's disk: " << Attached.Err;
  // losetup ends the device name with a newline, which would cut the efibootmgr commands below in
  // two.
  const std::string Loop = Attached.Out.substr(0, Attached.Out.find('\n'));
  // Detaches the loop device however the test body ends, also when an ASSERT returns early, and
  // before TearDown and the removal of Scratch, where the image lies.
  struct Detach {
    std::string Device;
    ~Detach() { (void)RunCommand("losetup -d " + Device, "/"); }
  } Detached{Loop};
  StartDaemon();
  // Sent before efibootmgr runs, and to the daemon, so that the tool's writes fall in the same
  // boot and after the event.
  ASSERT_EQ(OnDaemon({"event", "end-of-dxe"}).Exit, 0);

  // The two entries become Boot0000 and Boot0001. The order is set to 0001,0000, and deleting
  // Boot0000 also takes it out of BootOrder, which leaves 0001 alone.
  std::vector<std::string> Words = NamespaceWords(
      "efibootmgr -q -c -d " + Loop + " -p 1 -L First -l '\\EFI\\first\\boot.efi'\n" +
      "efibootmgr -q -c -d " + Loop + " -p 1 -L Second -l '\\EFI\\second\\boot.efi'\n" +
      "efibootmgr -q -o 0001,0000\n" + "efibootmgr -q -t 7\n" + "efibootmgr -q -b 0000 -B\n" +
      "efibootmgr -v\n");
  const ProgramResult Tool = OnDaemon(Words);
  ASSERT_EQ(Tool.Exit, 0) << Tool.Out << Tool.Err;
  EXPECT_NE(Tool.Out.find("Boot0001* Second\tHD(1,GPT,"), std::string::npos) << Tool.Out;
  EXPECT_NE(Tool.Out.find("File(\\EFI\\second\\boot.efi)"), std::string::npos) << Tool.Out;

  // Hides the fixture's Hex, which would start a varctl of its own on the store file; here the
  // daemon that is running must answer.
  const auto Hex = [&](const std::string &Name) {
    const ProgramResult Got = OnDaemon({"get", Name});
    EXPECT_EQ(Got.Exit, 0) << Name << ": " << Got.Err;
    return Got.Out;
  };
  // BootOrder and Timeout hold 16-bit little-endian numbers: 0x0001 reads as 0100 and 7 as 0700.
  EXPECT_EQ(Hex("BootOrder"), "0100\n");
  EXPECT_EQ(Hex("Timeout"), "0700\n");
  EXPECT_EQ(OnDaemon({"get", "Boot0000"}).Exit, 1);
  // The checks are there: the entry cut short is refused.
  ASSERT_EQ(OnDaemon({"get", "Boot0001", "--out", (Scratch / "entry").string()}).Exit, 0);
  // A boot entry starts with 4 bytes of attributes and a 2-byte length, so 5 bytes end inside its
  // fixed header.
  ASSERT_EQ(Shell("head -c 5 entry > short").Exit, 0);
  const ProgramResult Refused =
      OnDaemon({"set", "Boot0001", "--attrs", "NV,BS,RT", "--file", (Scratch / "short").string()});
  EXPECT_EQ(Refused.Exit, 1) << Refused.Err;
  // Exit status 1 alone would prove little, as reading the deleted Boot0000 gives it too; the
  // status name shows that the service turned the data down.
  EXPECT_NE(Refused.Err.find("EFI_INVALID_PARAMETER"), std::string::npos) << Refused.Err;
}

// The mount over a daemon sees the daemon's volatile variables, and ends,
// unmounted, when the daemon goes away.
TEST_F(EfivarfsInterop, AMountOverADaemonEndsWhenTheDaemonGoesAway) {
  StartDaemon();
  // Without NV the variable lives only in the daemon's boot, so the mount can show it only by
  // asking the daemon.
  ASSERT_EQ(
      OnDaemon({"set", "Fleeting", "--guid", VENDOR, "--attrs", "BS,RT", "--string", "v"}).Exit, 0);
  // One shell runs it all, because `wait` gives the status of its own children only. The daemon is
  // killed after the reads and writes, so they meet a live service. `iflag=fullblock` makes dd
  // gather the pipe's pieces into a single write of 4 + 20000 bytes; otherwise short reads could
  // go out as several smaller writes. `|| true` covers grep, which fails when it counts 0 lines.
  const ProgramResult Ran =
      Shell("mkdir vars\n" + ProgramInShell(VARCTL_PROGRAM) + " --socket " + ShellQuoted(Socket()) +
            " mount \"$PWD/vars\" 2>mount.err & pid=$!\n" +
            "n=0; until grep -q \" $PWD/vars fuse.efivarfs \" /proc/self/mounts; do "
            "n=$((n+1)); [ $n -lt 600 ] || exit 9; sleep 0.1; done\n" +
            "od -An -tx1 vars/Fleeting-" + VENDOR + "\n" +
            // One write of more than the service takes in a request.
            "{ printf '\\007\\000\\000\\000'; head -c 20000 /dev/zero; } | "
            "dd of=vars/Big-" +
            VENDOR + " bs=30000 iflag=fullblock 2>&1 | grep -o 'File too large' || true\n" +
            "kill $(cat serve.pid)\n"
            "wait $pid; echo \"exit $?\"\n"
            "grep -c \" $PWD/vars \" /proc/self/mounts || true\n"
            "cat mount.err\n");
  // An efivarfs file is 4 bytes of little-endian attributes, then the data: BS (2) + RT (4) = 6,
  // then `v`, 0x76.
  EXPECT_NE(Ran.Out.find(" 06 00 00 00 76\n"), std::string::npos) << Ran.Out << Ran.Err;
  EXPECT_NE(Ran.Out.find("File too large\n"), std::string::npos) << Ran.Out << Ran.Err;
  // Status 3 marks the loss of the daemon, where a mount ended on request gives 0; the 0 after it
  // is the count of mounts left on the directory.
  EXPECT_NE(Ran.Out.find("exit 3\n0\n"), std::string::npos) << Ran.Out << Ran.Err;
  EXPECT_NE(Ran.Out.find("the daemon at " + Socket() + " went away; unmounted"), std::string::npos)
      << Ran.Out;
}

// Keys made by openssl, lists and signed updates made by efitools, each
// signed at its own second, as efi-updatevar's own signing needs.
constexpr const char *MAKE_KEYS =
    "for n in PK KEK db; do\n"
    "  openssl req -quiet -new -x509 -newkey rsa:2048 -subj /CN=$n/ -keyout $n.key -out $n.crt "
    "-days 365 -nodes -sha256 2>/dev/null\n"
    "  cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 $n.crt $n.esl\n"
    "done\n"
    "sign-efi-sig-list -t '2024-01-01 00:00:01' -k PK.key -c PK.crt PK PK.esl PK.auth\n"
    "sign-efi-sig-list -t '2024-01-01 00:00:02' -k PK.key -c PK.crt KEK KEK.esl KEK.auth\n"
    "sign-efi-sig-list -t '2024-01-01 00:00:03' -k PK.key -c PK.crt PK /dev/null noPK.auth\n";

TEST_F(EfivarfsInterop, EfitoolsReadAndEnrolTheKeys) {
  ASSERT_EQ(Shell(std::string(MAKE_KEYS) + " >/dev/null").Exit, 0);
  // The order follows the chain of trust: once PK is in, KEK.auth must carry PK's signature, and
  // the db update, signed here by efi-updatevar itself, is accepted through KEK.
  const ProgramResult Tool = InNamespace("efi-readvar\n"
                                         "efi-updatevar -f PK.auth PK\n"
                                         "efi-updatevar -f KEK.auth KEK\n"
                                         "efi-updatevar -c db.crt -k KEK.key db\n"
                                         "echo enrolled\n"
                                         "efi-readvar\n");
  ASSERT_EQ(Tool.Exit, 0) << Tool.Out << Tool.Err;
  // The echoed word splits the output into the listings before and after enrolment. It is sure to
  // be there, since the script would have stopped with an error before reaching it.
  const std::string Before = Tool.Out.substr(0, Tool.Out.find("enrolled"));
  const std::string After = Tool.Out.substr(Tool.Out.find("enrolled"));
  for (const char *Key : {"PK", "KEK", "db", "dbx"})
    EXPECT_NE(Before.find(std::string("Variable ") + Key + " has no entries"), std::string::npos)
        << Before;
  for (const char *Subject : {"CN=PK", "CN=KEK", "CN=db"})
    EXPECT_NE(After.find(Subject), std::string::npos) << After;

  // Read by a new varctl after the mount has ended, so the keys must have reached the store.
  const ProgramResult State = Run({"secure-boot"});
  EXPECT_NE(State.Out.find("SetupMode         0 (user mode)"), std::string::npos) << State.Out;
  for (const char *Line : {"PK                1 signature\n  X.509 CN=PK",
                           "KEK               1 signature\n  X.509 CN=KEK",
                           "db                1 signature\n  X.509 CN=db"})
    EXPECT_NE(State.Out.find(Line), std::string::npos) << State.Out;
}

TEST_F(EfivarfsInterop, PkStaysWhenUnlinkedAndGoesWithASignedEmptyWrite) {
  ASSERT_EQ(Shell(std::string(MAKE_KEYS) + " >/dev/null").Exit, 0);
  const std::string Pk = std::string("/sys/firmware/efi/efivars/PK-") + GLOBAL;
  // `chattr -i` comes first because efivarfs marks such files immutable, and rm would then fail
  // for that reason and not by the service's answer. The `if` keeps `-e` from ending the script
  // when rm fails. noPK.auth signs an empty list, which deletes PK; its time is 2 s after
  // PK.auth's, as an authenticated write must be newer than the last.
  const ProgramResult Tool = InNamespace("efi-updatevar -f PK.auth PK\n"
                                         "chattr -i " +
                                         Pk + "\n" + "if rm " + Pk +
                                         " 2>rm.err; then echo removed; fi\n"
                                         "cat rm.err\n"
                                         "test -e " +
                                         Pk +
                                         " && echo stays\n"
                                         "efi-updatevar -f noPK.auth PK\n"
                                         "test -e " +
                                         Pk + " || echo gone\n");
  ASSERT_EQ(Tool.Exit, 0) << Tool.Out << Tool.Err;
  EXPECT_EQ(Tool.Out.find("removed"), std::string::npos) << Tool.Out;
  EXPECT_NE(Tool.Out.find("Invalid argument\nstays\n"), std::string::npos) << Tool.Out;
  EXPECT_NE(Tool.Out.find("gone\n"), std::string::npos) << Tool.Out;
  EXPECT_EQ(Run({"get", "PK"}).Exit, 1);
  // Without a PK the platform is back in setup mode.
  EXPECT_EQ(Hex("SetupMode", "global"), "01\n");
}

TEST_F(EfivarfsInterop, MokutilShowsTheSecureBootStateAndTheEnrolledKeys) {
  ASSERT_EQ(Shell(std::string(MAKE_KEYS) + " >/dev/null").Exit, 0);
  // MokListRT is shim's; without a shim it is written here, as shim would
  // leave it for the OS: a volatile list of the keys it trusts.
  const ProgramResult Tool = InNamespace(
      "mokutil --sb-state\n"
      "efivar --write --name 605dab50-e046-4300-abb6-3dd810dd8b23-MokListRT --attributes 6 "
      "--fromfile db.esl\n"
      "mokutil --list-enrolled\n"
      "efi-updatevar -f PK.auth PK\n"
      "mokutil --sb-state\n"
      "mokutil --pk\n"
      // A key for shim to enrol at the next boot, with the password's hash.
      "openssl x509 -in KEK.crt -outform der -out KEK.der\n"
      "mokutil --generate-hash=secret > hash\n"
      "mokutil --import KEK.der --hash-file hash\n"
      "echo new:\n"
      "mokutil --list-new\n");
  ASSERT_EQ(Tool.Exit, 0) << Tool.Out << Tool.Err;
  EXPECT_NE(Tool.Out.find("SecureBoot disabled\nPlatform is in Setup Mode\n"), std::string::npos)
      << Tool.Out;
  // db.esl was written to MokListRT only and never enrolled in db, so this subject can come only
  // from the MokListRT listing.
  EXPECT_NE(Tool.Out.find("Subject: CN=db"), std::string::npos) << Tool.Out;
  // The same mount reported `disabled` before PK was enrolled, so the change shows without a new
  // mount.
  EXPECT_NE(Tool.Out.find("SecureBoot enabled\n"), std::string::npos) << Tool.Out;
  EXPECT_NE(Tool.Out.find("Subject: CN=PK"), std::string::npos) << Tool.Out;
  EXPECT_EQ(Hex("SecureBoot", "global"), "01\n");
  // The search starts at the echoed `new:`, so that only the listing of keys waiting for enrolment
  // counts.
  EXPECT_NE(Tool.Out.find("Subject: CN=KEK", Tool.Out.find("new:")), std::string::npos) << Tool.Out;
  const ProgramResult Listed = Run({"list"});
  // `mokutil --import` leaves its request to shim in these two variables. Each piece is looked for
  // on its own, not as one line.
  for (const char *Line :
       {"605DAB50-E046-4300-ABB6-3DD810DD8B23 NV,BS,RT ", " MokNew\n", " MokAuth\n"})
    EXPECT_NE(Listed.Out.find(Line), std::string::npos) << Listed.Out;
}

// The mount on a directory of the machine's own namespace, where libefivar
// is pointed at it, ended by fusermount3 -u and by SIGTERM alike.
TEST_F(EfivarfsInterop, APlainMountServesEfivarAndEndsCleanly) {
  ASSERT_EQ(Run({"set", "Foo", "--guid", VENDOR, "--attrs", "NV,BS,RT", "--string", "hi"}).Exit, 0);
  std::string Start = ProgramInShell(VARCTL_PROGRAM) + " --store store --volume " +
                      PARTITION_VOLUME + " mount \"$PWD/vars\" 2>mount.err & pid=$!\n";
  const std::string Mounted = "n=0; until grep -q \" $PWD/vars fuse.efivarfs \" /proc/self/mounts; "
                              "do n=$((n+1)); [ $n -lt 600 ] || exit 9; sleep 0.1; done\n";
  // Both passes use the same directory and store, so the second also shows that the first left
  // them free to mount again.
  for (const std::string Stop : {"fusermount3 -u \"$PWD/vars\"", "kill -TERM $pid"}) {
    SCOPED_TRACE(Stop);
    // `set -e` stops at a failing tool, but is turned off before `wait` so that a bad status of
    // the mount is printed and not lost. `$pid` in the second Stop is set by Start in this same
    // shell.
    const ProgramResult Ran = Shell("set -e; mkdir -p vars\n" + Start + Mounted +
                                    "EFIVARFS_PATH=\"$PWD/vars/\" efivar --print --name " + VENDOR +
                                    "-Foo\n" + "stat -c '%s %A' vars/Foo-" + VENDOR + "\n" + Stop +
                                    "\nset +e; wait $pid; echo \"exit $?\"\n"
                                    "grep -c \" $PWD/vars \" /proc/self/mounts || true\n"
                                    "cat mount.err\n");
    EXPECT_NE(Ran.Out.find("68 69"), std::string::npos) << Ran.Out << Ran.Err;
    // The size counts the attributes too: 4 bytes and the 2 of `hi` make 6.
    EXPECT_NE(Ran.Out.find("6 -rw-r--r--\n"), std::string::npos) << Ran.Out;
    EXPECT_NE(Ran.Out.find("exit 0\n0\n"), std::string::npos) << Ran.Out << Ran.Err;
    EXPECT_NE(Ran.Out.find("the variables are on"), std::string::npos) << Ran.Out;
  }
}

} // namespace
