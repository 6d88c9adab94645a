#include "platform/foundation/URLSession.h"
#include "platform/foundation/testing/LoopbackHttpServer.h"

#include <gtest/gtest.h>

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
    server.setReply({201, std::string("made\0it", 7)});
    CurlURLSession session({.allowPlainHTTP = true});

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
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[0].body, body);
}

TEST(CurlURLSession, RefusesPlainHttpUnlessConfiguredForTests)
{
    LoopbackHttpServer server;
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
    std::string closedUrl;
    {
        LoopbackHttpServer gone;
        closedUrl = gone.url("/");
    }
    URLRequest timing = post(silent.url("/"), "x");
    timing.timeoutInterval = std::chrono::milliseconds(300);
    URLSessionResult timedOut = session.data(timing);
    ASSERT_TRUE(timedOut.error);
    EXPECT_NE(timedOut.error->find("timed out"), std::string::npos) << *timedOut.error;
    EXPECT_EQ(timedOut.statusCode, std::nullopt);

    URLSessionResult refused = session.data(post(closedUrl, "x"));
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("onnect"), std::string::npos) << *refused.error;
}

} // namespace
} // namespace platform
