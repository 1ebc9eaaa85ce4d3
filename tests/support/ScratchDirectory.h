// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the owner goes away, whichever way the
// test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class ScratchDirectory {
public:
  // Prefix names the directory ("front" gives /tmp/front-XXXXXX). Throws
  // std::system_error when it cannot be made.
  explicit ScratchDirectory(const std::string &Prefix);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  const std::filesystem::path &Path() const { return Where; }
  std::filesystem::path operator/(const std::filesystem::path &Name) const { return Where / Name; }

private:
  std::filesystem::path Where;
};

// The whole content of a file (empty when it cannot be read), and a file
// made to hold exactly Content.
std::vector<uint8_t> FileBytes(const std::filesystem::path &Path);
void WriteFile(const std::filesystem::path &Path, const std::vector<uint8_t> &Content);
