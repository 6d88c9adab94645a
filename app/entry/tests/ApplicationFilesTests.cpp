/*
 * Checks how the application finds its files: the temporary folder, the model, the resources and
 * the audio server program, and whether a program lies inside a build folder. Most tests lay out a
 * small tree in a ScratchFolder, call one function and compare paths; the environment comes from a
 * MapEnvironment, so the real TMPDIR does not decide the expected results. One test uses the real
 * build instead, through paths set by macros.
 */
#include "hushcaster/entry/ApplicationFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns a new, uniquely named folder for the length of a test and deletes it with everything in it
// on destruction. Paths taken from it are useless after that.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "hc-entry-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing, which in a
        // destructor would end the test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An unset and an empty TMPDIR both give /tmp. A value that is set must name an existing folder: a
// missing path and a regular file both throw, with the path in the message.
TEST(ApplicationFiles, TheTemporaryFolderIsAFolderOrAClearError)
{
    ScratchFolder scratch;
    std::ofstream(scratch.path() / "file") << "x";
    EXPECT_EQ(temporaryFolder(platform::MapEnvironment{}), fs::path("/tmp"));
    EXPECT_EQ(temporaryFolder(platform::MapEnvironment{{"TMPDIR", ""}}), fs::path("/tmp"));
    EXPECT_EQ(temporaryFolder(platform::MapEnvironment{{"TMPDIR", scratch.path().string()}}), scratch.path());
    for (const fs::path& bad : {scratch.path() / "missing", scratch.path() / "file"}) {
        SCOPED_TRACE(bad.string());
        try {
            temporaryFolder(platform::MapEnvironment{{"TMPDIR", bad.string()}});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "The temporary folder " + bad.string() + " (TMPDIR) is not a folder.");
        }
    }
}

// modelFile is called twice on the same bundle, before and after core.hcx exists. The first call
// gives no value and reports one line; the second gives the path.
TEST(ApplicationFiles, AMissingModelIsNamedWithHowToGiveOne)
{
    ScratchFolder scratch;
    std::vector<std::string> reported;
    const auto report = [&](std::string line) { reported.push_back(std::move(line)); };
    const platform::Bundle bundle("zip.Vellik.Hushcaster", {}, scratch.path());
    EXPECT_EQ(modelFile(bundle, report), std::nullopt);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "no model file " + (scratch.path() / "core.hcx").string()
            + ": give the folder that holds core.hcx with --resources DIR");

    std::ofstream(scratch.path() / "core.hcx") << "model";
    EXPECT_EQ(modelFile(bundle, report), (scratch.path() / "core.hcx").string());
    // The count is still 1 from the first call, so finding the model reported nothing.
    EXPECT_EQ(reported.size(), 1u);
}

// The program run from its build folder, as the README shows, finds the
// model the build ships among the resources beside it.
TEST(ApplicationFiles, TheBuildsProgramFindsTheBuildsModel)
{
    const fs::path resources = applicationResources(HUSHCASTER_PROGRAM_FOLDER);
    EXPECT_EQ(resources, fs::path(HUSHCASTER_PROGRAM_FOLDER) / "resources");
    std::vector<std::string> reported;
    const auto model = modelFile(platform::Bundle("zip.Vellik.Hushcaster", {}, resources),
        [&](std::string line) { reported.push_back(std::move(line)); });
    // The test must stop here without a model, as the next line dereferences it; the reported
    // line, if there is one, explains the failure.
    ASSERT_TRUE(model) << (reported.empty() ? "" : reported[0]);
    // Sizes are compared, not contents.
    EXPECT_EQ(fs::file_size(*model), fs::file_size(HUSHCASTER_SHIPPED_MODEL));
}

// "build" has a resources folder beside the program, which wins. "prefix/bin" has none, so the
// answer goes up one level to "prefix/share/hushcaster", and it is given although that folder was
// not created.
TEST(ApplicationFiles, ResourcesBesideTheProgramOrInstalledWithIt)
{
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "build" / "resources");
    fs::create_directories(scratch.path() / "prefix" / "bin");
    EXPECT_EQ(applicationResources(scratch.path() / "build"), scratch.path() / "build" / "resources");
    EXPECT_EQ(applicationResources(scratch.path() / "prefix" / "bin"), scratch.path() / "prefix" / "share" / "hushcaster");
}

// The audio server program beside the application (installed), in the
// build tree, else where this build installs it (not a folder it never
// installs into).
TEST(ApplicationFiles, TheAudioServerProgramIsBesideTheApplicationOrWhereTheBuildInstallsIt)
{
    // The candidates are added from the least preferred to the most, so each new file must take
    // over from the answer before: first the install folder, then "audioserver" next to bin, then
    // bin itself. Creating them in another order would hide which one wins.
    ScratchFolder scratch;
    const fs::path bin = scratch.path() / "bin";
    fs::create_directories(bin);
    EXPECT_EQ(audioServerProgram(bin), (fs::path(HUSHCASTER_INSTALL_BINDIR) / "hushcaster-audio-server").string());
    fs::create_directories(scratch.path() / "audioserver");
    std::ofstream(scratch.path() / "audioserver" / "hushcaster-audio-server") << "";
    EXPECT_EQ(audioServerProgram(bin), (scratch.path() / "audioserver" / "hushcaster-audio-server").string());
    std::ofstream(bin / "hushcaster-audio-server") << "";
    EXPECT_EQ(audioServerProgram(bin), (bin / "hushcaster-audio-server").string());
}

// "build-other" begins with the same letters as "build", so a plain comparison of text prefixes
// would wrongly count its program as the build's.
TEST(ApplicationFiles, OnlyAProgramInsideTheBuildFolderIsTheBuilds)
{
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "build" / "app");
    fs::create_directories(scratch.path() / "build-other");
    std::ofstream(scratch.path() / "build" / "app" / "hushcaster") << "";
    std::ofstream(scratch.path() / "build-other" / "hushcaster") << "";
    EXPECT_TRUE(runsFromBuildFolder(scratch.path() / "build" / "app" / "hushcaster", scratch.path() / "build"));
    EXPECT_FALSE(runsFromBuildFolder(scratch.path() / "build-other" / "hushcaster", scratch.path() / "build"));
    // Neither "nowhere" nor "elsewhere" exists: a build folder that is gone must give false and
    // not an exception.
    EXPECT_FALSE(runsFromBuildFolder(scratch.path() / "build" / "app" / "hushcaster", scratch.path() / "nowhere" / ".."
            / "elsewhere"));
}

} // namespace
} // namespace hushcaster
