// What the platform process and the partition process say to each other over
// their socket pair (SOCK_SEQPACKET: one message per packet, EOF when the
// other side is gone).
//
//   platform -> partition  Hello       once, first: the memory map, with the
//                                      partition-memory and normal-world memfds
//                                      attached (SCM_RIGHTS)
//   partition -> platform  Call        the eight words of one supervisor call
//   platform -> partition  Reply       its four reply words, and the page
//                                      protection the partition must apply to
//                                      its own mapping before it goes on (a
//                                      real SPM edits the page tables itself)
//   partition -> platform  Notice      host-side facts the front shows: an image
//                                      the binding starts, what its entry
//                                      returned, an image it refused, or why
//                                      the partition program could not start
//
// One supervisor call is exactly one Call and one Reply. Notices need no answer.
// The hello, the one message that carries descriptors, is sent and received
// only through SendHello and ReceiveHello.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace Platform::Protocol {

enum class Kind : uint32_t {
  Hello = 0x48454C4F,  // "HELO"
  Call = 0x43414C4C,   // "CALL"
  Reply = 0x52504C59,  // "RPLY"
  Notice = 0x4E4F5443, // "NOTC"
};

// How the partition must map a range of its own memory after a reply.
enum class Access : uint32_t {
  Unchanged = 0,
  ReadOnly = 1,
  ReadWrite = 2,
  ReadExecute = 3, // read-only code: never writable and executable at once
};

// The mmap protection of a mode other than Unchanged.
inline int ProtectionOf(Access Mode) {
  switch (Mode) {
  case Access::ReadOnly:
    return PROT_READ;
  case Access::ReadExecute:
    return PROT_READ | PROT_EXEC;
  default:
    return PROT_READ | PROT_WRITE;
  }
}

struct Protection {
  uint32_t Address; // page aligned
  uint32_t Length;  // whole pages
  Access Mode;
};

struct Hello {
  Kind Type;
  uint32_t MemoryBase;
  uint32_t MemorySize;
  uint32_t NsBufferBase;
  uint32_t NsBufferSize;
  uint32_t BootInfoAddress;
  uint32_t ProtectionCount;
  Protection Initial[8]; // applied once both mappings are in place
};

struct Call {
  Kind Type;
  uint32_t Words[8];
};

struct Reply {
  Kind Type;
  uint32_t Words[4];
  Protection Apply;
};

enum class NoticeKind : uint32_t {
  ImageStarting = 1, // the binding is about to call the image's native entry
  ImageReturned = 2, // that entry returned Status
  ImageRefused = 3,  // the binding did not start the image at EntryPoint (Status)
  StartFailed = 4,   // the partition program could not set itself up (Text says why)
  CoreChecked = 5,   // the core's own relocated descriptor was checked (Status, Text)
};

struct Notice {
  Kind Type;
  NoticeKind What;
  uint32_t EntryPoint; // the descriptor's address (Thumb bit masked)
  uint32_t Status;     // an EFI_STATUS
  char Name[16];       // the image's name, NUL-terminated; empty when unknown
  char Text[192];      // NUL-terminated detail
};

// The same on every machine the two programs are built for: a platform
// built for this host may serve a partition program built for Arm.
static_assert(sizeof(Protection) == 12 && offsetof(Protection, Mode) == 8);
static_assert(sizeof(Hello) == 124 && offsetof(Hello, Initial) == 28);
static_assert(sizeof(Call) == 36 && offsetof(Call, Words) == 4);
static_assert(sizeof(Reply) == 32 && offsetof(Reply, Apply) == 20);
static_assert(sizeof(Notice) == 224 && offsetof(Notice, Name) == 16 &&
              offsetof(Notice, Text) == 32);

// The descriptor the partition program receives its socket on.
inline constexpr int PARTITION_SOCKET_FD = 3;
inline constexpr const char *SOCKET_OPTION = "--platform-socket";

// Sends Message on Socket with the partition-memory and normal-world memfds
// attached. Returns 0, or the errno of the failed send.
int SendHello(int Socket, const Hello &Message, int MemoryFd, int NsBufferFd);

enum class HelloReceipt {
  Received,     // *Message and both descriptors (close-on-exec) are filled
  SocketClosed, // the platform went away before it said hello
  Malformed,    // what came is no hello with its two descriptors
};
HelloReceipt ReceiveHello(int Socket, Hello *Message, int *MemoryFd, int *NsBufferFd);

// How long one side looks for the other's message before it blocks. The
// answer to a request that does no slow work comes within it, and a process
// that would sleep for it pays the other's wake-up on every message; a
// slower answer (an RPMB write's sync) costs no more than this of spinning.
inline constexpr unsigned SPIN_MICROSECONDS = 30;

// Looks for a message on Socket for up to SPIN_MICROSECONDS, giving the
// processor up between looks so that on a busy or single processor the
// other side can run. Returns when one is there (or the socket has closed or
// failed, which the caller's own receive then reports), or when the time is
// over; the caller then blocks as before.
void SpinForMessage(int Socket);

} // namespace Platform::Protocol
