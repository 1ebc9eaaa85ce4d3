// A stand-in for the partition program that misbehaves on purpose, for the
// tests that show a hostile or broken partition cannot hang or crash the
// platform. It speaks the platform's socket protocol, completes start-up at
// once, and then does with every request what the file "mode" beside the
// path it was started by says (the platform starts its partition with a
// clean environment, so a test starts it through a link in a directory of
// its own, and writes the mode there before each boot):
//
//   serve    complete it with report code 0
//   fds      complete it with the number of descriptors it holds beyond
//            stdin, stdout, stderr and its socket
//   flood    send calls without ever reading a reply
//   chatter  make calls forever, reading each reply
//   garbage  send a packet that is no message
//   exit     exit with status 5
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "Ffa.h"
#include "platform/PartitionProtocol.h"

namespace {

using namespace Platform::Protocol;

constexpr int Socket = PARTITION_SOCKET_FD;

void SendCall(uint32_t W0, uint32_t W3 = 0, uint32_t W4 = 0) {
  Call Out{Kind::Call, {W0, 0, 0, W3, W4, 0, 0, 0}};
  if (send(Socket, &Out, sizeof(Out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(Out)))
    _exit(0); // the platform is gone
}

void AwaitReply() {
  Reply In{};
  if (recv(Socket, &In, sizeof(In), 0) != static_cast<ssize_t>(sizeof(In)))
    _exit(0);
}

void Complete(uint32_t ReportCode) {
  SendCall(FFA_MSG_SEND_DIRECT_RESP, EVENT_COMPLETE_ID, ReportCode);
}

uint32_t ExtraDescriptors() {
  uint32_t Count = 0;
  DIR *Directory = opendir("/proc/self/fd");
  if (Directory == nullptr)
    return 0xFFFFFFFF;
  const int Own = dirfd(Directory);
  while (const dirent *Entry = readdir(Directory)) {
    if (Entry->d_name[0] == '.')
      continue;
    const int Fd = std::atoi(Entry->d_name);
    if (Fd > Socket && Fd != Own)
      ++Count;
  }
  closedir(Directory);
  return Count;
}

// The first line of the mode file beside Started; "serve" without one. The
// file is closed again before anything is served.
std::string ChosenMode(const std::string &Started) {
  std::ifstream Chosen(Started.substr(0, Started.rfind('/') + 1) + "mode");
  std::string Mode = "serve";
  std::getline(Chosen, Mode);
  return Mode;
}

} // namespace

int main(int, char **argv) {
  const std::string Mode = ChosenMode(argv[0]);

  // The hello and its two memory descriptors, which this program never maps.
  Hello Message{};
  int MemoryFd = -1;
  int NsBufferFd = -1;
  if (ReceiveHello(Socket, &Message, &MemoryFd, &NsBufferFd) != HelloReceipt::Received)
    return 1;
  close(MemoryFd);
  close(NsBufferFd);

  Complete(0);
  for (;;) {
    AwaitReply(); // the next request
    if (Mode == "fds") {
      Complete(ExtraDescriptors());
    } else if (Mode == "flood") {
      for (;;)
        SendCall(FFA_VERSION, 0);
    } else if (Mode == "chatter") {
      for (;;) {
        SendCall(FFA_VERSION, 0);
        AwaitReply();
      }
    } else if (Mode == "garbage") {
      const char Junk[3] = {'b', 'a', 'd'};
      send(Socket, Junk, sizeof(Junk), MSG_NOSIGNAL);
      pause();
    } else if (Mode == "exit") {
      _exit(5);
    } else {
      Complete(0); // serve, and any name that is no mode
    }
  }
}
