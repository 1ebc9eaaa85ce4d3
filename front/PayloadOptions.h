// The request payload as the programs that boot the partition read it from
// their command lines: the bytes of a hex option (--hex) or of a file
// (--file), whose size is checked against what one request can carry before
// the file is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Front {

// The bytes of an option's hex value (--hex). Throws Host::UsageError (its
// message begins with "--hex: ").
std::vector<uint8_t> HexOption(std::string_view Value);

// The bytes of the file at Path, when a request at the start of the
// normal-world buffer can carry them; a larger file is refused before it is
// read. Throws Host::UsageError (its message begins with "--file: ").
std::vector<uint8_t> ReadPayloadFile(const std::string &Path);

} // namespace Front
