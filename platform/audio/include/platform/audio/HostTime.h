#pragma once

// The host clock of audio time stamps (the mHostTime of an AudioTimeStamp),
// in ticks of a time base that need not be nanoseconds. With a current audio
// world it is that world's clock (AudioWorld::kHostTimeBase); without one it
// is CLOCK_MONOTONIC in nanoseconds.
//
// Any thread, real-time safe.

#include "platform/audio/CoreAudioTypes.h"

namespace platform {

UInt64 AudioGetCurrentHostTime();
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 nanos);

} // namespace platform
