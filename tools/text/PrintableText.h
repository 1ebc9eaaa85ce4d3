// Text that came from outside (a name in a firmware volume or an image
// descriptor) made safe to print: what is not printable ASCII is escaped, so
// that no byte of it can move the cursor, clear a terminal or forge a line.
#pragma once

#include <string>
#include <string_view>

namespace HostText {

// Printable ASCII as it is, a backslash as "\\", any other byte as "\xNN".
std::string Printable(std::string_view Bytes);

// The same for UTF-16 code units: any unit outside printable ASCII as "\uNNNN".
std::string Printable(std::u16string_view Units);

} // namespace HostText
