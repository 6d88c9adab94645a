#pragma once
// A bounded OTLP/HTTP receiver for tests: listens on 127.0.0.1 only, on a
// port the kernel picks, answers every POST with an empty 200 (optionally
// after a delay), and keeps what it received. It stops taking requests after
// `max_requests` and refuses bodies above 4 MiB.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hcx::testing {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class LoopbackCollector {
public:
    struct Options {
        std::size_t max_requests = 256;
        std::chrono::milliseconds response_delay{0};
    };

    LoopbackCollector() : LoopbackCollector(Options{}) {}
    explicit LoopbackCollector(Options options);
    ~LoopbackCollector();
    LoopbackCollector(const LoopbackCollector&) = delete;
    LoopbackCollector& operator=(const LoopbackCollector&) = delete;

    // "http://127.0.0.1:<port>"
    std::string root() const;

    // Waits until at least `count` requests arrived; false on timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;

private:
    void serve();

    Options options_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hcx::testing
