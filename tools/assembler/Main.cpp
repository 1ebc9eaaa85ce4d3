// partition-image: builds the partition's firmware volume and prints what a
// volume holds.
//
//   partition-image build --out FILE [--image NAME=PE32]...
//                                      write the partition's volume to FILE, with
//                                      the image of file NAME taken from PE32 (an
//                                      image with its own code) instead of bound
//   partition-image link --elf ELF --out PE32
//                                      the PE32 image of an image's link
//   partition-image print FILE         list the files and sections of a volume,
//                                      with the kind of each image (own code
//                                      or bound)
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "HostError.h"
#include "LinkedElf.h"
#include "PartitionVolume.h"

namespace {

constexpr const char *USAGE = "usage: partition-image build --out FILE [--image NAME=PE32]...\n"
                              "       partition-image link --elf ELF --out PE32\n"
                              "       partition-image print FILE\n";

// Status 2 stands for a wrong command line, while main returns 1 for a failure during the work.
// The text goes to stderr, so it never mixes with printed output.
int Usage(const std::string &Problem) {
  std::cerr << "partition-image: " << Problem << "\n" << USAGE;
  return 2;
}

std::vector<uint8_t> ReadFile(const std::string &In) {
  std::ifstream Stream(In, std::ios::binary);
  if (!Stream)
    throw Host::Error("cannot open " + In + ": " + std::strerror(errno));
  std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(Stream),
                             std::istreambuf_iterator<char>()};
  if (Stream.bad())
    throw Host::Error("cannot read " + In);
  return Bytes;
}

// Replaces Out only once the new file is complete.
void WriteFile(const std::string &Out, const std::vector<uint8_t> &Bytes) {
  std::string Temporary = Out + ".tmp";
  {
    std::ofstream Stream(Temporary, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char *>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));
    Stream.close();
    if (!Stream)
      throw Host::Error("cannot write " + Temporary + ": " + std::strerror(errno));
  }
  if (std::rename(Temporary.c_str(), Out.c_str()) != 0)
    throw Host::Error("cannot rename " + Temporary + " to " + Out + ": " + std::strerror(errno));
}

int Build(const std::vector<std::string> &Arguments) {
  std::string Out;
  PartitionAssembler::OwnCodeImages Images;
  for (size_t Index = 1; Index < Arguments.size(); Index += 2) {
    if (Index + 1 >= Arguments.size())
      return Usage(Arguments[Index] + " needs a value");
    const std::string &Value = Arguments[Index + 1];
    if (Arguments[Index] == "--out") {
      Out = Value;
    } else if (Arguments[Index] == "--image" && Value.find('=') != std::string::npos) {
      const std::string Name = Value.substr(0, Value.find('='));
      if (!Images.emplace(Name, ReadFile(Value.substr(Name.size() + 1))).second)
        return Usage("--image names " + Name + " twice");
    } else {
      return Usage("build takes --out FILE and --image NAME=PE32");
    }
  }
  if (Out.empty())
    return Usage("build takes --out FILE");
  WriteFile(Out, PartitionAssembler::BuildPartitionVolume(Images));
  return 0;
}

int Link(const std::vector<std::string> &Arguments) {
  if (Arguments.size() != 5 || Arguments[1] != "--elf" || Arguments[3] != "--out")
    return Usage("link takes --elf ELF --out PE32");
  const ImageTools::LinkedImage Image = ImageTools::ReadLinkedElf(ReadFile(Arguments[2]));
  WriteFile(Arguments[4], ImageTools::BuildLinkedImage(Image).Bytes);
  return 0;
}

int Print(const std::string &In) {
  const std::vector<uint8_t> Bytes = ReadFile(In);
  std::cout << PartitionAssembler::PrintPartitionVolume(Bytes);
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
    if (Arguments[0] == "build")
      return Build(Arguments);
    if (Arguments[0] == "link")
      return Link(Arguments);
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
