#pragma once
// Helpers shared by the service, export and stress tests.

#include "hcx/telemetry/TelemetryHandle.h"
#include "hcx/telemetry/TelemetryService.h"
#include "support/ExportEnv.h"
#include "thread/ServiceState.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace hcx::testing {

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a processor does with telemetry: open at creation, close at destroy.
struct FakeProcessor {
    FakeProcessor(const std::shared_ptr<TelemetryService>& service, std::string_view model_id,
                  std::uint32_t wrapper_id = 0)
        : telemetry(TelemetryHandle::open(service, model_id, wrapper_id, snr_speech_threshold)) {}
    ~FakeProcessor() { destroy(); }
    void destroy() {
        if (telemetry) telemetry->close();
        telemetry.reset();
    }
    bool collecting() const {
        return telemetry && telemetry->stats().collection_enabled.load(std::memory_order_acquire);
    }

    float snr_speech_threshold = 0.0f;
    std::optional<TelemetryHandle> telemetry;
};

// Lets the telemetry thread run everything queued before this call (and what
// that queues in turn, a few hops deep): a session spawned with a zero start
// delay has then passed its registration step.
inline void drain(TelemetryService& service) {
    for (int hop = 0; hop < 4; ++hop) {
        std::promise<void> done;
        asio::post(service.runtime(), [&] { done.set_value(); });
        done.get_future().wait();
    }
}

// Waits until `callbacks` instrument callbacks are registered on the
// service's meter provider (fifteen per registered session) and the sessions
// have gone on to wait for their end. A session sets collection_enabled
// before it registers, so that flag alone does not say its instruments exist.
inline bool wait_registered(TelemetryService& service, std::size_t callbacks) {
    const bool registered = eventually([&] {
        const auto& provider = service.state()->pipeline.get().provider;
        return provider && provider->callback_count() == callbacks;
    });
    drain(service);
    return registered;
}

// Runs `work` on another thread; the caller checks it finished in time, so a
// hang fails the test instead of stalling it.
inline std::future<void> run_async(std::function<void()> work) {
    return std::async(std::launch::async, std::move(work));
}

}  // namespace hcx::testing
