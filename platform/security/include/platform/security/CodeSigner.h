#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A signing certificate with its private key and the intermediates that lead
// to the anchor, all from PEM text.
class SigningIdentity {
public:
    // Nothing (and error set) when the PEM does not hold a certificate and a
    // private key that belong together.
    static std::shared_ptr<const SigningIdentity> fromPem(std::string_view certificatePem,
        std::string_view privateKeyPem, std::string_view intermediatesPem, std::string* error = nullptr);
    ~SigningIdentity();

    struct Material;
    const Material& material() const { return *material_; }

private:
    SigningIdentity();
    std::unique_ptr<Material> material_;
};

// Seals the code at path (a bundle folder or a bare file) under identifier and
// writes its signature (see CodeManifest.h for where). With no identity the
// signature is ad hoc: a manifest without a certificate, which proves the
// contents are intact but not who made them. Replaces an earlier signature.
std::error_code signCode(const std::filesystem::path& path, std::string_view identifier,
    const SigningIdentity* identity);

} // namespace platform
