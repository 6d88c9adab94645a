/*
 * Seals code on disk so that it can be checked later. A signing identity is built from PEM text
 * and is handed out only when its key fits its certificate. signCode then captures the contents of
 * a file or bundle as a manifest, signs the manifest's serialized bytes when an identity is given,
 * and writes manifest and signature to the places SignatureLocation names. The bytes signed and
 * the bytes written are the same string, so a verifier must check the signature against the
 * manifest exactly as stored.
 */
#include "platform/security/CodeSigner.h"

#include "OpenSSLMaterial.h"
#include "platform/security/CodeManifest.h"

#include <openssl/err.h>

#include <sys/stat.h>

#include <fstream>

namespace platform {

SigningIdentity::SigningIdentity() : material_(std::make_unique<Material>()) {}
SigningIdentity::~SigningIdentity() = default;

std::shared_ptr<const SigningIdentity> SigningIdentity::fromPem(std::string_view certificatePem,
    std::string_view privateKeyPem, std::string_view intermediatesPem, std::string* error)
{
    auto fail = [&](std::string why) -> std::shared_ptr<const SigningIdentity> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    // The text must hold one certificate and no more. Certificates of the chain go into
    // intermediatesPem, so a bundle of leaf and issuer in one text is refused here.
    auto certs = readCertificates(certificatePem);
    if (certs.size() != 1)
        return fail("expected exactly one signing certificate");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key)
        return fail("no private key");
    if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
        ERR_clear_error();
        return fail("the private key does not belong to the certificate");
    }
    std::shared_ptr<SigningIdentity> identity(new SigningIdentity());
    identity->material_->certificate = std::move(certs[0]);
    identity->material_->key = std::move(key);
    identity->material_->intermediates = readCertificates(intermediatesPem);
    return identity;
}

namespace {

std::error_code writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffer, so a write that fails only then, as on a full
    // disk, is still reported.
    out.close();
    if (!out)
        return std::make_error_code(std::errc::io_error);
    ::chmod(path.c_str(), 0644);
    return {};
}

} // namespace

std::error_code signCode(const std::filesystem::path& path, std::string_view identifier,
    const SigningIdentity* identity)
{
    std::error_code ec;
    // symlink_status does not follow links: a link to a directory does not count as a bundle.
    const bool isBundle = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
    const SignatureLocation where = SignatureLocation::of(path, isBundle);
    // The directory of the manifest is emptied before the contents are captured and made again
    // below, so an old seal in it does not outlast a new signing.
    std::filesystem::remove_all(where.resources.parent_path(), ec);
    auto manifest = CodeManifest::capture(path, std::string(identifier), ec);
    if (!manifest)
        return ec;
    const std::string bytes = manifest->serialize();

    std::string signature;
    if (identity) {
        const auto& m = identity->material();
        // The stack only borrows the intermediates. Its deleter frees the stack alone, since the
        // identity still owns the certificates.
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
            sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
        for (const auto& c : m.intermediates)
            sk_X509_push(chain.get(), c.get());
        std::unique_ptr<BIO, decltype(&BIO_free)> data(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
        // CMS_DETACHED leaves the manifest out of the signature and CMS_BINARY signs its bytes
        // without line-end translation. CodeVerifier passes the same two flags.
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_sign(m.certificate.get(), m.key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY),
            CMS_ContentInfo_free);
        if (!cms) {
            ERR_clear_error();
            return std::make_error_code(std::errc::invalid_argument);
        }
        // With a null pointer OpenSSL allocates the output itself, so the bytes are copied and the
        // buffer is released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms.get(), &der);
        if (len <= 0)
            return std::make_error_code(std::errc::invalid_argument);
        signature.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
    }

    std::filesystem::create_directories(where.resources.parent_path(), ec);
    if (ec)
        return ec;
    ::chmod(where.resources.parent_path().c_str(), 0755);
    if ((ec = writeFile(where.resources, bytes)))
        return ec;
    // Without an identity only the manifest is written, which CodeVerifier reads as ad hoc code.
    if (identity && (ec = writeFile(where.signature, signature)))
        return ec;
    return {};
}

} // namespace platform
