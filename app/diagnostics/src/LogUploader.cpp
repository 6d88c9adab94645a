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
}

LogUploader::UploadError LogUploader::UploadError::server(int status, std::string body)
{
    return {Kind::server, status, std::move(body)};
}

LogUploader::UploadError LogUploader::UploadError::network(std::string text)
{
    return {Kind::network, 0, std::move(text)};
}

LogUploader::UploadError LogUploader::UploadError::zipFailed()
{
    return {Kind::zipFailed, 0, {}};
}

std::string LogUploader::UploadError::description() const
{
    switch (kind_) {
    case Kind::server: return "Server returned " + std::to_string(status_) + ": " + text_;
    case Kind::network: return text_;
    case Kind::zipFailed: break;
    }
    return "Couldn't build the log archive.";
}

std::string LogUploader::description(const Error& error)
{
    if (const auto* upload = std::get_if<UploadError>(&error))
        return upload->description();
    return std::get<std::error_code>(error).message();
}

// --- Snapshot --------------------------------------------------------------

LogUploader::LogUploader(Services services)
    : services_(std::move(services))
{
    if (!services_.now)
        services_.now = [] { return std::chrono::system_clock::now(); };
}

std::optional<std::string> LogUploader::sysctlString(const char* name) const
{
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
    const std::string captured = platform::formatISO8601(services_.now(), platform::ISO8601Precision::seconds);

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
        if (lastFiveMinutes)
            return services_.logger.recentLines(current, rotated, 5);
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
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// --- Upload ----------------------------------------------------------------

void LogUploader::upload(bool lastFiveMinutes, UploadCompletion completion)
{
    services_.utility.post([this, lastFiveMinutes, completion = std::move(completion)] {
        auto archive = buildArchive(lastFiveMinutes);
        services_.mainActor.post([this, lastFiveMinutes, archive, completion] {
            if (!archive) {
                completion(Error{UploadError::zipFailed()}); // nothing was written
                return;
            }
            sendArchive(lastFiveMinutes, *archive, completion);
        });
    });
}

void LogUploader::sendArchive(bool lastFiveMinutes, const std::filesystem::path& archive,
    UploadCompletion completion)
{
    const std::string machineName = services_.host.localizedName().value_or(services_.processInfo.hostName());
    const std::string version = services_.bundle.string("CFBundleShortVersionString").value_or("?");
    const std::string boundary = "HK-" + platform::randomUUIDString();

    std::error_code ec;
    const std::string zip = platform::readFile(archive, ec);
    if (ec) {
        removeTemporaryArchive(archive);
        completion(Error{ec});
        return;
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
    body += "\r\n--" + boundary + "--\r\n";

    platform::URLRequest request;
    request.url = services_.uploadURL;
    request.httpMethod = "POST";
    request.timeoutInterval = uploadTimeout;
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    request.httpBody = std::move(body);

    services_.utility.post([this, request = std::move(request), archive, completion = std::move(completion)] {
        platform::URLSessionResult result = services_.session.data(request);
        services_.mainActor.post([this, result = std::move(result), archive, completion] {
            finishUpload(result, archive, completion);
        });
    });
}

void LogUploader::finishUpload(const platform::URLSessionResult& result, const std::filesystem::path& archive,
    const UploadCompletion& completion)
{
    removeTemporaryArchive(archive);
    if (result.error) {
        completion(Error{UploadError::network(*result.error)});
        return;
    }
    const int status = result.statusCode.value_or(0); // not an HTTP response
    if (status < 200 || status > 299) {
        std::string text = platform::isValidUtf8(result.data) ? result.data : std::string("(no body)");
        completion(Error{UploadError::server(status, std::move(text))});
        return;
    }
    std::optional<std::string> reference;
    const auto json = nlohmann::json::parse(result.data, nullptr, false);
    if (json.is_object()) {
        auto id = json.find("id");
        if (id != json.end() && id->is_string())
            reference = Res{id->get<std::string>()}.id;
    }
    completion(std::move(reference));
}

// --- Export ----------------------------------------------------------------

void LogUploader::exportArchive(bool lastFiveMinutes, ExportCompletion completion)
{
    platform::SavePanelOptions options;
    options.allowedContentTypes = {"zip"};
    options.nameFieldStringValue = "Hushcaster-diagnostics.zip";
    options.message = "Logs contain device and computer names, but no audio. Nothing is uploaded.";

    services_.savePanel.begin(options,
        [this, lastFiveMinutes, completion = std::move(completion)](
            platform::ModalResponse response, std::optional<std::filesystem::path> url) {
            services_.mainActor.post([this, lastFiveMinutes, completion, response, url] {
                if (response != platform::ModalResponse::OK || !url) {
                    completion(false);
                    return;
                }
                services_.utility.post([this, lastFiveMinutes, completion, destination = *url] {
                    auto archive = buildArchive(lastFiveMinutes);
                    services_.mainActor.post([this, archive, destination, completion] {
                        if (!archive) {
                            completion(Error{UploadError::zipFailed()});
                            return;
                        }
                        saveArchive(*archive, destination, completion);
                    });
                });
            });
        });
}

void LogUploader::saveArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
    const ExportCompletion& completion)
{
    std::error_code ec;
    const std::string bytes = platform::readFile(archive, ec);
    if (!ec)
        ec = platform::writeFileAtomically(destination, bytes, 0600);
    removeTemporaryArchive(archive);
    if (ec) {
        completion(Error{ec});
        return;
    }
    completion(true);
}

} // namespace hushcaster
