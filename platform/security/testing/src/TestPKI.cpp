#include "platform/security/TestPKI.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace platform::testing {
namespace {

struct Cert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
};

std::shared_ptr<EVP_PKEY> newKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("key generation failed");
    return {key, EVP_PKEY_free};
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert issue(const Cert* issuer, long serial, const std::vector<std::pair<int, std::string>>& subject, bool ca,
    bool codeSigning, bool expired)
{
    Cert out;
    out.key = newKey();
    X509* x = X509_new();
    out.cert.reset(x, X509_free);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_NAME_new();
    for (const auto& [nid, value] : subject)
        X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_NAME_free(name);
    if (expired) {
        X509_gmtime_adj(X509_getm_notBefore(x), -3L * 86400);
        X509_gmtime_adj(X509_getm_notAfter(x), -86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    }
    X509_set_pubkey(x, out.key.get());
    X509* issuerCert = issuer ? issuer->cert.get() : x;
    addExtension(x, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, issuerCert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
    if (!ca)
        addExtension(x, issuerCert, NID_ext_key_usage, codeSigning ? "codeSigning" : "emailProtection");
    if (X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("signing failed");
    return out;
}

std::string pem(X509* cert)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string crlPem(const Cert& issuer, const std::vector<long>& revoked)
{
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 30L * 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (long serial : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        X509_REVOKED_set_serialNumber(entry, number);
        X509_REVOKED_set_revocationDate(entry, now);
        X509_CRL_add0_revoked(crl, entry);
        ASN1_INTEGER_free(number);
    }
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, issuer.key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509_CRL(bio.get(), crl);
    X509_CRL_free(crl);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void writeText(const std::filesystem::path& file, const std::string& text, mode_t mode)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(file.c_str(), mode);
}

} // namespace

struct TestPKI::Impl {
    Cert root, intermediate, foreignRoot, foreignIntermediate;
    long nextSerial = 100;
    std::vector<long> revoked;
    struct Leaf {
        Cert cert;
        const Cert* issuer;
    };
    Leaf make(const LeafOptions& o)
    {
        std::vector<std::pair<int, std::string>> subject{{NID_commonName, o.commonName},
            {NID_organizationalUnitName, o.organizationalUnit}, {NID_organizationName, "Vellik"}};
        if (o.secondOrganizationalUnit)
            subject.emplace_back(NID_organizationalUnitName, "OTHERUNIT1");
        const Cert* issuer = o.foreignRoot ? &foreignIntermediate : &intermediate;
        const long serial = nextSerial++;
        if (o.revoked)
            revoked.push_back(serial);
        return {issue(issuer, serial, subject, false, o.codeSigningUsage, o.expired), issuer};
    }
};

TestPKI::TestPKI() : impl_(std::make_unique<Impl>())
{
    impl_->root = issue(nullptr, 1, {{NID_commonName, "Test Platform Root CA"}}, true, false, false);
    impl_->intermediate
        = issue(&impl_->root, 2, {{NID_commonName, "Test Developer ID Certification Authority"}}, true, false, false);
    impl_->foreignRoot = issue(nullptr, 3, {{NID_commonName, "Test Platform Root CA"}}, true, false, false);
    impl_->foreignIntermediate = issue(&impl_->foreignRoot, 4,
        {{NID_commonName, "Test Developer ID Certification Authority"}}, true, false, false);
}

TestPKI::~TestPKI() = default;

std::shared_ptr<const SigningIdentity> TestPKI::leaf(const LeafOptions& options)
{
    auto leaf = impl_->make(options);
    std::string error;
    auto identity = SigningIdentity::fromPem(pem(leaf.cert.cert.get()), pem(leaf.cert.key.get()),
        pem(leaf.issuer->cert.get()), &error);
    if (!identity)
        throw std::runtime_error("test identity: " + error);
    return identity;
}

TestPKI::PemFiles TestPKI::writeLeaf(const std::filesystem::path& folder, const LeafOptions& options)
{
    auto leaf = impl_->make(options);
    std::filesystem::create_directories(folder);
    PemFiles files{folder / "leaf.pem", folder / "leaf.key", folder / "chain.pem"};
    writeText(files.certificate, pem(leaf.cert.cert.get()), 0644);
    writeText(files.key, pem(leaf.cert.key.get()), 0600);
    writeText(files.intermediates, pem(leaf.issuer->cert.get()), 0644);
    return files;
}

void TestPKI::writeTrustFolder(const std::filesystem::path& folder, bool withRevocationLists) const
{
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    writeText(folder / "anchors.pem", pem(impl_->root.cert.get()), 0644);
    std::error_code ec;
    std::filesystem::remove(folder / "crls.pem", ec);
    if (withRevocationLists)
        writeText(folder / "crls.pem", crlPem(impl_->root, {}) + crlPem(impl_->intermediate, impl_->revoked), 0644);
}

} // namespace platform::testing
