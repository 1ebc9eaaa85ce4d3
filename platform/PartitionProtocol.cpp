/*
 * Passes the first message between platform and partition together with two file descriptors, sent
 * as SCM_RIGHTS ancillary data. Both sides size the control data from the same count and use the
 * same order, memory first and normal-world buffer second, so a change to either must be made in
 * both functions.
 */
#include "platform/PartitionProtocol.h"

#include <sys/socket.h>

#include <cerrno>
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
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves; the receiver compares
  // against this same length.
  Rights->cmsg_len = CMSG_LEN(sizeof(Fds));
  std::memcpy(CMSG_DATA(Rights), Fds, sizeof(Fds));
  ssize_t Sent;
  do {
    Sent = sendmsg(Socket, &Header, MSG_NOSIGNAL);
  } while (Sent < 0 && errno == EINTR);
  if (Sent == static_cast<ssize_t>(sizeof(Message)))
    return 0;
  // A short send sets no errno, so it gets a nonzero code of its own.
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
  // A failed recvmsg also ends here, since Got is then -1. Message may already be overwritten at
  // this point, but the descriptor outputs are set only on Received.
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

} // namespace Platform::Protocol
