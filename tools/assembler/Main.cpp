// partition-image: builds the partition's firmware volume and prints what a
// volume holds.
//
//   partition-image build --out FILE   write the partition's volume to FILE
//   partition-image print FILE         list the files and sections of a volume
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "HostError.h"
#include "PartitionVolume.h"
#include "VolumeReader.h"

namespace {

constexpr const char *USAGE = "usage: partition-image build --out FILE\n"
                              "       partition-image print FILE\n";

int Usage(const std::string &Problem) {
  std::cerr << "partition-image: " << Problem << "\n" << USAGE;
  return 2;
}

int Build(const std::string &Out) {
  std::vector<uint8_t> Volume = PartitionAssembler::BuildPartitionVolume();
  std::string Temporary = Out + ".tmp";
  {
    std::ofstream Stream(Temporary, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char *>(Volume.data()),
                 static_cast<std::streamsize>(Volume.size()));
    Stream.close();
    if (!Stream)
      throw Host::Error("cannot write " + Temporary + ": " + std::strerror(errno));
  }
  // Replace the old volume only once the new one is complete.
  if (std::rename(Temporary.c_str(), Out.c_str()) != 0)
    throw Host::Error("cannot rename " + Temporary + " to " + Out + ": " + std::strerror(errno));
  return 0;
}

int Print(const std::string &In) {
  std::ifstream Stream(In, std::ios::binary);
  if (!Stream)
    throw Host::Error("cannot open " + In + ": " + std::strerror(errno));
  std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(Stream),
                             std::istreambuf_iterator<char>()};
  if (Stream.bad())
    throw Host::Error("cannot read " + In);
  std::cout << VolumeTools::PrintVolume(VolumeTools::ReadVolume(Bytes),
                                        PartitionAssembler::PartitionGuidNames());
  return 0;
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Arguments(Argv + 1, Argv + Argc);
  try {
    if (Arguments.empty())
      return Usage("no command given");
    if (Arguments[0] == "--help" || Arguments[0] == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (Arguments[0] == "build") {
      if (Arguments.size() != 3 || Arguments[1] != "--out")
        return Usage("build takes --out FILE");
      return Build(Arguments[2]);
    }
    if (Arguments[0] == "print") {
      if (Arguments.size() != 2)
        return Usage("print takes one FILE");
      return Print(Arguments[1]);
    }
    return Usage("unknown command '" + Arguments[0] + "'");
  } catch (const std::exception &Error) {
    std::cerr << "partition-image: " << Error.what() << "\n";
    return 1;
  }
}
