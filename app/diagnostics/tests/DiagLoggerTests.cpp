/*
 * Runs DiagLogger against real files in a scratch folder, with a virtual clock for exact time
 * stamps and a capturing sink for the errors it reports. Lines pass through formatLine and a queue
 * before they reach the files, so tests flush or destroy the logger before reading. The cases
 * cover line format, private files, rotation at the size limit, paths that cannot be written, and
 * reading back the last minutes.
 */
#include "hushcaster/diagnostics/DiagLogger.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hushcaster {
namespace {

using namespace test;
using Level = DiagLogger::Level;

const auto kNow = at(2026, 3, 4, 5, 6, 7, 89);
// The same moment as kNow in the form the logger prints; the two have to change together.
constexpr const char* kStamp = "2026-03-04T05:06:07.089Z";

// Gives each test its own folder, clock, sink and logger. The log folder itself is not created
// here, so tests can see the logger make it or put something else in its place first.
class DiagLoggerTest : public ::testing::Test {
protected:
    DiagLoggerTest()
        : sink_(std::make_shared<platform::CapturingLogSink>())
        , logger_(std::make_unique<DiagLogger>(DiagLogger::Options{dir(), &clocks_, sink_}))
    {
    }
    fs::path dir() const { return scratch_ / "Logs" / "Hushcaster"; }
    fs::path file(const char* name) const { return dir() / name; }
    void logAndFlush(Level level, std::string_view category, std::string_view message, bool critical)
    {
        logger_->log(level, category, message, critical);
        // log only queues the line; without the flush a test could read the file before the line
        // is there.
        logger_->flush();
    }
    // A line of exactly `length` bytes as the logger writes it ("[…] [T] [INFO] xxx\n").
    static std::string messageForLineLength(std::size_t length)
    {
        // The frame around an empty message is 39 bytes: 24 for the time stamp, 1 for "T", 4 for
        // "INFO" and 10 for brackets, blanks and the line feed. A length of 40 therefore gives one
        // 'x'. Lengths below 39 would wrap around. "CRIT" is as long as "INFO", so the result
        // holds for critical lines as well.
        const std::size_t overhead = DiagLogger::formatLine(kNow, Level::info, "T", "").size();
        return std::string(length - overhead, 'x');
    }
    static mode_t mode(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Drops the file type bits so that the permissions alone are compared.
        return st.st_mode & 0777;
    }

    // Declaration order matters: the logger comes last, so it is destroyed first and can still
    // write its queued lines while the folder, clock and sink exist.
    ScratchFolder scratch_;
    platform::VirtualClocks clocks_{kNow};
    std::shared_ptr<platform::CapturingLogSink> sink_;
    std::unique_ptr<DiagLogger> logger_;
};

TEST_F(DiagLoggerTest, LineFormatAndLevelTexts)
{
    const std::string mark = " \xE2\x8F\x8E ";
    struct Case {
        std::uint8_t level;
        const char* category;
        std::string message;
        std::string line;
    };
    // Each line feed in a message becomes a visible mark, even a final one, so an entry stays on
    // one physical line. A carriage return is kept, and an empty message still leaves the blank
    // after the level.
    const std::string stamp = std::string("[") + kStamp + "] ";
    const Case cases[] = {
        {0, "Pipeline", "engine started", stamp + "[Pipeline] [INFO] engine started\n"},
        {1, "Device", "two\nwords", stamp + "[Device] [WARN] two" + mark + "words\n"},
        {2, "Audio", "ends in a feed\n", stamp + "[Audio] [ERROR] ends in a feed" + mark + "\n"},
        {3, "App", "cr\rstays", stamp + "[App] [CRIT] cr\rstays\n"},
        {3, "UI", "", stamp + "[UI] [CRIT] \n"},
        {0, "VirtualMicShadow", "\n\n", stamp + "[VirtualMicShadow] [INFO] " + mark + mark + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(DiagLogger::formatLine(kNow, static_cast<Level>(c.level), c.category, c.message), c.line);
    }
    // A value outside the four levels prints as the highest.
    EXPECT_EQ(DiagLogger::levelText(static_cast<Level>(7)), "CRIT");
}

TEST_F(DiagLoggerTest, CriticalLinesGoToBothFilesInCallOrderInPrivateFiles)
{
    // Neither the folder nor its parent exists yet, so the modes checked below are those the
    // logger itself gives.
    ASSERT_FALSE(fs::exists(scratch_ / "Logs"));
    logger_->log(Level::info, "Audio", "routine", false);
    logger_->log(Level::critical, "Pipeline", "lifecycle", true);
    // The third line must carry .094 instead of .089. The stamp is taken when log is called, not
    // when the queue gets to the write.
    clocks_.advance(std::chrono::milliseconds(5));
    logger_->log(Level::error, "Driver", "failure", true);
    logger_->flush();

    const std::string routine = DiagLogger::formatLine(kNow, Level::info, "Audio", "routine");
    const std::string lifecycle = DiagLogger::formatLine(kNow, Level::critical, "Pipeline", "lifecycle");
    const std::string failure = DiagLogger::formatLine(clocks_.wall(), Level::error, "Driver", "failure");
    EXPECT_EQ(readAll(file("general.log")), routine + lifecycle + failure);
    // The routine line is absent here: the critical flag, not the level, decides what goes into
    // the second file.
    EXPECT_EQ(readAll(file("critical.log")), lifecycle + failure);
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_EQ(mode(file("general.log")), 0600u);
    EXPECT_EQ(mode(file("critical.log")), 0600u);
    // Creating the missing folder and files is normal work and must not be reported as an error.
    EXPECT_TRUE(sink_->records().empty());
}

TEST_F(DiagLoggerTest, RotatesOnlyAboveTheLimit)
{
    struct Case {
        const char* name;
        std::optional<std::size_t> existing; // bytes already in general.log; none: no file
        std::size_t line;                    // length of the new line
        bool rotates;
    };
    // The limit is 256,000 bytes for the old content plus the new line: 255,960 + 40 stays in
    // place, 255,960 + 41 rotates. A missing file has nothing to move, so its first line may be
    // longer than the limit, while an existing file rotates even when empty.
    const Case cases[] = {
        {"sum of exactly 256,000 appends", 255960, 40, false},
        {"one byte more rotates", 255960, 41, true},
        {"at the limit then one line", 256000, 40, true},
        {"missing file takes a huge first line whole", std::nullopt, 300000, false},
        {"existing file plus a huge line rotates", 10, 300000, true},
        {"empty file plus a huge line rotates", 0, 300000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one logger, so the folder is emptied each time to keep files of the previous
        // case out.
        fs::remove_all(dir());
        fs::create_directories(dir());
        std::string before;
        if (c.existing) {
            // The filler and its line feed add up to exactly the wanted size. Zero is left out
            // because subtracting one from it would wrap around.
            if (*c.existing > 0)
                before = std::string(*c.existing - 1, 'o') + "\n";
            writeAll(file("general.log"), before);
            writeAll(file("general.log.1"), "older generation\n");
        }
        const std::string message = messageForLineLength(c.line);
        logAndFlush(Level::info, "T", message, false);
        const std::string line = DiagLogger::formatLine(kNow, Level::info, "T", message);
        // Confirms the helper hit the intended length; a line off by one byte would test the wrong
        // side of the limit.
        ASSERT_EQ(line.size(), c.line);
        if (c.rotates) {
            // The old content replaces the older generation completely. For the empty file this
            // leaves an empty general.log.1.
            EXPECT_EQ(readAll(file("general.log.1")), before);
            EXPECT_EQ(readAll(file("general.log")), line);
        } else {
            EXPECT_EQ(readAll(file("general.log")), before + line);
            if (c.existing)
                EXPECT_EQ(readAll(file("general.log.1")), "older generation\n");
            else
                EXPECT_FALSE(fs::exists(file("general.log.1")));
        }
    }
}

TEST_F(DiagLoggerTest, SecondRotationReplacesTheOlderGeneration)
{
    // With the extra letter each line is 128,002 bytes: one fits, while two would make 256,004.
    const std::string half = messageForLineLength(128001); // two of these exceed the limit
    logAndFlush(Level::critical, "T", half + "a", true);
    logAndFlush(Level::critical, "T", half + "b", true); // rotates: .1 = a
    logAndFlush(Level::critical, "T", half + "c", true); // rotates: .1 = b, a is gone
    // Critical lines go to both files, and each file is measured and rotated on its own, so both
    // must end in the same state.
    for (const char* name : {"general.log", "critical.log"}) {
        SCOPED_TRACE(name);
        const std::string rotated = readAll(dir() / (std::string(name) + ".1"));
        EXPECT_EQ(rotated, DiagLogger::formatLine(kNow, Level::critical, "T", half + "b"));
        EXPECT_EQ(readAll(dir() / name), DiagLogger::formatLine(kNow, Level::critical, "T", half + "c"));
    }
}

TEST_F(DiagLoggerTest, AFailedRotationKeepsAppendingToTheCurrentLog)
{
    // A folder in the way of the rotation target: neither removing it nor
    // moving the log over it can succeed.
    fs::create_directories(file("general.log.1") / "blocker");
    // Exactly 256,000 bytes, so a line of any length asks for a rotation.
    const std::string before = std::string(255999, 'o') + "\n";
    writeAll(file("general.log"), before);

    logAndFlush(Level::critical, "Pipeline", "must not be lost", false);

    const std::string line = DiagLogger::formatLine(kNow, Level::critical, "Pipeline", "must not be lost");
    EXPECT_EQ(readAll(file("general.log")), before + line);
    auto records = sink_->records();
    // One record means that the rotation was reported and the append after it succeeded.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "zip.Vellik.Hushcaster");
    EXPECT_EQ(records[0].category, "DiagLogger");
    EXPECT_EQ(records[0].type, platform::LogType::error);
    // Only the start is compared, since the rest is the system's own error text.
    EXPECT_EQ(records[0].message.rfind("DiagLogger rotation failed for general.log: ", 0), 0u) << records[0].message;
}

TEST_F(DiagLoggerTest, AnUnwritableFileIsReportedAndTheOtherFileStillWritten)
{
    // The stat call succeeds on a folder, so the failure comes later, when it is opened for
    // writing.
    fs::create_directories(file("general.log")); // a folder where the log should be
    logAndFlush(Level::error, "Driver", "install failed", true);

    EXPECT_EQ(readAll(file("critical.log")), DiagLogger::formatLine(kNow, Level::error, "Driver", "install failed"));
    auto records = sink_->records();
    // A single record shows that the failure on general.log did not keep critical.log from being
    // written.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "DiagLogger append failed for general.log: Is a directory");
}

// A FIFO in the log's place that nobody reads is reported like any file
// that cannot be written, never waited on: the logger's queue, and the
// application's exit that flushes it, would wait for good.
TEST_F(DiagLoggerTest, AFifoNobodyReadsIsReportedNotWaitedOn)
{
    fs::create_directories(dir());
    ASSERT_EQ(::mkfifo(file("general.log").c_str(), 0600), 0);
    // Should the line wait on the FIFO, a reader comes after a while (and
    // stays until the end), so that the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int reader = -1;
    std::thread watchdog([&] {
        // wait_for returns false only if the time runs out with the line still unfinished. Opening
        // the read end then releases a blocked writer, and the descriptor left in reader is the
        // sign that this was needed.
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(20), [&] { return finished; }))
            reader = ::open(file("general.log").c_str(), O_RDONLY | O_NONBLOCK);
    });
    logAndFlush(Level::error, "Driver", "install failed", true);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the watchdog cannot miss the change between testing the flag and
        // going to sleep.
        finished = true;
    }
    done.notify_all();
    // After the join the watchdog can no longer write to reader, so it may be read without a lock.
    watchdog.join();
    EXPECT_EQ(reader, -1) << "the line waited for a reader";
    if (reader >= 0)
        ::close(reader);

    EXPECT_EQ(readAll(file("critical.log")), DiagLogger::formatLine(kNow, Level::error, "Driver", "install failed"));
    auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    // This is the text of ENXIO, which a non-blocking open for writing gives when a FIFO has no
    // reader.
    EXPECT_EQ(records[0].message, "DiagLogger append failed for general.log: No such device or address");
}

// A log folder that cannot be made is named with the reason, not hidden
// behind the file it would hold being missing.
TEST_F(DiagLoggerTest, ALogFolderThatCannotBeMadeIsNamedWithTheReason)
{
    // With a plain file as parent, stat fails with ENOTDIR. The logger treats that like a missing
    // file and tries to make the folder, and that attempt supplies the reported reason.
    writeAll(scratch_ / "Logs", "a file where the folder's parent should be");
    logAndFlush(Level::info, "App", "lost", false);
    auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "DiagLogger could not make the log folder " + dir().string() + ": Not a directory");
}

TEST_F(DiagLoggerTest, ADeletedLogFolderIsRecreatedOnTheNextLine)
{
    logAndFlush(Level::info, "App", "first", true);
    // The logger opens its files anew for each line and holds no descriptor, so the next line
    // notices the missing folder and makes it again.
    fs::remove_all(scratch_ / "Logs");
    logAndFlush(Level::info, "App", "second", true);
    const std::string second = DiagLogger::formatLine(kNow, Level::info, "App", "second");
    EXPECT_EQ(readAll(file("general.log")), second);
    EXPECT_EQ(readAll(file("critical.log")), second);
}

TEST_F(DiagLoggerTest, DestroyingTheLoggerWritesQueuedLines)
{
    for (int i = 0; i < 500; ++i)
        logger_->log(Level::info, "T", std::to_string(i), false);
    // No flush comes first: destruction alone has to finish the queue. The 500 lines take 20,890
    // bytes, far below the limit, so no rotation can move part of them to the other file.
    logger_.reset();
    const std::string text = readAll(file("general.log"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
    EXPECT_NE(text.find("[INFO] 499\n"), std::string::npos);
}

TEST_F(DiagLoggerTest, RecentLinesKeepsTheLastMinutesInFileOrder)
{
    fs::create_directories(dir());
    // now = 05:06:07.089, so five minutes back is 05:01:07.089.
    writeAll(file("general.log.1"),
        "[2026-03-04T05:01:07.088Z] [T] [INFO] one millisecond too old\n"
        "[2026-03-04T05:01:07.089Z] [T] [INFO] exactly the cut-off\n"
        "[2026-03-04T05:03:00.000Z] [T] [INFO] rotated, recent\n");
    // Lines without a leading bracket or without a closing one have no time stamp to compare and
    // are dropped. The last line shows that each line is judged by itself: an old one is left out
    // even after a recent one.
    writeAll(file("general.log"),
        "continuation without a bracket\n"
        "[no closing bracket\n"
        "\n"
        "[2026-03-04T05:06:07.000Z] [T] [CRIT] current \xE2\x8F\x8E recent\n"
        "[2026-03-04T04:00:00.000Z] [T] [INFO] out of order, old\n");

    // The cut-off itself is included, and rotated lines come first. The last call below asks for
    // zero minutes, which puts the cut-off at 05:06:07.089, so even the newest line, at
    // 05:06:07.000, is too old.
    EXPECT_EQ(logger_->recentLines(file("general.log"), file("general.log.1"), 5),
        "[2026-03-04T05:01:07.089Z] [T] [INFO] exactly the cut-off\n"
        "[2026-03-04T05:03:00.000Z] [T] [INFO] rotated, recent\n"
        "[2026-03-04T05:06:07.000Z] [T] [CRIT] current \xE2\x8F\x8E recent");

    // Both files missing: empty.
    EXPECT_EQ(logger_->recentLines(file("none.log"), file("none.log.1"), 5), "");
    // Nothing recent: empty, not a lone line feed.
    EXPECT_EQ(logger_->recentLines(file("general.log"), file("general.log.1"), 0), "");
}

// A message with bytes that are not UTF-8 is written with U+FFFD in their
// place, so the files stay UTF-8 and the last minutes are still filtered.
TEST_F(DiagLoggerTest, InvalidUtf8IsReplacedWhenWritten)
{
    fs::create_directories(dir());
    // This old line must be missing from the result below, which proves that filtering still works
    // after the bad bytes were logged.
    writeAll(file("general.log.1"), "[2020-01-01T00:00:00.000Z] [T] [INFO] long ago\n");
    // The category holds a bad byte as well, because the whole line is repaired, not just the
    // message. The cut-off two-byte sequence turns into one replacement character, while the
    // complete U+23CE stays as it is.
    logAndFlush(Level::info, "Caf\xE9", "bad \xFF byte, cut \xE2\x8F and fine \xE2\x8F\x8E", false);
    const std::string expected = "[" + std::string(kStamp)
        + "] [Caf\xEF\xBF\xBD] [INFO] bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD and fine \xE2\x8F\x8E";
    EXPECT_EQ(readAll(file("general.log")), expected + "\n");
    EXPECT_EQ(logger_->recentLines(file("general.log"), file("general.log.1"), 5), expected);
}

TEST_F(DiagLoggerTest, RecentLinesReturnsNonUtf8ContentWholeAndUnfiltered)
{
    fs::create_directories(dir());
    const std::string rotated = "[2020-01-01T00:00:00.000Z] [T] [INFO] old\n";
    const std::string current = "[2026-03-04T05:06:00.000Z] [T] [INFO] caf\xE9\nno bracket\n";
    writeAll(file("critical.log.1"), rotated);
    writeAll(file("critical.log"), current);
    // Both files are joined before the UTF-8 check, so one bad byte in the current log also brings
    // back the rotated line from 2020 and the line without a bracket.
    EXPECT_EQ(logger_->recentLines(file("critical.log"), file("critical.log.1"), 5), rotated + current);
}

} // namespace
} // namespace hushcaster
