#pragma once

// The plug-in system library is shared between a host and the plug-ins it
// loads (one value layer, one host clock, one global queue per process); it
// exports exactly what carries this mark.
#define PLATFORM_PLUGIN_API __attribute__((visibility("default")))
