#pragma once

#include "platform/security/CodeManifest.h"
#include "platform/security/Requirement.h"
#include "platform/security/TrustStore.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

using OSStatus = std::int32_t;
using SecCSFlags = std::uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSEnforceRevocationChecks = 1u << 30;

// Status codes of the code-signing calls (0 is success).
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSBadResource = -67054;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSRevokedOrUnavailable = -67030;
inline constexpr OSStatus errSecCSCertificateExpired = -67019;
inline constexpr OSStatus errSecCSUntrusted = -67018;

// Why a check failed. The outward answer stays pass or fail; the reason lets
// tests and diagnostics tell the cases apart.
enum class CodeCheckFailure {
    none,
    notFound,
    unsigned_,              // no signature at all
    malformed,              // signature files unreadable or not in the format
    sealBroken,             // an item added, removed, changed, retargeted, re-moded
    badSignature,           // the CMS signature does not verify over the manifest
    untrustedChain,         // no chain to a platform anchor (foreign root, ad hoc)
    notForCodeSigning,      // the leaf lacks the code-signing key usage
    revoked,
    revocationUnavailable,  // revocation enforced but no current list
    expired,
    requirementUnmet,
    requirementSyntax,
    codeInjectable,         // a running process traced or told to load other code
};
const char* describe(CodeCheckFailure failure);
OSStatus statusFor(CodeCheckFailure failure);

// A piece of code on disk, named by path. Created cheaply; the checks read the
// disk every time (nothing is cached).
struct SecStaticCode {
    std::filesystem::path path; // resolved, absolute
    bool isBundle = false;
};
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;
using SecRequirementRef = std::shared_ptr<const Requirement>;

// What a verified signature says about its code.
struct SignedIdentity {
    std::string identifier;
    bool anchoredAtPlatform = false;
    std::vector<std::string> leafOrganizationalUnits;
};

struct CodeCheckResult {
    CodeCheckFailure failure = CodeCheckFailure::none;
    std::string detail;
    SignedIdentity identity;
    explicit operator bool() const { return failure == CodeCheckFailure::none; }
};

// Verifies code against one trust store. Any thread; blocks on disk I/O.
class CodeVerifier {
public:
    explicit CodeVerifier(std::shared_ptr<const TrustStore> trust);

    // The whole static check: signature, chain (and revocation when flags ask
    // for it), every sealed item, then the requirement when there is one.
    CodeCheckResult check(const SecStaticCode& code, SecCSFlags flags, const Requirement* requirement) const;

    // The code of a running process: its executable, opened through procfs
    // (the opened file is hashed, not a path), must be a signed bare file whose
    // seal it matches; the process must be the same one (same start time)
    // before and after. Fails closed when the executable cannot be opened.
    // A process that is being traced, or was started with the dynamic
    // loader told to load other code (LD_PRELOAD, LD_AUDIT,
    // LD_LIBRARY_PATH), fails: it may run code its seal does not cover. The
    // executable is hashed only when its size is the one sealed, and the
    // check gives up once budget's deadline passes or its caller abandons it
    // (the peer hung up).
    CodeCheckResult checkProcess(pid_t pid, SecCSFlags flags, const Requirement* requirement,
        const CodeCheckBudget& budget = {}) const;

    // A signature alone, as read from a bundle's signature folder: the
    // manifest bytes must parse and carry a signature (none: ad hoc) that
    // verifies like check() verifies it, and the requirement must hold. What
    // the manifest lists is not compared with anything here.
    CodeCheckResult checkSeal(std::string_view manifestBytes, const std::optional<std::string>& signature,
        SecCSFlags flags, const Requirement* requirement) const;

private:
    CodeCheckResult verifySignature(const std::optional<std::string>& der, const CodeManifest& manifest,
        const std::string_view manifestBytes, SecCSFlags flags) const;

    std::shared_ptr<const TrustStore> trust_;
};

// When the process started (clock ticks since boot, from procfs): with the
// pid, it names one process for its whole life. Nothing when there is none.
std::optional<unsigned long long> processStartTime(pid_t pid);
// The pid of the process tracing pid (0: none), from procfs; nothing when it
// cannot be read.
std::optional<pid_t> tracerOf(pid_t pid);

// The platform-shaped calls. The verifier carries the trust store; the
// privileged side passes one loaded from its built-in location.
OSStatus SecStaticCodeCreateWithPath(const std::filesystem::path& path, SecCSFlags flags, SecStaticCodeRef& code);
OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags flags, SecRequirementRef& requirement);
OSStatus SecStaticCodeCheckValidity(const CodeVerifier& verifier, const SecStaticCodeRef& code, SecCSFlags flags,
    const SecRequirementRef& requirement);

} // namespace platform
