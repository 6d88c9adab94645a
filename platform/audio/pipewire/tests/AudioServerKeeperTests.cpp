// The keeper of the audio server process: a program that cannot be started
// or that ends at once is said, in words, not tried again in silence.
#include "PipeWireTestSupport.h"

#include "platform/audio/pipewire/AudioServerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::testing;

struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    AudioServerKeeper::Report sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(AudioServerKeeper, AProgramThatCannotStartOrEndsAtOnceIsSaidOnce)
{
    const fs::path folder = fs::temp_directory_path() / ("hushcaster-keeper-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // A server that ends right after its start, as one that fails to load.
    const fs::path failing = folder / "failing" / kAudioServerProcessName;
    fs::create_directories(failing.parent_path());
    std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    struct Case {
        fs::path program;
        const char* said;
        int starts;
    };
    for (const Case& c : {Case{folder / "missing" / kAudioServerProcessName, "cannot be started: No such file or directory", 0},
             Case{failing, "ends right after it starts (exit status 3)", 1}}) {
        SCOPED_TRACE(c.program.string());
        Said said;
        {
            AudioServerKeeper keeper(c.program.string(), {}, said.sink());
            ASSERT_TRUE(waitUntil([&] { return !said.taken().empty(); }, std::chrono::seconds(10)));
            EXPECT_GE(keeper.starts(), c.starts);
        }
        const auto lines = said.taken();
        ASSERT_EQ(lines.size(), 1u) << "said again before a minute had passed";
        EXPECT_NE(lines[0].find(c.program.string()), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    }
    fs::remove_all(folder);
}

} // namespace
