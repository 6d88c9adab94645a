#include "hushcaster/diagnostics/DiagLogger.h"

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hushcaster {
namespace {

constexpr std::string_view kNewlineMark = " \xE2\x8F\x8E "; // blank, U+23CE, blank

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Opens for appending (creating a private file when missing), writes, closes.
std::error_code appendBytes(const std::filesystem::path& file, std::string_view data, bool create)
{
    // Without blocking: a FIFO in the log's place that nobody reads would
    // hold the logger's queue, and every flush (the application's exit
    // among them), for good.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0)
        return lastError();
    std::error_code ec;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec = lastError();
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ec;
}

} // namespace

std::string_view DiagLogger::levelText(Level level)
{
    const auto value = static_cast<std::uint8_t>(level);
    if (value > 1)
        return value == 2 ? "ERROR" : "CRIT";
    return value == 0 ? "INFO" : "WARN";
}

DiagLogger::DiagLogger(Options options)
    : options_(std::move(options))
    , osLog_("zip.Vellik.Hushcaster", "DiagLogger", options_.osLog)
    , queue_("zip.Vellik.Hushcaster.DiagLogger")
{
    static const platform::SystemClocks systemClocks;
    if (!options_.clocks)
        options_.clocks = &systemClocks;
}

DiagLogger::~DiagLogger() = default;

DiagLogger& DiagLogger::shared()
{
    // Never destroyed: code running during exit may still log. Its queue is
    // drained by an exit handler instead.
    static DiagLogger* const instance = [] {
        auto* logger = new DiagLogger({defaultLogDirectory(platform::ProcessEnvironment::shared()), {},
            std::make_shared<platform::StderrLogSink>()});
        std::atexit([] { DiagLogger::shared().flush(); });
        return logger;
    }();
    return *instance;
}

std::filesystem::path DiagLogger::defaultLogDirectory(const platform::Environment& env)
{
    return platform::userLogsDirectory(env) / "Hushcaster";
}

std::string DiagLogger::formatLine(std::chrono::system_clock::time_point time, Level level,
    std::string_view category, std::string_view message)
{
    std::string line;
    line.reserve(40 + category.size() + message.size());
    line += '[';
    line += platform::formatISO8601(time, platform::ISO8601Precision::milliseconds);
    line += "] [";
    line += category;
    line += "] [";
    line += levelText(level);
    line += "] ";
    for (char c : message) {
        if (c == '\n')
            line += kNewlineMark;
        else
            line += c;
    }
    // Lines are UTF-8 text: one invalid byte in a file would otherwise make
    // the "last minutes" reading return the whole log from then on.
    if (!platform::isValidUtf8(line))
        line = platform::decodeUtf8Lossy(line);
    line += '\n';
    return line;
}

void DiagLogger::log(Level level, std::string_view category, std::string_view message, bool critical)
{
    std::string line = formatLine(options_.clocks->wall(), level, category, message);
    queue_.async([this, line = std::move(line), critical] { write(line, critical); });
}

void DiagLogger::flush()
{
    queue_.drain();
}

void DiagLogger::write(const std::string& data, bool critical)
{
    const auto& dir = options_.logDirectory;
    append(data, dir / "general.log", dir / "general.log.1");
    if (critical)
        append(data, dir / "critical.log", dir / "critical.log.1");
}

void DiagLogger::append(const std::string& data, const std::filesystem::path& file,
    const std::filesystem::path& rotationTarget)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            report("append", file, lastError());
            return;
        }
        // First line, or the folder was removed while running: (re)create it.
        // A first line of any length is written whole. A folder that cannot
        // be made is named with its own error: the file's would only say
        // that the file is missing.
        if (auto ec = platform::createDirectories(options_.logDirectory, 0700)) {
            osLog_.error("DiagLogger could not make the log folder " + options_.logDirectory.string() + ": "
                + ec.message());
            return;
        }
        if (auto ec = appendBytes(file, data, true))
            report("append", file, ec);
        return;
    }

    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (size + data.size() > rotationLimit) {
        ::unlink(rotationTarget.c_str());
        if (::rename(file.c_str(), rotationTarget.c_str()) == 0) {
            if (auto ec = appendBytes(file, data, true))
                report("append", file, ec);
            return;
        }
        // Never start a new file over a log that could not be moved away:
        // keep appending to it, even past the limit.
        report("rotation", file, lastError());
    }
    if (auto ec = appendBytes(file, data, false))
        report("append", file, ec);
}

void DiagLogger::report(std::string_view what, const std::filesystem::path& file, std::error_code ec)
{
    osLog_.error("DiagLogger " + std::string(what) + " failed for " + file.filename().string() + ": "
        + ec.message());
}

std::string DiagLogger::recentLines(const std::filesystem::path& current, const std::filesystem::path& rotated,
    int minutes) const
{
    const auto cutoffTime = options_.clocks->wall() - std::chrono::minutes(minutes);
    const std::string cutoff = platform::formatISO8601(cutoffTime, platform::ISO8601Precision::milliseconds);

    std::error_code ec;
    std::string data = platform::readFile(rotated, ec);
    data += platform::readFile(current, ec);
    if (!platform::isValidUtf8(data))
        return data;

    std::string result;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find('\n', start);
        const std::string_view line = std::string_view(data).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos && line.substr(1, close - 1) >= cutoff) {
                if (!first)
                    result += '\n';
                result += line;
                first = false;
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

} // namespace hushcaster
