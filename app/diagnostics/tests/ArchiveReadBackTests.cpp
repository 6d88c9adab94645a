/*
 * Reads finished archives back with independent ZIP tools, so that a mistake in the writer is not
 * mirrored by a reader of its own. The first test covers ZipBuilder alone with difficult contents,
 * the second the archive LogUploader builds from log files on disk.
 */
#include "hushcaster/diagnostics/ZipBuilder.h"

#include "UploaderRig.h"
#include "ZipReader.h"

namespace hushcaster {
namespace {

using namespace test;

TEST(ArchiveReadBack, PythonZipfileAndUnzipAcceptTheArchiveByteForByte)
{
    // 70,000 bytes need more than 16 bits, so the upper half of the size fields is exercised, and
    // the pattern includes NUL and high bytes.
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 7919) >> 3);
    const ZipBuilder::Entries entries{
        {"general.log", "[2026-03-04T05:06:07.089Z] [App] [CRIT] === app launch v1.4.2\n"},
        {"critical.log", ""},
        {"meta.txt", "Hushcaster diagnostic snapshot\nscope: full"},
        {"binary.bin", binary},
        {"one", "1"},
    };
    ScratchFolder scratch;
    platform::MapEnvironment env{{"TMPDIR", scratch.path().string()}};
    auto file = ZipBuilder(env, std::make_shared<platform::CapturingLogSink>()).write(entries);
    ASSERT_TRUE(file);

    EXPECT_EQ(readZipWithPython(*file), (std::map<std::string, std::string>(entries.begin(), entries.end())));
    CommandResult unzip = runCommand("unzip -t '" + file->string() + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
}

TEST(ArchiveReadBack, BuiltArchiveHoldsTheLogsOfItsScopeAndTheSnapshot)
{
    UploaderRig rig;
    const fs::path logs = rig.logger.logDirectory();
    fs::create_directories(logs);
    const std::string oldLine = "[2026-03-04T04:00:00.000Z] [Pipeline] [CRIT] an hour ago\n";
    const std::string newLine = "[2026-03-04T05:05:00.000Z] [Pipeline] [CRIT] a minute ago\n";
    writeAll(logs / "general.log.1", oldLine);
    writeAll(logs / "general.log", newLine);
    // Neither critical log exists: the entry is there, empty.

    LogUploader uploader = rig.uploader();
    struct Case {
        bool lastFiveMinutes;
        std::string general;
    };
    // The full scope expects rotated before current, byte for byte. The short one loses the final
    // line feed, because recentLines puts feeds between lines only.
    for (const Case& c : {Case{false, oldLine + newLine}, Case{true, newLine.substr(0, newLine.size() - 1)}}) {
        SCOPED_TRACE(c.lastFiveMinutes ? "last five minutes" : "full");
        auto archive = uploader.buildArchive(c.lastFiveMinutes);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->parent_path(), rig.temporaryFolder());
        auto entries = readZipWithPython(*archive);
        // Checked before the lookups below: operator[] adds a missing name with an empty value,
        // which would hide an absent critical.log.
        EXPECT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries["general.log"], c.general);
        EXPECT_EQ(entries["critical.log"], "");
        EXPECT_EQ(entries["meta.txt"], uploader.diagnosticSnapshot(c.lastFiveMinutes));
        LogUploader::removeTemporaryArchive(*archive);
    }
}

} // namespace
} // namespace hushcaster
