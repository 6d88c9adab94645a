/*
 * Owns the thread and the event loop that session tasks run on. start spawns the thread and blocks
 * on a promise until thread_main has built the loop and sent back its address. The loop lives on
 * that thread's stack, so the pointer is good only until thread_main returns, which the destructor
 * brings about by stopping the loop and joining.
 */
#include "hcx/telemetry/TelemetryService.h"

#include "thread/ServiceState.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace hcx {
namespace {

constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// Travels through the void pointer of pthread_create. The new thread owns and deletes it; if no
// thread was created, start does.
struct ThreadStart {
    std::promise<asio::io_context*> reply;
    void (*body)(std::promise<asio::io_context*>);
};

void* thread_entry(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    auto reply = std::move(start->reply);
    auto body = start->body;
    delete start;
    pthread_setname_np(pthread_self(), "hcx-telemetry");
    body(std::move(reply));
    return nullptr;
}

}  // namespace

std::shared_ptr<TelemetryService> TelemetryService::global() {
    // Leaked on purpose: the service outlives every processor and static
    // destruction at exit.
    static std::shared_ptr<TelemetryService>* const slot = new std::shared_ptr<TelemetryService>(start());
    return *slot;
}

std::shared_ptr<TelemetryService> TelemetryService::start() {
    auto* start_args = new ThreadStart{{}, &TelemetryService::thread_main};
    // Fetched before the thread exists, because the thread moves the promise out and deletes the
    // struct.
    std::future<asio::io_context*> reply = start_args->reply.get_future();

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start_args;
        return nullptr;
    }
    pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    pthread_t thread;
    const int spawned = pthread_create(&thread, &attributes, &thread_entry, start_args);
    pthread_attr_destroy(&attributes);
    if (spawned != 0) {
        delete start_args;
        return nullptr;
    }

    asio::io_context* runtime = nullptr;
    try {
        runtime = reply.get();  // a broken promise means the thread ended without replying
    } catch (...) {
        runtime = nullptr;
    }
    if (runtime == nullptr) {
        pthread_join(thread, nullptr);
        return nullptr;
    }
    return std::shared_ptr<TelemetryService>(new TelemetryService(*runtime, thread));
}

TelemetryService::TelemetryService(asio::io_context& runtime, pthread_t thread)
    : runtime_(&runtime), thread_(thread), state_(std::make_shared<telemetry::ServiceState>()) {}

TelemetryService::~TelemetryService() {
    // stop() makes run() return despite the work guard. The join then covers the loop's
    // destruction, which drops queued handlers and so finishes their sessions.
    runtime_->stop();
    pthread_join(thread_, nullptr);
}

void TelemetryService::thread_main(std::promise<asio::io_context*> reply) {
    std::optional<asio::io_context> loop;
    try {
        loop.emplace(1);
    } catch (...) {
        reply.set_exception(std::current_exception());
        return;
    }
    // Keeps run() going while no session task exists.
    auto work = asio::make_work_guard(*loop);
    // Tasks posted between this reply and run() simply wait in the queue.
    reply.set_value(&*loop);
    loop->run();
}

std::size_t TelemetryService::live_sessions() const noexcept {
    return state_->live_sessions.load(std::memory_order_acquire);
}

std::size_t TelemetryService::pending_sessions() const noexcept {
    return state_->pending_sessions.load(std::memory_order_acquire);
}

}  // namespace hcx
