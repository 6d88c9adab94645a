/*
 * Runs uploads and exports and checks both what leaves the process and what stays on disk. A
 * request passes from the uploader through RecordingSession to the rig's curl session and on to a
 * loopback server, whose scripted reply comes back as a reference or an UploadError. Exports go
 * through a scripted save panel into a scratch folder instead. Replies and panel answers have to
 * be set before the operation starts. The tests also look for leftovers in the temporary folder,
 * since the archive must vanish on success and failure alike.
 */
#include "hushcaster/diagnostics/LogUploader.h"

#include "UploaderRig.h"
#include "ZipReader.h"

#include "platform/foundation/testing/LoopbackHttpServer.h"

#include <sys/stat.h>

#include <regex>

namespace hushcaster {
namespace {

using namespace test;
using platform::testing::LoopbackHttpServer;
using UploadError = LogUploader::UploadError;

// Passes requests on to another session and keeps what was sent, plus the
// temporary files that existed while each request was in flight.
class RecordingSession final : public platform::URLSession {
public:
    RecordingSession(platform::URLSession& next, fs::path temporaryFolder, const platform::Executor& mainActor)
        : next_(next)
        , folder_(std::move(temporaryFolder))
        , mainActor_(mainActor)
    {
    }
    platform::URLSessionResult data(const platform::URLRequest& request) override
    {
        {
            // Uploads may overlap, so the records share one lock. It is released before the
            // request is passed on, which lets a second request be recorded while the first still
            // waits for its reply.
            std::lock_guard lock(mutex_);
            requests.push_back(request);
            // Listed at the moment of sending, so a test can tell an archive that existed and was
            // deleted from one that was never written.
            filesInFlight.push_back(names(folder_));
            onMainActor = onMainActor || mainActor_.isCurrent();
        }
        return next_.data(request);
    }
    std::mutex mutex_;
    std::vector<platform::URLRequest> requests;
    std::vector<std::set<std::string>> filesInFlight;
    bool onMainActor = false;

private:
    platform::URLSession& next_;
    fs::path folder_;
    const platform::Executor& mainActor_;
};

class LogUploaderTest : public ::testing::Test {
protected:
    LogUploaderTest()
    {
        rig_.uploadURL = server_.url("/api/diagnostics/logs/upload");
        // The recorder is built from the rig, so the rig can be pointed back at it only once both
        // exist.
        rig_.session = &recorder_;
        fs::create_directories(rig_.logger.logDirectory());
        writeAll(rig_.logger.logDirectory() / "general.log", "[2026-03-04T05:06:00.000Z] [App] [CRIT] launch\n");
    }

    // What the operation threw, as the user would read it.
    static std::string failure(const std::function<void()>& operation)
    {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    // Returns the error by value so its kind, status and text can be checked afterwards. Another
    // exception type passes straight through, and no exception at all becomes a runtime_error, so
    // neither can be mistaken for the expected failure.
    static LogUploader::UploadError uploadError(const std::function<void()>& operation)
    {
        try {
            operation();
        } catch (const LogUploader::UploadError& e) {
            return e;
        }
        throw std::runtime_error("no UploadError thrown");
    }

    // The order matters: recorder_ takes the rig's curl session, temporary folder and main actor,
    // so rig_ must be built before it and destroyed after it.
    LoopbackHttpServer server_;
    UploaderRig rig_;
    RecordingSession recorder_{rig_.curl, rig_.temporaryFolder(), rig_.mainActor};
};

TEST_F(LogUploaderTest, PostsTheFourFieldsInOrderThenTheArchive)
{
    for (bool lastFiveMinutes : {false, true}) {
        SCOPED_TRACE(lastFiveMinutes ? "last5min" : "full");
        server_.setReply({200, R"({"id":"D-4711"})"});
        LogUploader uploader = rig_.uploader();
        EXPECT_EQ(rig_.upload(uploader, lastFiveMinutes), "D-4711");

        const auto request = server_.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/diagnostics/logs/upload");
        // The match refers into contentType, so that string has to be a named variable that stays
        // alive while m is used.
        std::smatch m;
        const std::string contentType = request.header("Content-Type").value_or("");
        ASSERT_TRUE(std::regex_match(contentType, m,
            std::regex("multipart/form-data; boundary=(HK-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
            << contentType;
        const std::string boundary = m[1];
        // "HK-" plus a UUID: 3 + 32 hex digits + 4 hyphens = 39.
        EXPECT_EQ(boundary.size(), 39u);

        const std::string scope = lastFiveMinutes ? "last5min" : "full";
        // Rebuilds one plain form part with the boundary taken from the header, so the body can be
        // compared byte for byte without knowing the boundary beforehand.
        auto field = [&](const char* name, const std::string& value) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        const std::string head = field("machine_id", kMachineID) + field("machine_name", "Ana\xE2\x80\x99s MacBook")
            + field("version", "1.4.2") + field("scope", scope) + "--" + boundary + "\r\n"
            + "Content-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n"
            + "Content-Type: application/zip\r\n\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        const std::string& body = request.body;
        // Stops the test if the body is too short; the unsigned subtractions below would otherwise
        // wrap to huge values.
        ASSERT_GT(body.size(), head.size() + tail.size());
        EXPECT_EQ(body.substr(0, head.size()), head);
        EXPECT_EQ(body.substr(body.size() - tail.size()), tail);

        const fs::path zip = rig_.scratch / "sent.zip";
        writeAll(zip, body.substr(head.size(), body.size() - head.size() - tail.size()));
        auto entries = readZipWithPython(zip);
        // Counted before the lookups below, since indexing a map with a missing name would add an
        // entry.
        EXPECT_EQ(entries.size(), 3u);
        EXPECT_NE(entries["meta.txt"].find("\nscope: " + scope + "\n"), std::string::npos) << entries["meta.txt"];
        EXPECT_NE(entries["general.log"].find("launch"), std::string::npos);

        EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
    }
    // The request as the session received it, off the main actor: one header
    // of our own, 60 s.
    EXPECT_FALSE(recorder_.onMainActor);
    for (const auto& request : recorder_.requests) {
        EXPECT_EQ(request.timeoutInterval, std::chrono::seconds(60));
        EXPECT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.httpMethod, "POST");
    }
}

TEST_F(LogUploaderTest, MachineNameFallsBackToTheHostNameAndVersionToAQuestionMark)
{
    // The uploader is put together by hand to give it its own bundle and host: the empty Bundle
    // has no version, and a FakeHost without a name returns nullopt, which leaves the process's
    // host name.
    FakeHost unnamed;
    LogUploader uploader({rig_.logger, rig_.env, rig_.sink, platform::Bundle{}, rig_.processInfo, unnamed,
        rig_.controls, rig_.installation, recorder_, rig_.savePanel, rig_.pool.at(platform::Priority::utility),
        rig_.clocks, rig_.uploadURL});
    rig_.upload(uploader, false);
    const std::string body = server_.requests().back().body;
    EXPECT_NE(body.find("name=\"machine_name\"\r\n\r\nbuild-host.local\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"version\"\r\n\r\n?\r\n"), std::string::npos);
}

TEST_F(LogUploaderTest, EveryReplyIsMappedAndTheTemporaryArchiveIsAlwaysGone)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> reference; // on success
        std::optional<std::string> error;     // the description otherwise
    };
    // Where both optionals are empty, the upload must succeed and return no reference: a 2xx reply
    // counts as success even if no id can be read from it. The error rows keep two cases apart: an
    // empty body leaves nothing after the colon, while bytes that aren't UTF-8 become "(no body)".
    const Case cases[] = {
        {"reference", 200, R"({"id":"abc-123","extra":1})", "abc-123", std::nullopt},
        {"created, reference", 201, R"({"id":"r"})", "r", std::nullopt},
        {"empty body", 200, "", std::nullopt, std::nullopt},
        {"id is not a text", 200, R"({"id":42})", std::nullopt, std::nullopt},
        {"not an object", 204, "", std::nullopt, std::nullopt},
        {"server error", 500, "database down", std::nullopt, "Server returned 500: database down"},
        {"body not UTF-8", 503, "\xFF\xFE\x00", std::nullopt, "Server returned 503: (no body)"},
        {"empty error body", 404, "", std::nullopt, "Server returned 404: "},
        {"redirect is not followed", 302, "moved", std::nullopt, "Server returned 302: moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.setReply({c.status, c.body});
        LogUploader uploader = rig_.uploader();
        if (c.error) {
            const UploadError error = uploadError([&] { rig_.upload(uploader, true); });
            EXPECT_EQ(std::string(error.what()), *c.error);
            EXPECT_EQ(error.kind(), UploadError::Kind::server);
            EXPECT_EQ(error.status(), c.status);
        } else {
            EXPECT_EQ(rig_.upload(uploader, true), c.reference);
        }
        // A count of one also shows that no archive from an earlier row was still lying there.
        EXPECT_EQ(recorder_.filesInFlight.back().size(), 1u) << "the archive existed while sending";
        EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
    }
}

TEST_F(LogUploaderTest, TransportFailuresBecomeNetworkErrorsWithTheirDescription)
{
    // The server is destroyed at the end of the block, which leaves an address with nothing
    // listening and makes the connection fail.
    std::string closedUrl;
    {
        LoopbackHttpServer gone;
        closedUrl = gone.url("/api/diagnostics/logs/upload");
    }
    rig_.uploadURL = closedUrl;
    LogUploader uploader = rig_.uploader();
    const UploadError error = uploadError([&] { rig_.upload(uploader, false); });
    EXPECT_EQ(error.kind(), UploadError::Kind::network);
    // Without its first letter the search matches both "Connect" and "connect".
    EXPECT_NE(error.description().find("onnect"), std::string::npos) << error.description();
    EXPECT_EQ(error.description(), error.text());
    EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
}

TEST_F(LogUploaderTest, AnArchiveThatCannotBeBuiltFailsBothOperationsWithoutContactingAnyone)
{
    fs::create_directories(rig_.temporaryFolder());
    // Set explicitly after creation, because the umask could strip bits from the mode of a new
    // folder.
    fs::permissions(rig_.temporaryFolder(), fs::perms(0777)); // not private: refused
    rig_.savePanel.answer(platform::ModalResponse::OK, rig_.scratch / "out.zip");
    LogUploader uploader = rig_.uploader();

    EXPECT_EQ(uploadError([&] { rig_.upload(uploader, false); }).kind(), UploadError::Kind::zipFailed);
    EXPECT_EQ(failure([&] { rig_.exportArchive(uploader, false); }), "Couldn't build the log archive.");
    EXPECT_EQ(server_.connections(), 0u);
    EXPECT_FALSE(fs::exists(rig_.scratch / "out.zip"));
    EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
}

TEST_F(LogUploaderTest, BackToBackUploadsUseTheirOwnBoundaryAndArchive)
{
    server_.setReply({200, R"({"id":"x"})"});
    LogUploader uploader = rig_.uploader();
    // Both started in one turn of the main actor.
    rig_.run<bool>([&]() -> platform::Task<bool> {
        const platform::CurrentTask self = co_await platform::thisTask();
        auto first = platform::spawn(rig_.mainActor, self.scheduler(), [&] { return uploader.upload(false); });
        auto second = platform::spawn(rig_.mainActor, self.scheduler(), [&] { return uploader.upload(false); });
        // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine
        // may not contain.
        EXPECT_EQ(co_await first.result(), "x");
        EXPECT_EQ(co_await second.result(), "x");
        co_return true;
    });

    ASSERT_EQ(recorder_.requests.size(), 2u);
    EXPECT_NE(recorder_.requests[0].value("Content-Type"), recorder_.requests[1].value("Content-Type"));
    // Each request went out while its own archive existed: two files in all.
    std::set<std::string> archives;
    for (const auto& files : recorder_.filesInFlight)
        archives.insert(files.begin(), files.end());
    EXPECT_EQ(archives.size(), 2u);
    EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
}

TEST_F(LogUploaderTest, ExportSavesPrivatelyWhereTheUserChose)
{
    const fs::path destination = rig_.scratch / "Desktop" / "Hushcaster-diagnostics.zip";
    fs::create_directories(destination.parent_path());
    // Starting from an existing file with wider permissions shows that the export replaces both
    // content and mode, 0644 becoming 0600.
    writeAll(destination, "an older export");
    fs::permissions(destination, fs::perms(0644));
    rig_.savePanel.answer(platform::ModalResponse::OK, destination);
    LogUploader uploader = rig_.uploader();

    EXPECT_TRUE(rig_.exportArchive(uploader, false));
    auto entries = readZipWithPython(destination);
    EXPECT_EQ(entries["general.log"], "[2026-03-04T05:06:00.000Z] [App] [CRIT] launch\n");
    // The snapshot contains the capture time, so this equality needs a rig clock that stands still
    // between the export and this call.
    EXPECT_EQ(entries["meta.txt"], uploader.diagnosticSnapshot(false));
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(destination.parent_path()), (std::set<std::string>{"Hushcaster-diagnostics.zip"}));
    EXPECT_TRUE(names(rig_.temporaryFolder()).empty());

    const auto shown = rig_.savePanel.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].allowedContentTypes, std::vector<std::string>{"zip"});
    EXPECT_EQ(shown[0].nameFieldStringValue, "Hushcaster-diagnostics.zip");
    EXPECT_EQ(shown[0].message, "Logs contain device and computer names, but no audio. Nothing is uploaded.");
}

TEST_F(LogUploaderTest, ExportCancelledOrUnwritable)
{
    struct Case {
        const char* name;
        platform::ModalResponse response;
        std::optional<fs::path> url;
        std::string expected; // "false" or the error's description
    };
    // The cancelled row carries a URL, so the response must decide and not the presence of a
    // place. The last text is taken from the error code itself and so matches the wording of the
    // platform the test runs on.
    const Case cases[] = {
        {"cancelled", platform::ModalResponse::cancel, rig_.scratch / "x.zip", "false"},
        {"OK without a place", platform::ModalResponse::OK, std::nullopt, "false"},
        {"folder missing", platform::ModalResponse::OK, rig_.scratch / "missing" / "x.zip",
            std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig_.savePanel.answer(c.response, c.url);
        LogUploader uploader = rig_.uploader();
        std::string got = "<no result>";
        const std::string thrown = failure([&] { got = rig_.exportArchive(uploader, false) ? "true" : "false"; });
        // Folds both outcomes into one text: if nothing was thrown, got holds "true" or "false";
        // otherwise the error text is compared.
        EXPECT_EQ(thrown == "<no error>" ? got : thrown, c.expected);
        EXPECT_TRUE(names(rig_.temporaryFolder()).empty());
        EXPECT_FALSE(c.url && fs::exists(*c.url));
    }
}

} // namespace
} // namespace hushcaster
