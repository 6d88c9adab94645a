#include "platform/security/TrustStore.h"

#include "OpenSSLMaterial.h"

#include <openssl/err.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform {

std::vector<X509Ptr> readCertificates(std::string_view pem)
{
    std::vector<X509Ptr> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert)
            break;
        out.emplace_back(cert);
    }
    ERR_clear_error();
    return out;
}

std::vector<X509CrlPtr> readCrls(std::string_view pem)
{
    std::vector<X509CrlPtr> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    while (bio) {
        X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
        if (!crl)
            break;
        out.emplace_back(crl);
    }
    ERR_clear_error();
    return out;
}

namespace {

enum class Read { ok, missing, unsafe, failed };

Read readTrusted(const std::filesystem::path& file, std::string& text)
{
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return errno == ENOENT ? Read::missing : Read::failed;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0
        || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return Read::unsafe;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Read::failed;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return Read::ok;
}

} // namespace

std::shared_ptr<const TrustStore::Material::Crls> TrustStore::Material::revocationLists() const
{
    static const auto none = std::make_shared<const Crls>();
    const std::filesystem::path file = folder / "crls.pem";
    std::lock_guard lock(mutex);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        stamp.reset();
        crls = none;
        return crls;
    }
    const Stamp now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (stamp && *stamp == now && crls)
        return crls;
    std::string text;
    crls = readTrusted(file, text) == Read::ok ? std::make_shared<const Crls>(readCrls(text)) : none;
    stamp = now;
    return crls;
}

TrustStore::TrustStore() : material_(std::make_unique<Material>()) {}
TrustStore::~TrustStore() = default;

std::shared_ptr<const TrustStore> TrustStore::load(const std::filesystem::path& folder, std::string* error)
{
    auto fail = [&](std::string why) -> std::shared_ptr<const TrustStore> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("trust folder missing: " + folder.string());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return fail("trust folder is writable by others: " + folder.string());
    std::shared_ptr<TrustStore> store(new TrustStore());
    std::string anchors;
    if (readTrusted(folder / "anchors.pem", anchors) != Read::ok)
        return fail("no usable anchors.pem in " + folder.string());
    store->material_->anchors = readCertificates(anchors);
    if (store->material_->anchors.empty())
        return fail("anchors.pem holds no certificate");
    std::string crls;
    switch (readTrusted(folder / "crls.pem", crls)) {
    case Read::ok:
    case Read::missing:
        break;
    case Read::unsafe:
    case Read::failed:
        return fail("crls.pem is unusable");
    }
    store->material_->folder = folder;
    return store;
}

} // namespace platform
