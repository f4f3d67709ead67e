// What a test may need to know of the system it runs on.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kv::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// True for the superuser of a POSIX system, for whom file permissions are not
// enforced. Windows enforces the read-only attribute for everybody.
inline bool running_as_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

}  // namespace kv::test
