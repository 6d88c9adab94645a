#include "platform/security/CodeSigner.h"
#include "platform/security/StaticCode.h"
#include "platform/security/TestPKI.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::TestPKI;

constexpr const char* kDriverRequirement = R"(identifier "zip.Vellik.HushcasterMicrophone" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")";

void write(const fs::path& file, const std::string& text, mode_t mode = 0644)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

class CodeSigningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new TestPKI(); }
    static void TearDownTestSuite() { delete pki_; }

    void SetUp() override
    {
        char pattern[] = "/tmp/hcx-codesign-XXXXXX";
        root_ = ::mkdtemp(pattern);
        pki_->writeTrustFolder(root_ / "trust");
        bundle_ = root_ / "HushcasterMicrophone.driver";
        write(bundle_ / "Contents/Info.plist", "<plist/>");
        write(bundle_ / "Contents/Linux/HushcasterMicrophone.so", "\x7f" "ELF code", 0755);
        write(bundle_ / "Contents/Resources/AudioCore.icns", "icon");
    }
    void TearDown() override { fs::remove_all(root_); }

    CodeVerifier verifier() const { return CodeVerifier(TrustStore::load(root_ / "trust")); }

public:
    CodeCheckResult checkDriver(const fs::path& path, SecCSFlags flags = kSecCSEnforceRevocationChecks) const
    {
        SecStaticCodeRef code;
        if (SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code) != 0)
            return {CodeCheckFailure::notFound, {}, {}};
        const auto requirement = Requirement::parse(kDriverRequirement);
        return verifier().check(*code, flags, &*requirement);
    }

public:
    static TestPKI* pki_;
    fs::path root_, bundle_;
};
TestPKI* CodeSigningTest::pki_ = nullptr;

TEST_F(CodeSigningTest, SignedBundlePassesThroughThePlatformCalls)
{
    ASSERT_FALSE(signCode(bundle_, "zip.Vellik.HushcasterMicrophone", pki_->leaf().get()));
    SecStaticCodeRef code;
    SecRequirementRef requirement;
    ASSERT_EQ(SecStaticCodeCreateWithPath(bundle_, kSecCSDefaultFlags, code), 0);
    ASSERT_EQ(SecRequirementCreateWithString(kDriverRequirement, kSecCSDefaultFlags, requirement), 0);
    EXPECT_EQ(SecStaticCodeCheckValidity(verifier(), code, kSecCSEnforceRevocationChecks, requirement), 0);

    EXPECT_EQ(SecStaticCodeCreateWithPath(root_ / "missing.driver", kSecCSDefaultFlags, code),
        errSecCSStaticCodeNotFound);
    EXPECT_EQ(SecRequirementCreateWithString("identifier", kSecCSDefaultFlags, requirement), errSecCSReqInvalid);
}

// Each row signs (or not) the bundle, changes something, and names the reason
// the check must give: a check that failed everything would fail the positive
// row, one that passed everything every other row.
TEST_F(CodeSigningTest, CheckMatrix)
{
    using Leaf = TestPKI::LeafOptions;
    struct Case {
        const char* name;
        std::function<void(CodeSigningTest&)> prepare;
        CodeCheckFailure expected;
        SecCSFlags flags = kSecCSEnforceRevocationChecks;
    };
    auto signWith = [](Leaf leaf, const char* identifier = "zip.Vellik.HushcasterMicrophone") {
        return [leaf, identifier](CodeSigningTest& t) {
            ASSERT_FALSE(signCode(t.bundle_, identifier, pki_->leaf(leaf).get()));
            pki_->writeTrustFolder(t.root_ / "trust"); // the lists now name a revoked leaf
        };
    };
    auto signedThen = [](std::function<void(const fs::path&)> change) {
        return [change](CodeSigningTest& t) {
            ASSERT_FALSE(signCode(t.bundle_, "zip.Vellik.HushcasterMicrophone", pki_->leaf().get()));
            change(t.bundle_);
        };
    };
    const Case cases[] = {
        {"correctly signed", signWith({}), CodeCheckFailure::none},
        {"correctly signed, revocation not asked", signWith({}), CodeCheckFailure::none, kSecCSDefaultFlags},
        {"another identifier, same team", signWith({}, "zip.Vellik.Hushcaster"), CodeCheckFailure::requirementUnmet},
        {"another team", signWith({.organizationalUnit = "AAAAAAAAAA"}), CodeCheckFailure::requirementUnmet},
        {"two units", signWith({.secondOrganizationalUnit = true}), CodeCheckFailure::requirementUnmet},
        {"foreign root", signWith({.foreignRoot = true}), CodeCheckFailure::untrustedChain},
        {"not a code-signing certificate", signWith({.codeSigningUsage = false}), CodeCheckFailure::notForCodeSigning},
        {"revoked leaf", signWith({.revoked = true}), CodeCheckFailure::revoked},
        {"expired leaf", signWith({.expired = true}), CodeCheckFailure::expired},
        {"ad hoc",
            [](CodeSigningTest& t) { ASSERT_FALSE(signCode(t.bundle_, "zip.Vellik.HushcasterMicrophone", nullptr)); },
            CodeCheckFailure::requirementUnmet},
        {"unsigned", [](CodeSigningTest&) {}, CodeCheckFailure::unsigned_},
        {"a sealed byte changed",
            signedThen([](const fs::path& b) { write(b / "Contents/Resources/AudioCore.icns", "icoN"); }),
            CodeCheckFailure::sealBroken},
        {"a file added", signedThen([](const fs::path& b) { write(b / "Contents/Resources/extra", "x"); }),
            CodeCheckFailure::sealBroken},
        {"a file added to the signature folder",
            signedThen([](const fs::path& b) { write(b / "Contents/_CodeSignature/extra", "x"); }),
            CodeCheckFailure::none},
        {"a file removed", signedThen([](const fs::path& b) { fs::remove(b / "Contents/Resources/AudioCore.icns"); }),
            CodeCheckFailure::sealBroken},
        {"executable bit flipped",
            signedThen([](const fs::path& b) { ::chmod((b / "Contents/Linux/HushcasterMicrophone.so").c_str(), 0644); }),
            CodeCheckFailure::sealBroken},
        {"file swapped for a link",
            signedThen([](const fs::path& b) {
                fs::remove(b / "Contents/Resources/AudioCore.icns");
                fs::create_symlink("/etc/hostname", b / "Contents/Resources/AudioCore.icns");
            }),
            CodeCheckFailure::sealBroken},
        {"sealed link retargeted",
            [](CodeSigningTest& t) {
                fs::create_symlink("AudioCore.icns", t.bundle_ / "Contents/Resources/alias");
                ASSERT_FALSE(signCode(t.bundle_, "zip.Vellik.HushcasterMicrophone", pki_->leaf().get()));
                fs::remove(t.bundle_ / "Contents/Resources/alias");
                fs::create_symlink("/etc/hostname", t.bundle_ / "Contents/Resources/alias");
            },
            CodeCheckFailure::sealBroken},
        {"manifest edited",
            signedThen([](const fs::path& b) {
                std::ifstream in(b / "Contents/_CodeSignature/CodeResources");
                std::string text((std::istreambuf_iterator<char>(in)), {});
                text.replace(text.find("HushcasterMicrophone"), 3, "Xus");
                write(b / "Contents/_CodeSignature/CodeResources", text);
            }),
            CodeCheckFailure::badSignature},
        {"signature garbage",
            signedThen([](const fs::path& b) { write(b / "Contents/_CodeSignature/CodeSignature", "garbage"); }),
            CodeCheckFailure::malformed},
        {"revocation lists missing",
            [](CodeSigningTest& t) {
                ASSERT_FALSE(signCode(t.bundle_, "zip.Vellik.HushcasterMicrophone", pki_->leaf().get()));
                pki_->writeTrustFolder(t.root_ / "trust", false);
            },
            CodeCheckFailure::revocationUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        const auto result = checkDriver(bundle_, c.flags);
        EXPECT_EQ(result.failure, c.expected) << describe(result.failure) << ": " << result.detail;
    }
}

// A signed bundle given thousands of nested folders afterwards: the check
// walks it without recursion (here on a 256 KiB stack) and refuses it. The
// tree lives in memory (/dev/shm) where there is one: removing 9,900 nested
// folders from a disk takes seconds.
TEST_F(CodeSigningTest, DeeplyNestedFoldersAreRefusedWithoutRecursion)
{
    char pattern[] = "/dev/shm/hcx-deep-XXXXXX";
    const bool inMemory = ::mkdtemp(pattern) != nullptr;
    const fs::path folder = inMemory ? fs::path(pattern) : root_ / "deep";
    const fs::path bundle = folder / "HushcasterMicrophone.driver";
    fs::copy(bundle_, bundle, fs::copy_options::recursive);
    ASSERT_FALSE(signCode(bundle, "zip.Vellik.HushcasterMicrophone", pki_->leaf().get()));
    int level = ::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 9900 && level >= 0; ++i) {
        ASSERT_EQ(::mkdirat(level, "d", 0755), 0);
        const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = next;
    }
    ASSERT_GE(level, 0);

    struct Run {
        CodeSigningTest* test;
        fs::path bundle;
        CodeCheckResult result;
    } run{this, bundle, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                  [](void* p) -> void* {
                      auto* r = static_cast<Run*>(p);
                      r->result = r->test->checkDriver(r->bundle);
                      return nullptr;
                  },
                  &run),
        0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.result.failure, CodeCheckFailure::sealBroken);

    // Removed from the bottom up, climbing through "..", one descriptor at a time.
    struct stat top {};
    ASSERT_EQ(::stat((bundle / "Contents/Resources").c_str(), &top), 0);
    while (true) {
        const int up = ::openat(level, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        ASSERT_GE(up, 0);
        struct stat here {};
        ASSERT_EQ(::fstat(up, &here), 0);
        ASSERT_EQ(::unlinkat(up, "d", AT_REMOVEDIR), 0);
        if (here.st_ino == top.st_ino && here.st_dev == top.st_dev) {
            ::close(up);
            break;
        }
        level = up;
    }
    fs::remove_all(folder);
}

TEST_F(CodeSigningTest, TrustFolderWritableByOthersIsRefused)
{
    ::chmod((root_ / "trust/anchors.pem").c_str(), 0666);
    std::string error;
    EXPECT_EQ(TrustStore::load(root_ / "trust", &error), nullptr);
    EXPECT_NE(error.find("anchors.pem"), std::string::npos);
    ::chmod((root_ / "trust/anchors.pem").c_str(), 0644);
    ::chmod((root_ / "trust").c_str(), 0777);
    EXPECT_EQ(TrustStore::load(root_ / "trust"), nullptr);
}

TEST_F(CodeSigningTest, ManifestTextRoundTripsAndRefusesBadForms)
{
    CodeManifest manifest;
    manifest.identifier = "zip.Vellik.X";
    manifest.entries = {{CodeManifest::Entry::Kind::directory, "Contents", false, "", 0, ""},
        {CodeManifest::Entry::Kind::file, "Contents/a b%", true, std::string(64, 'a'), 1234, ""},
        {CodeManifest::Entry::Kind::link, "Contents/l", false, "", 0, "../x y"}};
    const std::string text = manifest.serialize();
    EXPECT_NE(text.find("Contents/a%20b%25"), std::string::npos);
    EXPECT_EQ(CodeManifest::parse(text), manifest);

    const std::string head = "hcx-code-resources 2\nidentifier x\n";
    const std::string hash(64, '0');
    const std::string bad[] = {"dir ../up\n", "dir /abs\n", "dir a/./b\n", "dir b\ndir a\n", "dir a\ndir a\n",
        "dir a\nextra\n", "file a - 1 abc\n", "file a y 1 " + hash + "\n", "dir %41\n", "dir a", "link a\n",
        // Every file's size, spelt one way only.
        "file a - " + hash + "\n", "file a - 01 " + hash + "\n", "file a - -1 " + hash + "\n",
        "file a - 1x " + hash + "\n", "file a - 1000000000000000000 " + hash + "\n"};
    for (const std::string& tail : bad) {
        SCOPED_TRACE(tail);
        EXPECT_FALSE(CodeManifest::parse(head + tail).has_value());
    }
    EXPECT_TRUE(CodeManifest::parse(head + "file a - 0 " + hash + "\n").has_value());
    EXPECT_FALSE(CodeManifest::parse("hcx-code-resources 1\nidentifier x\nfile a - " + hash + "\n").has_value())
        << "a manifest without sizes cannot bound what a check reads";
}

TEST_F(CodeSigningTest, RunningProcessIsCheckedByItsOpenedExecutable)
{
    const fs::path exe = root_ / "signed-sleep";
    fs::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    ASSERT_FALSE(signCode(exe, "zip.Vellik.Hushcaster", pki_->leaf().get()));
    const auto requirement = Requirement::parse(
        R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")");

    auto spawn = [](const fs::path& program, const char* environment = nullptr) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            char* envp[] = {const_cast<char*>(environment), nullptr};
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
            ::execve(program.c_str(), argv, envp);
            ::_exit(127);
        }
        return pid;
    };
    auto stop = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    // exec has happened once /proc shows the new executable.
    auto waitExec = [](pid_t pid, const fs::path& program) {
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
                return;
            ::usleep(1000);
        }
    };

    pid_t pid = spawn(exe);
    waitExec(pid, exe);
    EXPECT_EQ(verifier().checkProcess(pid, kSecCSEnforceRevocationChecks, &*requirement).failure,
        CodeCheckFailure::none);
    // A check past its deadline, or one its caller abandons (the peer hung
    // up), gives up instead of reading on.
    CodeCheckBudget late, abandoned;
    late.deadline = std::chrono::steady_clock::now();
    abandoned.abandoned = [] { return true; };
    for (const CodeCheckBudget& budget : {late, abandoned}) {
        const auto result = verifier().checkProcess(pid, kSecCSEnforceRevocationChecks, &*requirement, budget);
        EXPECT_EQ(result.failure, CodeCheckFailure::notFound) << result.detail;
    }
    stop(pid);

    // The sealed program told to load other code first.
    for (const char* environment : {"LD_PRELOAD=/nonexistent.so", "LD_LIBRARY_PATH=/tmp", "LD_AUDIT=/nonexistent.so"}) {
        SCOPED_TRACE(environment);
        pid = spawn(exe, environment);
        waitExec(pid, exe);
        // The kernel shows the new executable a moment before the new
        // program's environment: wait for that too.
        for (int i = 0; i < 2000; ++i) {
            std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
            if (environ.peek() != std::char_traits<char>::eof())
                break;
            ::usleep(1000);
        }
        EXPECT_EQ(verifier().checkProcess(pid, kSecCSEnforceRevocationChecks, &*requirement).failure,
            CodeCheckFailure::codeInjectable);
        stop(pid);
    }

    // Same bytes with one appended: still runs, no longer the sealed code;
    // grown to a sparse terabyte, it is refused by its size, unread (hashing
    // it would take the check hours).
    std::ofstream(exe, std::ios::app | std::ios::binary) << '\0';
    for (const bool huge : {false, true}) {
        SCOPED_TRACE(huge ? "a terabyte" : "one byte more");
        if (huge) {
            ASSERT_EQ(::truncate(exe.c_str(), 1ll << 40), 0);
        }
        pid = spawn(exe);
        waitExec(pid, exe);
        const auto result = verifier().checkProcess(pid, kSecCSEnforceRevocationChecks, &*requirement);
        EXPECT_EQ(result.failure, CodeCheckFailure::sealBroken);
        EXPECT_EQ(result.detail, "executable is not the size sealed");
        stop(pid);
    }

    // An unsigned program.
    const fs::path plain = root_ / "plain-sleep";
    fs::copy_file("/bin/sleep", plain);
    ::chmod(plain.c_str(), 0755);
    pid = spawn(plain);
    waitExec(pid, plain);
    EXPECT_EQ(verifier().checkProcess(pid, kSecCSEnforceRevocationChecks, &*requirement).failure,
        CodeCheckFailure::unsigned_);
    stop(pid);
}

} // namespace
} // namespace platform
