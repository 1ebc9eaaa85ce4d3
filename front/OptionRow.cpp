#include "front/OptionRow.h"

#include "HostError.h"

namespace Front {

std::string_view OptionValue(const std::vector<std::string_view> &Words, size_t *Index,
                             std::string_view Wanted) {
  const std::string_view Option = Words[*Index];
  if (*Index + 1 >= Words.size() || Words[*Index + 1].starts_with("--"))
    throw Host::UsageError{std::string(Option) + " needs " + std::string(Wanted)};
  return Words[++*Index];
}

} // namespace Front
