/*
 * Moves whole files between disk and memory in binary mode, so that no byte is translated on the
 * way; the text reader goes through the byte reader and fails as it does.
 */
#include "tests/support/FileBytes.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    throw std::runtime_error("cannot open " + Path.string());
  }
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

std::string ReadFileText(const std::filesystem::path &Path) {
  const std::vector<uint8_t> Bytes = ReadFileBytes(Path);
  return {Bytes.begin(), Bytes.end()};
}

std::filesystem::path WriteFileBytes(const std::filesystem::path &Path,
                                     const std::vector<uint8_t> &Bytes) {
  std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
  Stream.write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
  // Closing flushes what is still buffered, so the check after it also sees a write that fails
  // only at that point.
  Stream.close();
  if (!Stream) {
    throw std::runtime_error("cannot write " + Path.string());
  }
  return Path;
}
