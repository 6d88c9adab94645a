#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The unified system log's message types.
enum class LogType { debug, info, notice, error, fault };

std::string_view logTypeName(LogType type);

// One message as the unified log receives it.
struct LogRecord {
    std::string subsystem;
    std::string category;
    LogType type = LogType::notice;
    std::string message;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Where unified-log messages go. write() is callable from any thread except a
// real-time one; implementations serialise internally.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Writes one line per record to standard error:
// "<subsystem> [<category>] <type>: <message>".
class StderrLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;

private:
    std::mutex mutex_;
};

// Keeps every record in memory so tests can read what was logged.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A logger for one subsystem and category, like os.Logger. Cheap to copy;
// callable from any thread except a real-time one. Its sink is always the
// one its owner was handed: there is no process-wide fallback, so a test's
// messages never reach the real log.
class Logger {
public:
    // Throws std::invalid_argument when `sink` is null.
    Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

    void log(LogType type, std::string_view message) const;
    void debug(std::string_view message) const { log(LogType::debug, message); }
    void info(std::string_view message) const { log(LogType::info, message); }
    void notice(std::string_view message) const { log(LogType::notice, message); }
    void error(std::string_view message) const { log(LogType::error, message); }
    void fault(std::string_view message) const { log(LogType::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

} // namespace platform
