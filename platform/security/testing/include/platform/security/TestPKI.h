#pragma once

#include "platform/security/CodeSigner.h"

#include <filesystem>
#include <memory>
#include <string>

namespace platform::testing {

// A code-signing authority made fresh in memory for a test run: a platform
// root, an intermediate, leaves issued on demand, and a foreign root outside
// the trust store. No key is ever written anywhere but where a test asks.
class TestPKI {
public:
    TestPKI();
    ~TestPKI();

    struct LeafOptions {
        std::string commonName = "Developer ID Application";
        std::string organizationalUnit = "R9MXQ2VBLC";
        bool codeSigningUsage = true;
        bool expired = false;
        bool revoked = false;  // listed in the intermediate's revocation list
        bool foreignRoot = false; // issued by a root the trust store does not hold
        bool secondOrganizationalUnit = false;
    };
    std::shared_ptr<const SigningIdentity> leaf(const LeafOptions& options);
    std::shared_ptr<const SigningIdentity> leaf() { return leaf(LeafOptions{}); }

    // The same leaf as PEM files (certificate, key, intermediates), for the
    // signing tool.
    struct PemFiles {
        std::filesystem::path certificate, key, intermediates;
    };
    PemFiles writeLeaf(const std::filesystem::path& folder, const LeafOptions& options);

    // Writes anchors.pem (the platform root) and, unless told not to,
    // crls.pem (current lists of the root and the intermediate, with every
    // revoked leaf so far) into folder, created when missing.
    void writeTrustFolder(const std::filesystem::path& folder, bool withRevocationLists = true) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::testing
