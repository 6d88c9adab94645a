// What an attacker's library does once the dynamic loader has preloaded it
// into the signed application: it renames its own LD_PRELOAD variable in
// the process's environment block, the memory /proc/PID/environ shows, so
// that nothing there says it was loaded; then the program runs on as if
// nothing had happened (and makes itself non-dumpable, as the application
// does). Built for the helper's two-process tests only.
#include <cstring>

extern char** environ;

__attribute__((constructor)) static void hideFromEnvironment()
{
    for (char** variable = environ; variable && *variable; ++variable)
        if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0)
            std::memcpy(*variable, "XX", 2);
}
