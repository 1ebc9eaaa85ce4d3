/*
 * Filters an environment list by exact variable name and copies the entries it keeps, so the
 * result does not depend on the source list's lifetime.
 */
#include "platform/PartitionEnvironment.h"

#include <algorithm>

namespace Platform {

std::vector<std::string> PartitionEnvironment(char *const *From) {
  std::vector<std::string> Kept;
  for (char *const *Entry = From; Entry != nullptr && *Entry != nullptr; ++Entry) {
    const std::string_view Text = *Entry;
    const size_t Equals = Text.find('=');
    // Without an equals sign there is no name to compare.
    if (Equals == std::string_view::npos)
      continue;
    const std::string_view Name = Text.substr(0, Equals);
    if (std::find(std::begin(PARTITION_ENVIRONMENT_NAMES), std::end(PARTITION_ENVIRONMENT_NAMES),
                  Name) != std::end(PARTITION_ENVIRONMENT_NAMES))
      Kept.emplace_back(Text);
  }
  return Kept;
}

} // namespace Platform
