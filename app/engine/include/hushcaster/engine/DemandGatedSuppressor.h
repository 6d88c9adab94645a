#pragma once

#include "hushcaster/engine/NoiseSuppressor.h"
#include "hushcaster/engine/RTAtomicWord.h"

namespace hushcaster {

// A suppressor that runs the neural suppressor it wraps only while its gate
// is open and otherwise passes the microphone through, delayed by the
// wrapped suppressor's latency.
//
// What the engine and the controller rely on:
//  - enabled(): the gate word, non-zero = open. Control threads store 1 or 0;
//    the real-time side loads it once per process() call.
//  - lastCallInvokedWrappedProcessor(): whether the last process() call ran
//    the wrapped suppressor. Real-time thread only (the engine reads it right
//    after each call to decide whether the call's time counts).
class DemandGatedSuppressor : public NoiseSuppressor {
public:
    virtual RTAtomicWord& enabled() = 0;
    virtual bool lastCallInvokedWrappedProcessor() const = 0;
};

} // namespace hushcaster
