/*
 * Drives the curl-backed session against servers on the loopback interface and checks both sides
 * of each exchange: the result the caller gets and, where it matters, what the server received.
 * Failures are expected as a description in the result's error, with no status code when no
 * response arrived. Plain HTTP has to be switched on for the loopback server, while the TLS test
 * uses a default session so that certificate checks apply.
 */
#include "platform/foundation/URLSession.h"
#include "platform/foundation/testing/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace platform {
namespace {

using testing::LoopbackHttpServer;

URLRequest post(std::string url, std::string body)
{
    URLRequest request;
    request.url = std::move(url);
    request.httpMethod = "POST";
    request.setValue("text/plain", "Content-Type");
    request.httpBody = std::move(body);
    return request;
}

TEST(CurlURLSession, PostsTheBodyAndHeadersAndReturnsStatusAndData)
{
    LoopbackHttpServer server;
    // The explicit length keeps the NUL in the middle; a plain literal would end at "made" and the
    // test could not notice a reply cut there.
    server.setReply({201, std::string("made\0it", 7)});
    CurlURLSession session({.allowPlainHTTP = true});

    // Since 31 is odd, i * 31 runs through all 256 byte values before repeating, so NULs and high
    // bytes are sent too. A body altered or cut on the way would differ.
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31);
    URLSessionResult result = session.data(post(server.url("/api/x"), body));

    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.statusCode, 201);
    EXPECT_EQ(result.data, std::string("made\0it", 7));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/x");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    // libcurl can add "Expect: 100-continue" to a large upload and then wait for the server's
    // go-ahead; the session must not send it.
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[0].body, body);
}

// A body past the request's bound ends the transfer as a failure.
TEST(CurlURLSession, ABodyPastTheBoundFails)
{
    LoopbackHttpServer server;
    server.setReply({.status = 200, .body = std::string(64 * 1024, 'x'), .silent = false});
    CurlURLSession session({.allowPlainHTTP = true});
    URLRequest request;
    request.url = server.url("/feed");
    // The bound is inclusive: 65536 bytes fit a bound of 65536, and lowering it by one makes the
    // same reply fail.
    request.maximumResponseBytes = 64 * 1024;
    URLSessionResult fits = session.data(request);
    EXPECT_EQ(fits.error, std::nullopt);
    EXPECT_EQ(fits.data.size(), 64u * 1024);
    request.maximumResponseBytes = 64 * 1024 - 1;
    URLSessionResult past = session.data(request);
    ASSERT_TRUE(past.error);
    EXPECT_EQ(*past.error, "The response is larger than 65535 bytes.");
    // The part received before the bound was passed is not handed out as if it were the response.
    EXPECT_TRUE(past.data.empty());
}

TEST(CurlURLSession, RefusesPlainHttpUnlessConfiguredForTests)
{
    LoopbackHttpServer server;
    // Made without options, so plain HTTP stays off. The connection count below shows that the
    // refusal comes before anything is sent.
    CurlURLSession production;
    URLSessionResult result = production.data(post(server.url("/"), "secret"));
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
    EXPECT_EQ(result.statusCode, std::nullopt);
    EXPECT_EQ(server.connections(), 0u);
}

TEST(CurlURLSession, TransportFailuresCarryADescription)
{
    CurlURLSession session({.allowPlainHTTP = true});
    LoopbackHttpServer silent;
    LoopbackHttpServer::Reply never;
    never.silent = true;
    silent.setReply(never);
    // The inner block destroys its server before the URL is used, which leaves a port that was
    // just valid but where nobody listens any more.
    std::string closedUrl;
    {
        LoopbackHttpServer gone;
        closedUrl = gone.url("/");
    }
    URLRequest timing = post(silent.url("/"), "x");
    // Kept short because the silent server never answers, so the test waits for the whole
    // interval.
    timing.timeoutInterval = std::chrono::milliseconds(300);
    URLSessionResult timedOut = session.data(timing);
    ASSERT_TRUE(timedOut.error);
    EXPECT_NE(timedOut.error->find("timed out"), std::string::npos) << *timedOut.error;
    EXPECT_EQ(timedOut.statusCode, std::nullopt);

    URLSessionResult refused = session.data(post(closedUrl, "x"));
    ASSERT_TRUE(refused.error);
    // Leaving out the first letter accepts both "Connect" and "connect" in curl's message.
    EXPECT_NE(refused.error->find("onnect"), std::string::npos) << *refused.error;
}

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate for
// that address. It accepts one connection and attempts the handshake.
class SelfSignedTlsServer {
public:
    SelfSignedTlsServer()
    {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert_ = X509_new();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // Valid from an hour ago to an hour ahead, so the dates give the client no reason to
        // refuse.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name and the key signs its own certificate, so no
        // trusted root vouches for it.
        X509_set_issuer_name(cert_, name);
        X509_set_pubkey(cert_, key_);
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back
        // for url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // A client that refuses the certificate may hang up before the
            // handshake ends (it does at once where it has no trust roots to
            // load): OpenSSL's alert then meets a closed socket, which must
            // fail the write, not kill the test.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            // The outcome is ignored because the client is expected to break off the handshake;
            // the test judges the client's result instead.
            SSL_accept(ssl);
            SSL_free(ssl);
            ::close(client);
        });
    }
    // The order matters. Shutting the listening socket down wakes a thread still blocked in
    // accept, so join can return even if no client ever came. The descriptor and the OpenSSL
    // objects are released only after the join, because the thread uses them.
    ~SelfSignedTlsServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(CurlURLSession, RefusesAServerWhoseCertificateIsNotTrusted)
{
    SelfSignedTlsServer server;
    CurlURLSession session;
    URLSessionResult result = session.data(post(server.url(), "secret diagnostics"));
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("certificate"), std::string::npos) << *result.error;
    EXPECT_EQ(result.statusCode, std::nullopt);
}

} // namespace
} // namespace platform
