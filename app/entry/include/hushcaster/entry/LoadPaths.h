#pragma once

namespace hushcaster {

// Forgets the environment variables that would have the libraries the
// application uses (PipeWire, Qt, GLib, OpenSSL) load code from folders its
// user chose: SPA_PLUGIN_DIR, QT_PLUGIN_PATH and the like. The installed
// application calls it first, before any of those libraries starts, so that
// no plug-in of the user's runs inside it (the application's own build keeps
// them, for its developer). What the dynamic loader read before main
// (LD_PRELOAD, LD_LIBRARY_PATH) it cannot undo; it only keeps them from the
// programs the application starts.
// Threads: the main thread, before any other thread starts.
void forgetUserLoadPaths();

} // namespace hushcaster
