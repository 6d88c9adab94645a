#pragma once

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/UnifiedLog.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace hushcaster {

// The application's diagnostic file logger. Every line goes to "general.log",
// critical ones also to "critical.log", both in logDirectory(); each file
// rotates into one ".1" generation once it would exceed 256,000 bytes.
//
// Threads: log() and flush() are callable from any thread except the real-time
// audio threads (log formats on the caller and allocates). All file work runs
// on the logger's own serial queue, in call order. recentLines() reads files
// directly and may run on any thread.
// Failures never reach the caller; they are reported to the unified log.
// Files and folders the logger creates are private to the user (0600, 0700).
class DiagLogger {
public:
    enum class Level : std::uint8_t { info = 0, warn = 1, error = 2, critical = 3 };
    static std::string_view levelText(Level level);

    struct Options {
        std::filesystem::path logDirectory;
        const platform::Clocks* clocks = nullptr; // wall time; the system's when null. Outlives the logger.
        std::shared_ptr<platform::LogSink> osLog; // where its own failures are reported; required
    };

    static constexpr std::uint64_t rotationLimit = 256000; // bytes per file

    explicit DiagLogger(Options options);
    // Writes every line logged before, then stops the queue.
    ~DiagLogger();
    DiagLogger(const DiagLogger&) = delete;
    DiagLogger& operator=(const DiagLogger&) = delete;

    // The process's logger, writing to "<user Logs>/Hushcaster" on the system
    // clock. Lines still queued when the process exits normally are written
    // before it ends.
    static DiagLogger& shared();
    // "<the user's Library/Logs>/Hushcaster" (XDG state folder).
    static std::filesystem::path defaultLogDirectory(const platform::Environment& env);

    // One event: "[<UTC time>] [<category>] [<level>] <message>\n", every line
    // feed of the message shown as " ⏎ ", and bytes that are not UTF-8
    // replaced by U+FFFD (so the files stay UTF-8 text). Returns at once.
    void log(Level level, std::string_view category, std::string_view message, bool critical);
    // Returns once every line logged before the call has been written. The
    // application calls it at termination, and on SIGTERM and SIGINT (from
    // its main loop, not from the signal handler).
    void flush();

    const std::filesystem::path& logDirectory() const { return options_.logDirectory; }

    // The lines of `rotated` then `current` stamped no earlier than `minutes`
    // before now, joined by line feeds without a final one. Unreadable files
    // count as empty; content that is not UTF-8 is returned whole, unfiltered.
    std::string recentLines(const std::filesystem::path& current, const std::filesystem::path& rotated,
        int minutes) const;

    static std::string formatLine(std::chrono::system_clock::time_point time, Level level,
        std::string_view category, std::string_view message);

private:
    // Queue only.
    void write(const std::string& data, bool critical);
    void append(const std::string& data, const std::filesystem::path& file,
        const std::filesystem::path& rotationTarget);
    void report(std::string_view what, const std::filesystem::path& file, std::error_code ec);

    Options options_;
    platform::Logger osLog_;
    platform::SerialQueue queue_; // last: drained and stopped before the rest goes
};

} // namespace hushcaster
