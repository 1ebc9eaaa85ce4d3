// A file that goes into memory of a fixed size (a firmware volume into its
// region, a request payload into the normal-world buffer), read without ever
// holding more of it than fits: a regular file that is too large is refused
// before a byte of it is read, and anything else (a device, a pipe) is read
// only until one byte more than fits has come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct BoundedFile {
  // The whole file, when it holds at most Limit bytes.
  std::optional<std::vector<uint8_t>> Bytes;
  // Its size when that is known (a regular file): for the refusal's message.
  std::optional<uint64_t> Size;
};

// Throws Host::Error, naming What and Path, when the file cannot be opened
// or read.
BoundedFile ReadFileAtMost(const std::string &Path, uint64_t Limit, const std::string &What);

} // namespace Platform
