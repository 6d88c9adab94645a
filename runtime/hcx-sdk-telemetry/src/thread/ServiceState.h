#pragma once
// The fields of a TelemetryService that its handles and session tasks share.

#include "metrics/MetricPipeline.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace hcx::telemetry {

struct ServiceState {
    // Processors that hold a TelemetryHandle and have not been destroyed.
    std::atomic<std::size_t> live_sessions{0};
    // Session tasks spawned and not yet finished.
    std::atomic<std::size_t> pending_sessions{0};

    std::mutex wait_mutex;
    std::condition_variable wait_condvar;  // woken whenever a session task finishes
    // Guarded by wait_mutex: sessions are numbered in the order they are
    // ended; `ending` holds the numbers of ended sessions whose task has not
    // finished. The last destroy waits only for numbers up to the count it saw
    // when it began, so a processor created meanwhile cannot keep it waiting.
    std::uint64_t ended_count = 0;
    std::set<std::uint64_t> ending;

    MetricPipelineCell pipeline;
};

}  // namespace hcx::telemetry
