/*
 * Collects the two diagnostic logs and a text snapshot of the machine into a ZIP archive, then
 * either posts it to a server or saves it where the user chooses. Both paths wait for
 * buildArchiveOffMainActor, read the temporary archive into memory and delete it before they
 * report success or failure. Upload problems in building, sending or the server's answer surface
 * as UploadError, while file errors surface as std::system_error.
 */
#include "hushcaster/diagnostics/LogUploader.h"

#include "hushcaster/diagnostics/ZipBuilder.h"

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <vector>

namespace hushcaster {

// --- Errors ----------------------------------------------------------------

LogUploader::UploadError::UploadError(Kind kind, int status, std::string text)
    : kind_(kind)
    , status_(status)
    , text_(std::move(text))
{
    // The text is composed from the members because the text parameter has already been moved
    // from. A server error with status 500 and body "busy" reads "Server returned 500: busy".
    switch (kind_) {
    case Kind::server: description_ = "Server returned " + std::to_string(status_) + ": " + text_; break;
    case Kind::network: description_ = text_; break;
    case Kind::zipFailed: description_ = "Couldn't build the log archive."; break;
    }
}

LogUploader::UploadError LogUploader::UploadError::server(int status, std::string body)
{
    return {Kind::server, status, std::move(body)};
}

LogUploader::UploadError LogUploader::UploadError::network(std::string text)
{
    // Status 0 stands for no server status; the description for this kind does not print it.
    return {Kind::network, 0, std::move(text)};
}

LogUploader::UploadError LogUploader::UploadError::zipFailed()
{
    return {Kind::zipFailed, 0, {}};
}

std::string LogUploader::UploadError::description() const
{
    return description_;
}

// --- Snapshot --------------------------------------------------------------

LogUploader::LogUploader(Services services)
    : services_(std::move(services))
{
}

std::optional<std::string> LogUploader::sysctlString(const char* name) const
{
    // The first call asks for the size, the second fetches the bytes. The value may change in
    // between, so the size reported by the second call is the one used, capped at the buffer.
    // Everything from the first NUL on is cut off, since a C string's size includes its
    // terminator.
    std::size_t size = 0;
    if (services_.systemControls.sysctlbyname(name, nullptr, &size) != 0 || size == 0)
        return std::nullopt;
    std::vector<char> buffer(size, '\0');
    if (services_.systemControls.sysctlbyname(name, buffer.data(), &size) != 0)
        return std::nullopt;
    std::string_view bytes(buffer.data(), std::min(size, buffer.size()));
    bytes = bytes.substr(0, bytes.find('\0'));
    return platform::decodeUtf8Lossy(bytes);
}

std::string LogUploader::diagnosticSnapshot(bool lastFiveMinutes) const
{
    const std::string version = services_.bundle.string("CFBundleShortVersionString").value_or("?");
    const std::string build = services_.bundle.string("CFBundleVersion").value_or("?");
    const std::string os = services_.processInfo.operatingSystemVersionString();
    const std::string model = sysctlString("hw.model").value_or("?");
    const std::string cpu = sysctlString("machdep.cpu.brand_string").value_or("?");
    const std::string captured = platform::formatISO8601(services_.clocks.wall(), platform::ISO8601Precision::seconds);

    // Neighbouring literals are joined before any + is applied, so each + has a std::string on one
    // side. The text ends without a line feed after the machine identifier.
    return "Hushcaster diagnostic snapshot\n"
           "captured: " + captured + "\n"
           "scope: " + (lastFiveMinutes ? "last5min" : "full") + "\n"
           "app: " + version + " (build " + build + ")\n"
           "os: " + os + "\n"
           "machine: " + model + "\n"
           "cpu: " + cpu + "\n"
           "machine_id: " + services_.installation.machineID();
}

// --- Archive ---------------------------------------------------------------

std::optional<std::filesystem::path> LogUploader::buildArchive(bool lastFiveMinutes) const
{
    const std::filesystem::path& dir = services_.logger.logDirectory();
    auto logEntry = [&](const std::string& name) {
        const auto current = dir / name;
        const auto rotated = dir / (name + ".1");
        // The short scope filters lines by their time stamp; the full scope joins the raw bytes.
        // Both put the rotated file first because it holds the older lines.
        if (lastFiveMinutes)
            return services_.logger.recentLines(current, rotated, 5);
        // Read errors are not looked at: a log that does not exist gives an empty entry instead of
        // stopping the archive.
        std::error_code ec;
        std::string bytes = platform::readFile(rotated, ec);
        bytes += platform::readFile(current, ec);
        return bytes;
    };
    ZipBuilder::Entries entries;
    entries["general.log"] = logEntry("general.log");
    entries["critical.log"] = logEntry("critical.log");
    entries["meta.txt"] = diagnosticSnapshot(lastFiveMinutes);
    return ZipBuilder(services_.environment, services_.osLog).write(entries);
}

void LogUploader::appendFormField(std::string_view name, std::string_view value, std::string& body,
    std::string_view boundary)
{
    // A field named "scope" with value "full" becomes the delimiter line, its Content-Disposition
    // header, a blank line, then "full" and a line break. Name and value are copied as they are,
    // without escaping.
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
}

void LogUploader::removeTemporaryArchive(const std::filesystem::path& file)
{
    // The overload with an error code does not throw for a failed delete, so cleaning up cannot
    // replace the error the caller is about to report.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// --- Upload and export -----------------------------------------------------

platform::Task<std::optional<std::filesystem::path>> LogUploader::buildArchiveOffMainActor(bool lastFiveMinutes)
{
    const platform::CurrentTask self = co_await platform::thisTask();
    // Building reads up to four log files and writes another, so it runs in a task on the utility
    // executor while the caller is suspended. The task holds a plain this pointer: the uploader
    // must outlive the wait.
    auto building = platform::spawn(services_.utility, self.scheduler(),
        [this, lastFiveMinutes]() -> platform::Task<std::optional<std::filesystem::path>> {
            co_return buildArchive(lastFiveMinutes);
        });
    co_return co_await building.result();
}

platform::Task<std::optional<std::string>> LogUploader::upload(bool lastFiveMinutes)
{
    const std::optional<std::filesystem::path> archive = co_await buildArchiveOffMainActor(lastFiveMinutes);
    if (!archive)
        throw UploadError::zipFailed(); // nothing was written

    const std::string machineName = services_.host.localizedName().value_or(services_.processInfo.hostName());
    const std::string version = services_.bundle.string("CFBundleShortVersionString").value_or("?");
    // A fresh UUID for each request makes it practically impossible for the delimiter to occur
    // inside a field or the zipped bytes.
    const std::string boundary = "HK-" + platform::randomUUIDString();

    std::error_code ec;
    const std::string zip = platform::readFile(*archive, ec);
    if (ec) {
        // The archive already exists here, so it has to go before the exception leaves the
        // function.
        removeTemporaryArchive(*archive);
        throw std::system_error(ec);
    }

    std::string body;
    body.reserve(zip.size() + 1024);
    appendFormField("machine_id", services_.installation.machineID(), body, boundary);
    appendFormField("machine_name", machineName, body, boundary);
    appendFormField("version", version, body, boundary);
    appendFormField("scope", lastFiveMinutes ? "last5min" : "full", body, boundary);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n";
    body += "Content-Type: application/zip\r\n\r\n";
    body += zip;
    // The leading line break belongs to the delimiter, not to the file, so the receiver gets the
    // zip bytes unchanged. The two dashes after the boundary mark the end of the whole form.
    body += "\r\n--" + boundary + "--\r\n";

    platform::URLRequest request;
    request.url = services_.uploadURL;
    request.httpMethod = "POST";
    request.timeoutInterval = uploadTimeout;
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    request.httpBody = std::move(body);

    // The session blocks until the reply: it runs in a task of its own, off
    // the main actor.
    const platform::CurrentTask self = co_await platform::thisTask();
    auto sending = platform::spawn(services_.utility, self.scheduler(),
        [this, request = std::move(request)]() -> platform::Task<platform::URLSessionResult> {
            co_return services_.session.data(request);
        });
    platform::URLSessionResult result;
    // A thrown error is kept as text instead of being rethrown at once, so that the archive is
    // removed on one path for success and failure alike.
    std::optional<std::string> failure;
    try {
        result = co_await sending.result();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    removeTemporaryArchive(*archive);

    if (failure)
        throw UploadError::network(*failure);
    if (result.error)
        throw UploadError::network(*result.error);
    // Zero lies outside 200 to 299, so a reply without a status is thrown as a server error too.
    const int status = result.statusCode.value_or(0); // 0: not an HTTP response
    if (status < 200 || status > 299)
        throw UploadError::server(status, platform::isValidUtf8(result.data) ? result.data : std::string("(no body)"));

    // With exceptions switched off, malformed JSON gives a discarded value that is not an object.
    // The upload has succeeded by now, so a reply without a string "id" returns nullopt and does
    // not throw.
    const auto json = nlohmann::json::parse(result.data, nullptr, false);
    if (json.is_object()) {
        auto id = json.find("id");
        if (id != json.end() && id->is_string())
            co_return Res{id->get<std::string>()}.id;
    }
    co_return std::nullopt;
}

platform::Task<bool> LogUploader::exportArchive(bool lastFiveMinutes)
{
    platform::SavePanelOptions options;
    options.allowedContentTypes = {"zip"};
    options.nameFieldStringValue = "Hushcaster-diagnostics.zip";
    options.message = "Logs contain device and computer names, but no audio. Nothing is uploaded.";

    using Answer = std::pair<platform::ModalResponse, std::optional<std::filesystem::path>>;
    // Turns the panel's callback into something to await: the coroutine sleeps until the callback
    // passes on the answer. The options are captured by reference, which works because they live
    // in the suspended coroutine's frame.
    const Answer answer = co_await platform::withContinuation<Answer>([this, &options](platform::Continuation<Answer> done) {
        services_.savePanel.begin(options, [done](platform::ModalResponse response, std::optional<std::filesystem::path> url) {
            done.resume(Answer{response, std::move(url)});
        });
    });
    // Asking comes before building, so a cancelled panel returns false without any archive having
    // been made.
    if (answer.first != platform::ModalResponse::OK || !answer.second)
        co_return false;

    const std::optional<std::filesystem::path> archive = co_await buildArchiveOffMainActor(lastFiveMinutes);
    if (!archive)
        throw UploadError::zipFailed();

    std::error_code ec;
    const std::string bytes = platform::readFile(*archive, ec);
    // Writing is skipped if reading failed, and ec then still holds the read error. The exported
    // copy is created with access for its owner alone, as it contains log text.
    if (!ec)
        ec = platform::writeFileAtomically(*answer.second, bytes, 0600);
    removeTemporaryArchive(*archive);
    if (ec)
        throw std::system_error(ec);
    co_return true;
}

} // namespace hushcaster
