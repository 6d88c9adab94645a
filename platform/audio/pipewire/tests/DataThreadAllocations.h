#pragma once

// Heap allocations on PipeWire's data thread, counted: the test binary that
// links DataThreadAllocations.cpp replaces the global operator new. A test's
// own process callback marks the thread it runs on (one data thread runs
// every stream of a connection); while counting is on, every allocation on
// a marked thread counts.

namespace platform::testing {

// From a process callback that does not allocate itself.
void markDataThread();
void countDataThreadAllocations(bool on);
long dataThreadAllocations();

} // namespace platform::testing
