// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the owner goes away, whichever way the
// test ends.
#pragma once

#include <filesystem>
#include <string>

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
