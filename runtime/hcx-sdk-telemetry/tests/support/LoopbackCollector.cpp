/*
 * Runs a small HTTP server on one background thread so that tests can see what an exporter sends.
 * The thread polls the listening socket and its clients, appends received bytes to a buffer per
 * client, cuts complete requests off the front, stores them and then replies. The stored requests
 * and the stop flag, which test threads share with it, are guarded by one mutex, and a condition
 * variable announces arrivals and the stop. The constructor finishes the socket setup before it
 * starts the thread, and the destructor joins the thread before it closes the listening socket.
 */
#include "support/LoopbackCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace hcx::testing {
namespace {

constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxClients = 32;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct Client {
    int fd;
    std::string buffer;
};

// Parses one complete request from the front of `buffer`. Returns 1 when one
// was taken, 0 when more bytes are needed, -1 when the request is malformed.
int take_request(std::string& buffer, ReceivedRequest& out) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return buffer.size() > kMaxHead ? -1 : 0;
    const std::string head = buffer.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so the
    // check below catches both.
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return -1;
    ReceivedRequest request;
    request.method = request_line.substr(0, first_space);
    // For "POST /v1/metrics HTTP/1.1" the spaces are at 4 and 16, so 11 characters are taken from
    // position 5: /v1/metrics.
    request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // The last header has no line end in `head`, so it runs to the end of the string and also
        // ends the loop.
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        try {
            length = std::stoul(it->second);
        } catch (...) {
            return -1;
        }
    }
    // Checked before the sum below, so a huge declared length can neither overflow it nor make the
    // buffer grow to match.
    if (length > kMaxBody) return -1;
    if (buffer.size() < head_end + 4 + length) return 0;
    request.body = buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);
    out = std::move(request);
    return 1;
}

}  // namespace

LoopbackCollector::LoopbackCollector(Options options) : options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the choice back for root().
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackCollector::~LoopbackCollector() {
    {
        // Taking the mutex keeps the stop from falling between a paused server's test of the flag
        // and its sleep, which would lose the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
    thread_.join();
    ::close(listen_fd_);
}

std::string LoopbackCollector::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool LoopbackCollector::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts requests since the start. They are stored before any response delay, so this can
    // return while the answer is still held back.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<ReceivedRequest> LoopbackCollector::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackCollector::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void LoopbackCollector::serve() {
    std::vector<Client> clients;
    auto stopping = [&] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    auto pause_for_response = [&] {
        const auto until = std::chrono::steady_clock::now() + options_.response_delay;
        std::unique_lock lock(mutex_);
        // Blocks the only server thread, so all clients wait out the delay; stopping cuts it
        // short.
        arrived_.wait_until(lock, until, [&] { return stopping_; });
    };
    while (!stopping()) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
        // The 50 ms limit bounds how long a stop can go unnoticed while no socket is active.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;

        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (clients.size() < kMaxClients) {
                    clients.push_back({fd, {}});
                } else {
                    ::close(fd);
                }
            }
        }
        // Entry 0 is the listener, so fds[i] belongs to clients[i - 1]. A client accepted in this
        // pass has no entry in fds yet and is first read in a later one.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client& client = clients[i - 1];
            char chunk[16384];
            const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
            bool keep = got > 0;
            if (keep) client.buffer.append(chunk, static_cast<std::size_t>(got));
            ReceivedRequest request;
            int parsed = 0;
            while (keep && (parsed = take_request(client.buffer, request)) == 1) {
                bool accepted = false;
                {
                    std::lock_guard lock(mutex_);
                    if (requests_.size() < options_.max_requests) {
                        requests_.push_back(request);
                        accepted = true;
                    }
                }
                arrived_.notify_all();
                if (!accepted) {
                    keep = false;
                    break;
                }
                if (options_.response_delay.count() > 0) pause_for_response();
                static constexpr char kReply[] =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";
                // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would
                // by default end the process. The - 1 leaves out the string's terminating zero.
                keep = ::send(client.fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) == sizeof kReply - 1;
            }
            if (parsed < 0) keep = false;
            if (!keep) {
                ::close(client.fd);
                client.fd = -1;
            }
        }
        // Removal waits until here because erasing inside the loop would shift the indices shared
        // with fds.
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
    }
    for (const Client& client : clients) ::close(client.fd);
}

}  // namespace hcx::testing
