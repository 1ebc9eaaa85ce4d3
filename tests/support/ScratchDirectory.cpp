#include "tests/support/ScratchDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

ScratchDirectory::ScratchDirectory(const std::string &Prefix) {
  std::string Template = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
  if (mkdtemp(Template.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make " + Template);
  Where = Template;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code Ignored;
  std::filesystem::remove_all(Where, Ignored);
}
