/*
 * Serves HTTP to tests from one background thread, which takes a connection, reads one request,
 * records it, sends the current reply and closes. run() accepts and counts; serve() parses and
 * answers. The mutex guards the reply, the recorded requests and the connection count, which the
 * test's thread may use meanwhile. Port and descriptors are set before the thread starts and stay
 * the same while it runs, so they are read without the lock.
 */
#include "platform/foundation/testing/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace platform::testing {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // tolower() is undefined for negative values, which a plain char above 127 can have, hence
        // the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // send() may take only part of the data, so the loop drops what was sent and goes on. With
        // MSG_NOSIGNAL a client that has hung up causes an error here instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen one back
    // into address. The socket already listens when the thread starts, so a client may connect as
    // soon as the constructor returns.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd_, 16) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Nobody reads this byte, so the pipe stays readable and wakes both the poll in serve() and
    // then the one in run(). The descriptors are closed only after the join, as the thread uses
    // them until then.
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wakePipe_[1], &byte, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void LoopbackHttpServer::setReply(Reply reply)
{
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::string LoopbackHttpServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void LoopbackHttpServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            // Counted before anything is read, so a client that connects but sends no complete
            // request shows up in connections() and not in requests().
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        serve(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::serve(int fd)
{
    // Read until the header block is complete, then the body by Content-Length.
    std::string buffer;
    std::size_t headerEnd = std::string::npos;
    std::size_t bodyLength = 0;
    Request request;
    // Appends what has arrived to buffer. False means that 10 s passed without data, the client
    // closed, a call failed or the server is stopping; the callers then give up the connection.
    auto readMore = [&]() -> bool {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0 || fds[1].revents)
            return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore())
            return;
    {
        std::string head = buffer.substr(0, headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto sp1 = requestLine.find(' ');
        auto sp2 = requestLine.find(' ', sp1 + 1);
        request.method = requestLine.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from 4 on: "/a".
        request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            // The last header line has no line end of its own, since head stops before the blank
            // line. It runs to the end of head, and pos then lands past it and ends the loop.
            if (end == std::string::npos)
                end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = end + 2;
        }
        if (auto length = request.header("Content-Length"))
            bodyLength = std::stoul(*length);
    }
    // The 4 is the length of the blank-line marker. With headerEnd 50 and 60 bytes in buffer, 6
    // body bytes are here; a Content-Length of 10 needs 4 more. Without that header bodyLength
    // stays 0 and nothing more is read.
    while (buffer.size() - (headerEnd + 4) < bodyLength)
        if (!readMore())
            return;
    request.body = buffer.substr(headerEnd + 4, bodyLength);

    Reply reply;
    {
        // The request is recorded before the answer goes out, so a client that has its reply will
        // find the request in requests(). The reply is copied so that the lock is not held while
        // sending or while holding a silent connection.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reply = reply_;
    }
    if (reply.silent) {
        // Hold the connection until the client gives up or the server stops.
        while (readMore()) {
        }
        return;
    }
    sendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status)
            + "\r\nContent-Length: " + std::to_string(reply.body.size())
            + "\r\nConnection: close\r\n\r\n" + reply.body);
}

} // namespace platform::testing
