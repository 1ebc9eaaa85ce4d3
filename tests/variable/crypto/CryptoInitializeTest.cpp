// OpenSSL inside the partition: bound to MM pool before it allocates, and
// set up without the host's configuration file, environment or libraries.
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestEnvironment.h"
#include "variable/crypto/CryptoServices.h"

using namespace Ostrel;

namespace {

TEST(CryptoInitialize, OpenSslAllocatesFromMmPool) {
  const POOL_USAGE Before = CountingPool::Usage();
  void *Block = OPENSSL_malloc(100);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(Block) - 12, "cmhd", 4), 0);
  EXPECT_EQ(CountingPool::Usage().LiveBlocks, Before.LiveBlocks + 1);
  Block = OPENSSL_realloc(Block, 5000);
  ASSERT_NE(Block, nullptr);
  // The whole of the first block, 112 bytes with its header, has left the total; only the moved
  // block remains.
  EXPECT_EQ(CountingPool::Usage().LiveBytes, Before.LiveBytes + 5000 + 12);
  OPENSSL_free(Block);
  EXPECT_EQ(CountingPool::Usage(), Before);
}

// Requests also counts calls that fail, so an unchanged value shows that the pool was not even
// asked.
TEST(CryptoInitialize, ZeroSizeRequestsFromOpenSslYieldNullAndTakeNothing) {
  const size_t Requests = CountingPool::Requests();
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  EXPECT_EQ(OPENSSL_zalloc(0), nullptr);
  EXPECT_EQ(OPENSSL_realloc(nullptr, 0), nullptr);
  EXPECT_EQ(CountingPool::Requests(), Requests);
}

// The test environment made the first call. If this one had replaced OpenSSL's allocation
// functions, the small allocation below would no longer show up in the counter.
TEST(CryptoInitialize, ASecondCallSucceedsAndKeepsTheBinding) {
  EXPECT_EQ(CryptoInitialize(), EFI_SUCCESS);
  const size_t Allocations = CountingPool::Allocations();
  OPENSSL_free(OPENSSL_malloc(8));
  EXPECT_EQ(CountingPool::Allocations(), Allocations + 1);
}

TEST(CryptoInitialize, ReadsNoFileNoEnvironmentAndLoadsNoLibrary) {
  // These counts were recorded during setup, because a first initialization cannot be repeated in
  // the same process.
  const HOST_CALLS &Calls = CryptoStart().HostCalls;
  EXPECT_TRUE(Calls.None()) << Calls.Allocations << " host allocations, " << Calls.FileOpens
                            << " files, " << Calls.EnvironmentReads << " variables, "
                            << Calls.LibraryLoads << " libraries; first: " << Calls.FirstName;
}

// The probe itself sees what OpenSSL would ask of the host: each action runs
// in a child process, so that this one keeps OpenSSL as it was set up.
TEST(HostCallProbe, SeesOpenSslReadingItsConfigurationAndLoadingAProvider) {
  struct Case {
    const char *What;
    std::function<void()> Action;
    // A pointer to member lets one loop check a different counter for each case.
    unsigned HOST_CALLS::*Counter;
  };
  const Case Cases[] = {
      // Through a volatile: a compiler may drop a malloc whose block is only freed.
      {"the host heap",
       [] {
         void *volatile Block = std::malloc(16);
         std::free(Block);
       },
       &HOST_CALLS::Allocations},
      {"the configuration file's name from the environment",
       [] { (void)CONF_modules_load_file(nullptr, nullptr, 0); }, &HOST_CALLS::EnvironmentReads},
      {"the configuration file", [] { (void)CONF_modules_load_file(nullptr, nullptr, 0); },
       &HOST_CALLS::FileOpens},
      {"a provider from disk", [] { (void)OSSL_PROVIDER_load(nullptr, "legacy"); },
       &HOST_CALLS::LibraryLoads},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // Armed inside the child, after the fork, so that the counts cover the action and not what
      // the parent did before.
      ArmHostCallProbe();
      Each.Action();
      const unsigned Seen = DisarmHostCallProbe().*Each.Counter;
      // _exit skips the exit handlers and the flushing of output buffers inherited from the
      // parent. The exit code says whether the whole count went into the pipe.
      _exit(write(Pipe[1], &Seen, sizeof(Seen)) == sizeof(Seen) ? 0 : 1);
    }
    // The parent must give up its own write end before reading. If the child dies without writing,
    // the read then returns 0 and the test fails; with the end still open it would wait forever.
    close(Pipe[1]);
    unsigned Seen = 0;
    EXPECT_EQ(read(Pipe[0], &Seen, sizeof(Seen)), static_cast<ssize_t>(sizeof(Seen)));
    close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    // One is enough: how many files or variables OpenSSL tries on the way is its own affair.
    EXPECT_GT(Seen, 0u);
  }
}

} // namespace
