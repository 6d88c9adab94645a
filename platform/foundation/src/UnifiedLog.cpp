/*
 * Carries log messages from a Logger, which adds its subsystem and category, to a shared sink that
 * either writes them to standard error or keeps them in memory. Each sink guards its output with
 * its own mutex.
 */
#include "platform/foundation/UnifiedLog.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace platform {

std::string_view logTypeName(LogType type)
{
    switch (type) {
    case LogType::debug: return "debug";
    case LogType::info: return "info";
    case LogType::notice: return "notice";
    case LogType::error: return "error";
    case LogType::fault: return "fault";
    }
    // Reached only when type holds a value outside the listed ones.
    return "notice";
}

void StderrLogSink::write(const LogRecord& record)
{
    // The whole line is built before locking, so lines from threads sharing this sink do not
    // interleave.
    const std::string line = record.subsystem + " [" + record.category + "] "
        + std::string(logTypeName(record.type)) + ": " + record.message + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CapturingLogSink::write(const LogRecord& record)
{
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

void CapturingLogSink::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem))
    , category_(std::move(category))
    , sink_(std::move(sink))
{
    // Refused here so that log can use the sink without a check.
    if (!sink_)
        throw std::invalid_argument("platform::Logger \"" + subsystem_ + "\" [" + category_ + "] has no sink");
}

void Logger::log(LogType type, std::string_view message) const
{
    sink_->write(LogRecord{subsystem_, category_, type, std::string(message)});
}

} // namespace platform
