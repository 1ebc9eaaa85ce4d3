// What the C library functions of Ostrel's own-code image (this folder) share:
// the one errno, and Linux's numbers for it, which Debian's libcrypto objects
// were compiled against. These files are compiled into that image only; the
// bound Ostrel takes the host's C library.
#pragma once

namespace Ostrel::Clib {

inline constexpr int CLIB_EAGAIN = 11;
inline constexpr int CLIB_EINVAL = 22;
inline constexpr int CLIB_ERANGE = 34;
inline constexpr int CLIB_ENOSYS = 38;

extern int Errno;

} // namespace Ostrel::Clib
