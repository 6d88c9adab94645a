/*
 * Sends one HTTP request at a time through libcurl and waits for its outcome. Each call to data
 * builds its own curl handle and header list, collects the response in a Body on the stack, and
 * returns either the body with its status code or an error text. Header names are matched without
 * regard to case, and a request may limit how many response bytes are accepted.
 */
#include "platform/foundation/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

struct Body {
    std::string data;
    std::size_t maximum = 0; // 0: no bound
    bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& body = *static_cast<Body*>(user);
    // Data is appended only when it fits, so it never exceeds a nonzero maximum and the
    // subtraction cannot wrap. With a maximum of 100 and 90 bytes held, a chunk of 11 is refused.
    if (body.maximum != 0 && size * count > body.maximum - body.data.size()) {
        body.tooLarge = true;
        return 0; // ends the transfer with a write error
    }
    body.data.append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

void URLRequest::setValue(std::string value, std::string field)
{
    for (auto& [name, existing] : headers) {
        // Replaces the first matching header in place and keeps the spelling of its name, so
        // "content-type" updates an existing "Content-Type".
        if (equalsIgnoringCase(name, field)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(field), std::move(value));
}

std::optional<std::string> URLRequest::value(std::string_view field) const
{
    for (const auto& [name, existing] : headers)
        if (equalsIgnoringCase(name, field))
            return existing;
    return std::nullopt;
}

CurlURLSession::CurlURLSession()
    : CurlURLSession(Configuration{})
{
}

CurlURLSession::CurlURLSession(Configuration configuration)
    : configuration_(configuration)
{
    static std::once_flag once;
    // The global set-up runs once however many sessions are made, and before a session's first
    // request.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

URLSessionResult CurlURLSession::data(const URLRequest& request)
{
    URLSessionResult result;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "The network library could not start a request.";
        return result;
    }
    CURL* c = curl.get();
    const char* protocols = configuration_.allowPlainHTTP ? "http,https" : "https";
    // curl writes into this array during the transfer, so it must live until curl_easy_perform
    // returns; it stays empty when curl has no detail to give.
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (next) {
            // The append returns the head of the whole list, usually the pointer already owned.
            // Releasing first keeps reset from freeing the list that is still in use.
            headerList.release();
            headerList.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers)
        addHeader(name + ": " + value);
    addHeader("Expect:"); // send the body at once, without waiting for "100 Continue"

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // A redirect is not followed; its 3xx status goes back to the caller.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for timeouts, which would affect the whole process when
    // several threads are running.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutInterval.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    Body body;
    body.maximum = request.maximumResponseBytes;
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (request.httpMethod == "POST" || !request.httpBody.empty()) {
        // The explicit size lets the body contain zero bytes. CURLOPT_POSTFIELDS does not copy, so
        // request must outlive the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.httpBody.data());
    }
    if (request.httpMethod != "GET" && request.httpMethod != "POST")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());

    const CURLcode code = curl_easy_perform(c);
    // Checked before the curl code, because refusing a chunk shows up there only as a general
    // write error.
    if (body.tooLarge) {
        result.error = "The response is larger than " + std::to_string(body.maximum) + " bytes.";
        return result;
    }
    if (code != CURLE_OK) {
        result.error = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        return result;
    }
    result.data = std::move(body.data);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status such as 404 is still a completed transfer and arrives here with its
    // body.
    if (status > 0)
        result.statusCode = static_cast<int>(status);
    return result;
}

} // namespace platform
