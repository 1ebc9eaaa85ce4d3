/*
 * Carries the hello with its two descriptors across the socket pair, and offers a short spin to
 * run before a blocking receive. SendHello and ReceiveHello mirror each other: both rely on one
 * struct-sized packet with a single SCM_RIGHTS record, memory descriptor first. SpinForMessage
 * consumes nothing and returns no result, so its caller must still receive.
 */
#include "platform/PartitionProtocol.h"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Platform::Protocol {

namespace {

constexpr int HELLO_DESCRIPTORS = 2;

} // namespace

int SendHello(int Socket, const Hello &Message, int MemoryFd, int NsBufferFd) {
  const int Fds[HELLO_DESCRIPTORS] = {MemoryFd, NsBufferFd};
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(Fds))] = {};
  iovec Vector{const_cast<Hello *>(&Message), sizeof(Message)};
  msghdr Header{};
  Header.msg_iov = &Vector;
  Header.msg_iovlen = 1;
  Header.msg_control = Control;
  Header.msg_controllen = sizeof(Control);
  cmsghdr *Rights = CMSG_FIRSTHDR(&Header);
  Rights->cmsg_level = SOL_SOCKET;
  Rights->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves; ReceiveHello compares
  // against this same length.
  Rights->cmsg_len = CMSG_LEN(sizeof(Fds));
  std::memcpy(CMSG_DATA(Rights), Fds, sizeof(Fds));
  ssize_t Sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that could kill
    // the sender.
    Sent = sendmsg(Socket, &Header, MSG_NOSIGNAL);
  } while (Sent < 0 && errno == EINTR);
  if (Sent == static_cast<ssize_t>(sizeof(Message)))
    return 0;
  // A short send sets no errno, so it gets an error number of its own.
  return Sent < 0 ? errno : EMSGSIZE;
}

HelloReceipt ReceiveHello(int Socket, Hello *Message, int *MemoryFd, int *NsBufferFd) {
  alignas(cmsghdr) char Control[CMSG_SPACE(HELLO_DESCRIPTORS * sizeof(int))] = {};
  iovec Vector{Message, sizeof(*Message)};
  msghdr Header{};
  Header.msg_iov = &Vector;
  Header.msg_iovlen = 1;
  Header.msg_control = Control;
  Header.msg_controllen = sizeof(Control);
  ssize_t Got;
  do {
    Got = recvmsg(Socket, &Header, MSG_CMSG_CLOEXEC);
  } while (Got < 0 && errno == EINTR);
  if (Got == 0)
    return HelloReceipt::SocketClosed;
  const cmsghdr *Rights = CMSG_FIRSTHDR(&Header);
  // Message may already be overwritten when this fails; the two descriptor outputs are written
  // only on success.
  if (Got != static_cast<ssize_t>(sizeof(*Message)) || Message->Type != Kind::Hello ||
      Rights == nullptr || Rights->cmsg_level != SOL_SOCKET || Rights->cmsg_type != SCM_RIGHTS ||
      Rights->cmsg_len != CMSG_LEN(HELLO_DESCRIPTORS * sizeof(int)))
    return HelloReceipt::Malformed;
  int Fds[HELLO_DESCRIPTORS];
  std::memcpy(Fds, CMSG_DATA(Rights), sizeof(Fds));
  *MemoryFd = Fds[0];
  *NsBufferFd = Fds[1];
  return HelloReceipt::Received;
}

void SpinForMessage(int Socket) {
  // A spin that the other side did not answer within means it is not
  // running beside us (one processor, or a busy machine): then block, and
  // try a spin again only now and then.
  static unsigned Unanswered = 0, Waits = 0;
  // Waits advances only after two unanswered spins in a row; from then on one call in 32 spins,
  // until an answered spin resets Unanswered.
  if (Unanswered >= 2 && ++Waits % 32 != 0)
    return;
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(SPIN_MICROSECONDS);
  do {
    char Peek;
    // MSG_PEEK leaves the packet queued for the caller. A result of 0 (closed) or a lasting error
    // also counts as an answer.
    if (recv(Socket, &Peek, sizeof(Peek), MSG_PEEK | MSG_DONTWAIT) >= 0 ||
        (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Unanswered = 0;
      return;
    }
  } while (std::chrono::steady_clock::now() < Deadline);
  Unanswered++;
}

} // namespace Platform::Protocol
