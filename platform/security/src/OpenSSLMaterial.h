#pragma once

#include "platform/security/CodeSigner.h"
#include "platform/security/TrustStore.h"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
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
    std::vector<X509Ptr> anchors;
    std::vector<X509CrlPtr> crls;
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
