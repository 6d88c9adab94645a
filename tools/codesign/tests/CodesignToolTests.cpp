/*
 * Runs the codesign tool as a separate process and checks its exit code at each stage of one
 * bundle's life: unsigned, signed with a certificate, altered, then signed ad hoc. The steps share
 * one temporary folder, and each relies on the state the step before left in the bundle, so their
 * order matters. Exit codes are all the test sees: 0 for success, 1 for a bundle that fails
 * verification, 2 for arguments the tool cannot use.
 */
#include "platform/security/TestPKI.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The arguments pass through a shell, which is why the requirement carries its own single quotes.
// A shell that did not exit normally gives -1, a value no expectation accepts.
int run(const std::string& args)
{
    const int status = std::system((std::string(HCX_CODESIGN) + " " + args + " 2>/dev/null >/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CodesignToolTest, SignsAndVerifiesABundle)
{
    char pattern[] = "/tmp/hcx-codesign-tool-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    platform::testing::TestPKI pki;
    const auto leaf = pki.writeLeaf(root / "identity", {});
    pki.writeTrustFolder(root / "trust");
    const fs::path bundle = root / "HushcasterMicrophone.driver";
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist") << "<plist/>";

    const std::string requirement
        = R"('identifier "zip.Vellik.HushcasterMicrophone" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC"')";
    const std::string verify = "verify --trust " + (root / "trust").string() + " --requirement " + requirement + " ";

    EXPECT_EQ(run(verify + bundle.string()), 1) << "unsigned";
    EXPECT_EQ(run("sign --identifier zip.Vellik.HushcasterMicrophone --certificate " + leaf.certificate.string()
                  + " --key " + leaf.key.string() + " --chain " + leaf.intermediates.string() + " " + bundle.string()),
        0);
    EXPECT_EQ(run(verify + bundle.string()), 0);
    EXPECT_EQ(run("verify --trust " + (root / "trust").string() + " --requirement 'identifier' " + bundle.string()), 2);

    // One appended space is enough: the same verify command that just gave 0 must now give 1.
    std::ofstream(bundle / "Contents/Info.plist", std::ios::app) << " ";
    EXPECT_EQ(run(verify + bundle.string()), 1) << "tampered";

    EXPECT_EQ(run("sign --identifier zip.Vellik.HushcasterMicrophone --ad-hoc " + bundle.string()), 0);
    EXPECT_EQ(run(verify + bundle.string()), 1) << "ad hoc";
    EXPECT_EQ(run("verify --trust " + (root / "trust").string() + " " + bundle.string()), 0)
        << "ad hoc is intact without a requirement";

    EXPECT_EQ(run("sign --identifier x " + bundle.string()), 2);
    fs::remove_all(root);
}

} // namespace
