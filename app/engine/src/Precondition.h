#pragma once

#include <cstdio>
#include <cstdlib>

namespace hushcaster {

// Programming errors (a broken call contract) stop the process with a message.
inline void precondition(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "hushcaster: precondition failed: %s\n", what);
        std::abort();
    }
}

} // namespace hushcaster
