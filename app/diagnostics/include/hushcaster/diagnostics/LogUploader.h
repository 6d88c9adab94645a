#pragma once

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/diagnostics/InstallationIdentifier.h"

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Task.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/SavePanel.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/UnifiedLog.h"

#include <chrono>
#include <filesystem>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster {

// Packs the diagnostic logs and a snapshot of the machine into a ZIP archive
// ("general.log", "critical.log", "meta.txt") and saves it where the user
// chooses or posts it to the diagnostics endpoint. The archive exists only as
// a temporary file while one operation runs and is deleted on every path.
//
// Threads: upload() and exportArchive() are tasks run on the main actor; the
// archive is built, and the request sent, by tasks of their own on the
// utility executor, while the main actor stays free. The uploader and its
// services must outlive every operation started. Nothing here writes to the
// diagnostic log.
class LogUploader {
public:
    // The failures of these operations that are not the file system's own
    // (those are std::system_error). what() is the text the user sees.
    class UploadError : public std::exception {
    public:
        enum class Kind { server, network, zipFailed };
        static UploadError server(int status, std::string body);
        static UploadError network(std::string text);
        static UploadError zipFailed();

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        const std::string& text() const { return text_; } // body (server) or description (network)
        // "Server returned <status>: <body>", the network failure's own
        // text, or "Couldn't build the log archive."
        std::string description() const;
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        UploadError(Kind kind, int status, std::string text);
        Kind kind_;
        int status_;
        std::string text_;
        std::string description_;
    };

    // The JSON body of a successful upload: {"id": "<the server's reference>"}.
    struct Res {
        std::string id;
    };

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
        platform::Executor& utility; // e.g. the concurrent queue at utility priority
        const platform::Clocks& clocks;
        std::string uploadURL; // AppLinks::diagnosticsUpload() in the application
    };

    explicit LogUploader(Services services);

    // Posts the archive (only the last five minutes of the logs when asked).
    // Returns the server's reference, or nothing when a successful reply
    // carries none. Throws UploadError (server, network, zipFailed), or
    // std::system_error when the archive cannot be read back.
    platform::Task<std::optional<std::string>> upload(bool lastFiveMinutes);

    // Asks for a place with the save panel and writes the archive there
    // atomically. Returns true when saved, false when the user cancelled
    // (nothing is built then). Throws UploadError (zipFailed), or
    // std::system_error when the archive cannot be read back or written.
    platform::Task<bool> exportArchive(bool lastFiveMinutes);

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
    // buildArchive in a task of its own on the utility executor, awaited.
    platform::Task<std::optional<std::filesystem::path>> buildArchiveOffMainActor(bool lastFiveMinutes);

    Services services_;
};

} // namespace hushcaster
