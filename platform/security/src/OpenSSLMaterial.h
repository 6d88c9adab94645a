#pragma once

#include "platform/security/CodeSigner.h"
#include "platform/security/TrustStore.h"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct X509CrlFree {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TrustStore::Material {
    using Crls = std::vector<X509CrlPtr>;
    std::vector<X509Ptr> anchors;
    std::filesystem::path folder;

    // The lists crls.pem holds now: read again whenever the file changed
    // (another file, size, modification or change time) since the last read,
    // so a revocation counts from the next check on. None when the file is
    // missing or unsafe: checks that enforce revocation then fail.
    std::shared_ptr<const Crls> revocationLists() const;

    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{}, changed{};
        bool operator==(const Stamp& o) const
        {
            return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
                && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec
                && changed.tv_nsec == o.changed.tv_nsec;
        }
    };
    mutable std::mutex mutex;
    mutable std::optional<Stamp> stamp;
    mutable std::shared_ptr<const Crls> crls;
};

struct SigningIdentity::Material {
    X509Ptr certificate;
    PkeyPtr key;
    std::vector<X509Ptr> intermediates;
};

// Every certificate (or revocation list) in PEM text, in order.
std::vector<X509Ptr> readCertificates(std::string_view pem);
std::vector<X509CrlPtr> readCrls(std::string_view pem);

} // namespace platform
