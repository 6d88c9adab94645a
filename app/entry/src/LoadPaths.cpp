/*
 * Clears a fixed list of environment variables that steer where libraries and the dynamic loader
 * find code.
 */
#include "hushcaster/entry/LoadPaths.h"

#include <cstdlib>

namespace hushcaster {

void forgetUserLoadPaths()
{
    // The loader read its LD_ variables at startup; clearing them affects programs started later.
    for (const char* name : {"SPA_PLUGIN_DIR", "SPA_DATA_DIR", "PIPEWIRE_MODULE_DIR", "PIPEWIRE_CONFIG_DIR",
             "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH",
             "GIO_EXTRA_MODULES", "GTK_PATH", "GCONV_PATH", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES",
             "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"})
        ::unsetenv(name);
}

} // namespace hushcaster
