#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The certificates code signatures must chain to, and the revocation lists
// that go with them: the platform's code-signing authority, nothing else (the
// system's web CAs are never consulted).
//
// A trust folder holds "anchors.pem" (one or more root certificates) and
// "crls.pem" (the current revocation lists of the root and its intermediates).
// Privileged code uses the folder fixed when it was built; the location never
// comes from the environment, a request or a peer.
//
// The anchors are read once, at load; the revocation lists are read again
// by the first check after crls.pem changed, so a revocation counts without a
// restart. Share it between threads freely.
class TrustStore {
public:
    // Loads the folder. Fails (nothing) when anchors.pem is missing or holds
    // no certificate, or when a file in it is writable by group or others or
    // owned by a user other than root or the effective user. A missing
    // crls.pem is allowed: checks that enforce revocation then fail.
    static std::shared_ptr<const TrustStore> load(const std::filesystem::path& folder, std::string* error = nullptr);

    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    struct Material; // OpenSSL objects; see StaticCode.cpp
    const Material& material() const { return *material_; }

private:
    TrustStore();
    std::unique_ptr<Material> material_;
};

} // namespace platform
