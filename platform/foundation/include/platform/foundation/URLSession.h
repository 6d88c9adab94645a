#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    std::string httpBody;                                     // bytes
    std::chrono::milliseconds timeoutInterval{std::chrono::seconds(60)};
    std::size_t maximumResponseBytes = 0; // a longer body fails the request; 0: no bound

    void setValue(std::string value, std::string field);
    std::optional<std::string> value(std::string_view field) const; // case-insensitive
};

// What one request produced: either a transport failure (error set, with the
// failure's description) or a response. statusCode is empty when the answer
// was not an HTTP response.
struct URLSessionResult {
    std::optional<std::string> error;
    std::optional<int> statusCode;
    std::string data; // the response body's bytes
};

// Sends requests (Foundation's URLSession, reduced to one call). data() blocks
// the calling thread until the response or the failure; call it off the main
// actor. Callable from several threads at once.
class URLSession {
public:
    virtual ~URLSession() = default;
    virtual URLSessionResult data(const URLRequest& request) = 0;
};

// URLSession on libcurl. TLS peers are always verified (certificate chain and
// host name). Only https URLs are fetched unless the configuration allows
// plain http, which only tests do (against a loopback server). Redirects are
// not followed; the request's timeout bounds the whole exchange.
class CurlURLSession final : public URLSession {
public:
    struct Configuration {
        bool allowPlainHTTP = false;
    };
    CurlURLSession();
    explicit CurlURLSession(Configuration configuration);
    URLSessionResult data(const URLRequest& request) override;

private:
    Configuration configuration_;
};

} // namespace platform
