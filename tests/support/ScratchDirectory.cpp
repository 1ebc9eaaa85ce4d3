/*
 * Makes a uniquely named directory that is deleted along with its owner, and reads and writes
 * whole files as raw bytes.
 */
#include "tests/support/ScratchDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

ScratchDirectory::ScratchDirectory(const std::string &Prefix) {
  std::string Template = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, so Where can be set only after it
  // succeeds.
  if (mkdtemp(Template.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make " + Template);
  Where = Template;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code Ignored;
  // The error_code overload keeps a failed removal from throwing, which would end the program in a
  // destructor.
  std::filesystem::remove_all(Where, Ignored);
}

std::vector<uint8_t> FileBytes(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path &Path, const std::vector<uint8_t> &Content) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Content.data()),
             static_cast<std::streamsize>(Content.size()));
}
