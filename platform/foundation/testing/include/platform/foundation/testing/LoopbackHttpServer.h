#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::testing {

// A minimal HTTP/1.1 server on 127.0.0.1 and a free port, for tests. It serves
// one connection at a time on its own thread, records every request whole and
// answers each with the current reply ("Connection: close").
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::optional<std::string> header(std::string_view name) const; // case-insensitive
    };
    struct Reply {
        int status = 200;
        std::string body;
        bool silent = false; // read the request, then never answer
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void setReply(Reply reply);
    std::string url(std::string_view path) const; // "http://127.0.0.1:<port><path>"
    std::vector<Request> requests() const;
    std::size_t connections() const;

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    Reply reply_;
    std::vector<Request> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

} // namespace platform::testing
