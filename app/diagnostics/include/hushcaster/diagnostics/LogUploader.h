#pragma once

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/diagnostics/InstallationIdentifier.h"

#include "platform/dispatch/Executor.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/SavePanel.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/UnifiedLog.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace hushcaster {

// Packs the diagnostic logs and a snapshot of the machine into a ZIP archive
// ("general.log", "critical.log", "meta.txt") and saves it where the user
// chooses or posts it to the diagnostics endpoint. The archive exists only as
// a temporary file while one operation runs and is deleted on every path.
//
// Threads: upload() and exportArchive() are called on the main actor; they
// build the archive and send the request on the utility executor and call
// their completion on the main actor. The uploader and its services must
// outlive every operation started. Nothing here writes to the diagnostic log.
class LogUploader {
public:
    class UploadError {
    public:
        enum class Kind { server, network, zipFailed };
        static UploadError server(int status, std::string body);
        static UploadError network(std::string text);
        static UploadError zipFailed();

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        const std::string& text() const { return text_; } // body (server) or description (network)
        // What the user interface shows.
        std::string description() const;

        friend bool operator==(const UploadError&, const UploadError&) = default;

    private:
        UploadError(Kind kind, int status, std::string text);
        Kind kind_;
        int status_;
        std::string text_;
    };

    // The JSON body of a successful upload: {"id": "<the server's reference>"}.
    struct Res {
        std::string id;
    };

    // A failed operation: one of ours, or the file system's error.
    using Error = std::variant<UploadError, std::error_code>;
    static std::string description(const Error& error);

    // An operation's result: its value or the error.
    template <class T>
    using Outcome = std::variant<T, Error>;
    using UploadCompletion = std::function<void(Outcome<std::optional<std::string>>)>;
    using ExportCompletion = std::function<void(Outcome<bool>)>;

    struct Services {
        DiagLogger& logger;                       // its folder and recentLines
        const platform::Environment& environment; // finds the temporary folder
        std::shared_ptr<platform::LogSink> osLog; // for the archive writer
        platform::Bundle bundle;                  // version numbers
        const platform::ProcessInfo& processInfo;
        const platform::Host& host;
        const platform::SystemControls& systemControls;
        const InstallationIdentifier& installation;
        platform::URLSession& session;
        platform::SavePanel& savePanel;
        platform::Executor& mainActor;
        platform::Executor& utility;
        std::string uploadURL;                                      // AppLinks::diagnosticsUpload() in the app
        std::function<std::chrono::system_clock::time_point()> now; // the system clock when empty
    };

    explicit LogUploader(Services services);

    // Posts the archive (only the last five minutes of the logs when asked)
    // and completes with the server's reference, or nothing when a successful
    // reply carries none; or with UploadError (server, network, zipFailed) or
    // the file system's error when the archive cannot be read back.
    void upload(bool lastFiveMinutes, UploadCompletion completion);

    // Asks for a place with the save panel and writes the archive there
    // atomically. Completes with true when saved, false when the user
    // cancelled (nothing is built then); or with zipFailed or the file
    // system's error.
    void exportArchive(bool lastFiveMinutes, ExportCompletion completion);

    // Builds the archive into the temporary folder and returns its path, or
    // nothing when it could not be written (zipFailed). Any thread.
    std::optional<std::filesystem::path> buildArchive(bool lastFiveMinutes) const;

    // The text of "meta.txt": eight lines, no final line feed. Any thread.
    std::string diagnosticSnapshot(bool lastFiveMinutes) const;
    // A system control's text value; nothing when it cannot be read or is empty.
    std::optional<std::string> sysctlString(const char* name) const;

    // "--<boundary>\r\nContent-Disposition: form-data; name=\"<name>\"\r\n\r\n<value>\r\n"
    static void appendFormField(std::string_view name, std::string_view value, std::string& body,
        std::string_view boundary);
    // Deletes the file; an error is ignored.
    static void removeTemporaryArchive(const std::filesystem::path& file);

    static constexpr std::chrono::seconds uploadTimeout{60};

private:
    void sendArchive(bool lastFiveMinutes, const std::filesystem::path& archive, UploadCompletion completion);
    void finishUpload(const platform::URLSessionResult& result, const std::filesystem::path& archive,
        const UploadCompletion& completion);
    void saveArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
        const ExportCompletion& completion);

    Services services_;
};

} // namespace hushcaster
