/*
 * Checks code against its seal: files and bundles on disk, the executable of a running process, or
 * a bare manifest with its signature. The three checks share one core, which verifies the detached
 * signature over the raw manifest bytes, builds the chain to the trust store's anchors and fills
 * in the identity. Contents are compared with the manifest only after that, and the caller's
 * requirement is tested against the identity last of these. A result carries the first failure
 * met, which the functions at the end reduce to a status code.
 */
#include "platform/security/StaticCode.h"

#include "OpenSSLMaterial.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr std::size_t kMaxSignatureFile = 4u << 20; // 4 MiB: far above any real manifest
// What one piece of code may seal in all: far above the application (tens of
// MiB) or a driver; a check never hashes more.
constexpr std::uint64_t kMaxSealedBytes = 1ull << 30;

// Missing and failed are kept apart because a missing signature means ad hoc code, while one that
// cannot be read must fail the check.
enum class Read { ok, missing, failed };

Read readSmallFile(const std::filesystem::path& file, std::string& text)
{
    int error = 0;
    // Whatever is neither ok nor missing becomes failed, and the error number is dropped.
    switch (platform::readSmallFile(AT_FDCWD, file.c_str(), kMaxSignatureFile, text, error)) {
    case SmallFileRead::ok: return Read::ok;
    case SmallFileRead::missing: return Read::missing;
    default: return Read::failed;
    }
}

// Builds a fresh result, so a failed check does not hand on the identifier or units gathered
// before it failed.
CodeCheckResult failWith(CodeCheckFailure failure, std::string detail = {})
{
    CodeCheckResult result;
    result.failure = failure;
    result.detail = std::move(detail);
    return result;
}

std::vector<std::string> organizationalUnits(X509* cert)
{
    std::vector<std::string> units;
    X509_NAME* name = X509_get_subject_name(cert);
    int index = -1;
    // Each call searches after the index it is given, so -1 starts at the first entry, and a
    // negative answer ends the loop.
    while ((index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, index)) >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len >= 0) {
            // The string is built with its length, so a zero byte inside an entry stays part of
            // the value and cannot cut it short. OpenSSL allocated the buffer, hence the free.
            units.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
        }
    }
    return units;
}

// The first difference; digests count only with withDigests (a listing has
// none).
std::string diffDetail(const CodeManifest& sealed, const CodeManifest& actual, bool withDigests = true)
{
    // Walks both lists in step, which works only if both are sorted by path. With a, c sealed and
    // a, b, c found, the first step matches a; then b sorts before c, so the answer is "not
    // sealed: b".
    std::size_t i = 0, j = 0;
    while (i < sealed.entries.size() || j < actual.entries.size()) {
        if (j == actual.entries.size()
            || (i < sealed.entries.size() && sealed.entries[i].path < actual.entries[j].path))
            return "missing: " + sealed.entries[i].path;
        if (i == sealed.entries.size() || actual.entries[j].path < sealed.entries[i].path)
            return "not sealed: " + actual.entries[j].path;
        // The entry is copied so that the sealed digest can be put in place of the one a listing
        // lacks; the comparison then turns on the other fields.
        CodeManifest::Entry seen = actual.entries[j];
        if (!withDigests)
            seen.sha256 = sealed.entries[i].sha256;
        if (!(sealed.entries[i] == seen))
            return "modified: " + sealed.entries[i].path;
        ++i;
        ++j;
    }
    // Callers come here only after a mismatch, so when all entries agree the identifier is what is
    // left to differ.
    return "identifier differs";
}

// Reads the start time in clock ticks since boot. Nothing is returned when the process is gone or
// its stat file cannot be read.
std::optional<unsigned long long> startTimeOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Skips the parenthesis and the space after it. For "7 (a) b) S 1" the last ')' is the one
    // after b, so the fields start at S, the state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // starttime is field 22; after ')' we are at field 3.
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22)
            return std::stoull(field);
    return std::nullopt;
}

// Whether code other than the sealed executable may run in the process: a
// tracer can write into it; the dynamic loader can be told to load other
// libraries first. The environment is the one the process started with (as
// far as the process left it: it may write over its own).
bool mayRunForeignCode(pid_t pid)
{
    // A tracer that cannot be determined counts as one that is present; only a clear 0 passes.
    const auto tracer = tracerOf(pid);
    if (!tracer || *tracer != 0)
        return true;
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!environ)
        return true;
    // Entries are separated by zero bytes. The names include the equals sign and must stand at the
    // start of the entry, so LD_PRELOAD= counts even with an empty value, while MY_LD_PRELOAD=
    // does not.
    for (std::string entry; std::getline(environ, entry, '\0');)
        for (const char* name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
            if (entry.rfind(name, 0) == 0)
                return true;
    return false;
}

} // namespace

// Process ids are reused; a pid together with its start time tells one process from a later one
// with the same number.
std::optional<unsigned long long> processStartTime(pid_t pid)
{
    return startTimeOf(pid);
}

// Returns the pid of the tracing process, 0 when there is none, and nothing when the status file
// cannot be read or the line is not a plain number. Callers must not take the last case for "not
// traced".
std::optional<pid_t> tracerOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) != 0)
            continue;
        // 10 is the length of "TracerPid:". At most nine digits are accepted, so the largest
        // value, 999999999, fits a 32-bit pid_t and the conversion cannot overflow.
        const std::size_t digits = line.find_first_not_of("\t ", 10);
        if (digits == std::string::npos || line.find_first_not_of("0123456789", digits) != std::string::npos
            || line.size() - digits > 9)
            return std::nullopt;
        return static_cast<pid_t>(std::stol(line.substr(digits)));
    }
    return std::nullopt;
}

const char* describe(CodeCheckFailure failure)
{
    switch (failure) {
    case CodeCheckFailure::none: return "valid";
    case CodeCheckFailure::notFound: return "code not found";
    case CodeCheckFailure::unsigned_: return "code is not signed";
    case CodeCheckFailure::malformed: return "signature is malformed";
    case CodeCheckFailure::sealBroken: return "sealed contents were modified";
    case CodeCheckFailure::badSignature: return "signature does not verify";
    case CodeCheckFailure::untrustedChain: return "signing certificate is not trusted";
    case CodeCheckFailure::notForCodeSigning: return "certificate is not for code signing";
    case CodeCheckFailure::revoked: return "signing certificate was revoked";
    case CodeCheckFailure::revocationUnavailable: return "revocation status unavailable";
    case CodeCheckFailure::expired: return "signing certificate has expired";
    case CodeCheckFailure::requirementUnmet: return "code does not satisfy the requirement";
    case CodeCheckFailure::requirementSyntax: return "requirement text is invalid";
    case CodeCheckFailure::codeInjectable: return "process may run code outside its seal";
    }
    return "unknown";
}

// Several failures share one status: an injectable process, a malformed seal and a bad signature
// all give errSecCSSignatureFailed. Code that must tell them apart needs the CodeCheckFailure
// itself.
OSStatus statusFor(CodeCheckFailure failure)
{
    switch (failure) {
    case CodeCheckFailure::none: return 0;
    case CodeCheckFailure::notFound: return errSecCSStaticCodeNotFound;
    case CodeCheckFailure::unsigned_: return errSecCSUnsigned;
    case CodeCheckFailure::malformed:
    case CodeCheckFailure::badSignature: return errSecCSSignatureFailed;
    case CodeCheckFailure::sealBroken: return errSecCSBadResource;
    case CodeCheckFailure::untrustedChain:
    case CodeCheckFailure::notForCodeSigning: return errSecCSUntrusted;
    case CodeCheckFailure::revoked:
    case CodeCheckFailure::revocationUnavailable: return errSecCSRevokedOrUnavailable;
    case CodeCheckFailure::expired: return errSecCSCertificateExpired;
    case CodeCheckFailure::requirementUnmet: return errSecCSReqFailed;
    case CodeCheckFailure::requirementSyntax: return errSecCSReqInvalid;
    case CodeCheckFailure::codeInjectable: return errSecCSSignatureFailed;
    }
    return errSecCSUnimplemented;
}

// The trust store may be null: ad hoc code can still pass, but signed code then fails as
// untrusted.
CodeVerifier::CodeVerifier(std::shared_ptr<const TrustStore> trust) : trust_(std::move(trust)) {}

// The detached signature at where: nothing when there is none (ad hoc).
static std::optional<CodeCheckResult> readSignature(const SignatureLocation& where, std::optional<std::string>& der)
{
    // The returned value is the failure, not the signature. When nothing is returned, der holds
    // the signature, or is empty for ad hoc code.
    std::string bytes;
    switch (readSmallFile(where.signature, bytes)) {
    case Read::missing:
        der.reset();
        return std::nullopt;
    case Read::failed:
        return failWith(CodeCheckFailure::malformed, "unreadable signature");
    case Read::ok:
        break;
    }
    der = std::move(bytes);
    return std::nullopt;
}

// Decides who vouches for a manifest; it does not look at the code itself. manifestBytes must be
// the bytes the manifest was parsed from, because the signature covers those and not a new
// serialization. A missing signature succeeds with the identifier alone, so callers that need a
// trusted signer must ask for it through a requirement.
CodeCheckResult CodeVerifier::verifySignature(const std::optional<std::string>& signature, const CodeManifest& manifest,
    const std::string_view manifestBytes, SecCSFlags flags) const
{
    CodeCheckResult result;
    result.identity.identifier = manifest.identifier;
    if (!signature)
        return result; // ad hoc: intact but vouched for by nobody
    const std::string& der = *signature;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    // Decoding moves p past what it consumed. It must land exactly on the end, so extra bytes
    // after the CMS structure make the signature malformed.
    if (!cms || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        ERR_clear_error();
        return failWith(CodeCheckFailure::malformed, "signature is not CMS");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> data(
        BIO_new_mem_buf(manifestBytes.data(), static_cast<int>(manifestBytes.size())), BIO_free);
    // The chain is verified below against our own anchors only.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
            CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return failWith(CodeCheckFailure::badSignature);
    }
    // The certificates in this stack belong to cms and only the stack is freed. The leaf taken
    // from it is therefore valid only as long as cms lives.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(
        CMS_get0_signers(cms.get()), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    if (!signers || sk_X509_num(signers.get()) != 1)
        return failWith(CodeCheckFailure::malformed, "expected one signer");
    X509* leaf = sk_X509_value(signers.get(), 0);

    if (!trust_)
        return failWith(CodeCheckFailure::untrustedChain, "no trust store");
    // First the chain alone, then (when asked) its revocation status, so a
    // foreign chain is reported as untrusted whatever its lists say.
    auto verifyChain = [&](bool withRevocation) {
        // Each pass gets its own store, so the revocation flags of the second cannot affect the
        // first. The store takes its own references, and the anchors stay with the trust store.
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
        for (const auto& anchor : trust_->material().anchors)
            X509_STORE_add_cert(store.get(), anchor.get());
        if (withRevocation) {
            for (const auto& crl : *trust_->material().revocationLists())
                X509_STORE_add_crl(store.get(), crl.get());
            // CRL_CHECK alone looks at the leaf; CRL_CHECK_ALL extends it to the whole chain. A
            // certificate for which no usable list is found then fails the verification.
            X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        }
        // The certificates shipped in the signature only help to build a path and are not anchors.
        // This call returns references of our own, so both the stack and its elements are released
        // after the verification.
        STACK_OF(X509)* embedded = CMS_get1_certs(cms.get());
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf, embedded);
        // No particular use is demanded while the chain is built; code signing is tested on the
        // leaf further down.
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
        const int verified = X509_verify_cert(ctx.get());
        const int error = X509_STORE_CTX_get_error(ctx.get());
        sk_X509_pop_free(embedded, X509_free);
        ERR_clear_error();
        // A verification that fails without setting an error must not come out as X509_V_OK, so it
        // is turned into an unspecified error.
        return verified == 1 ? X509_V_OK : (error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
    };
    const int chainError = verifyChain(false);
    // A certificate that is not valid yet is reported as expired too.
    if (chainError == X509_V_ERR_CERT_HAS_EXPIRED || chainError == X509_V_ERR_CERT_NOT_YET_VALID)
        return failWith(CodeCheckFailure::expired);
    if (chainError != X509_V_OK)
        return failWith(CodeCheckFailure::untrustedChain, X509_verify_cert_error_string(chainError));
    if ((flags & kSecCSEnforceRevocationChecks) != 0) {
        const int revocationError = verifyChain(true);
        if (revocationError == X509_V_ERR_CERT_REVOKED)
            return failWith(CodeCheckFailure::revoked);
        // The chain has already passed without revocation checks, so any other error in this pass
        // is put down to the lists, for example when one is absent or out of date.
        if (revocationError != X509_V_OK)
            return failWith(CodeCheckFailure::revocationUnavailable, X509_verify_cert_error_string(revocationError));
    }
    // The extension must be present. OpenSSL reports all usage bits set for a certificate without
    // it, so the bit test alone would let such a certificate through.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0
        || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
        return failWith(CodeCheckFailure::notForCodeSigning);
    // Set only here, after signature, chain, revocation and usage have passed, so the platform
    // anchor clause cannot be met by ad hoc code.
    result.identity.anchoredAtPlatform = true;
    result.identity.leafOrganizationalUnits = organizationalUnits(leaf);
    return result;
}

// Checks code on disk from cheap to costly: kind, manifest, signature, listing, digests,
// requirement. The signature comes before the contents, so the sizes that bound the hashing come
// from a manifest whose signature, if it has one, has already been verified.
CodeCheckResult CodeVerifier::check(const SecStaticCode& code, SecCSFlags flags, const Requirement* requirement) const
{
    struct stat st {};
    // lstat does not follow links. The path was resolved when the code object was created, so a
    // link found there now is neither a directory nor a regular file and is refused.
    if (::lstat(code.path.c_str(), &st) != 0)
        return failWith(CodeCheckFailure::notFound);
    const bool isBundle = S_ISDIR(st.st_mode);
    if (isBundle != code.isBundle || (!isBundle && !S_ISREG(st.st_mode)))
        return failWith(CodeCheckFailure::notFound, "code changed kind");
    const SignatureLocation where = SignatureLocation::of(code.path, isBundle);
    std::string manifestBytes;
    switch (readSmallFile(where.resources, manifestBytes)) {
    case Read::missing: {
        std::string ignored;
        // Code counts as unsigned only when both files are absent. A signature that exists or
        // cannot be read, but has no manifest, is malformed.
        if (readSmallFile(where.signature, ignored) == Read::missing)
            return failWith(CodeCheckFailure::unsigned_);
        return failWith(CodeCheckFailure::malformed, "signature without manifest");
    }
    case Read::failed:
        return failWith(CodeCheckFailure::malformed, "unreadable manifest");
    case Read::ok:
        break;
    }
    const auto sealed = CodeManifest::parse(manifestBytes);
    if (!sealed)
        return failWith(CodeCheckFailure::malformed, "manifest is not in the format");
    // The limit is applied to the sizes the manifest states, before any content is read.
    if (sealed->sealedBytes() > kMaxSealedBytes)
        return failWith(CodeCheckFailure::malformed, "seals more than code may hold");
    std::optional<std::string> signature;
    if (auto failed = readSignature(where, signature))
        return *failed;
    CodeCheckResult result = verifySignature(signature, *sealed, manifestBytes, flags);
    if (!result)
        return result;

    // The listing first (kinds, sizes): nothing is hashed unless what is on
    // disk is what was sealed, size for size; then never more than that.
    std::error_code ec;
    const auto listing = CodeManifest::capture(code.path, sealed->identifier, ec, false);
    if (!listing)
        return failWith(CodeCheckFailure::sealBroken, "cannot read contents: " + ec.message());
    if (!CodeManifest::sameListing(*listing, *sealed))
        return failWith(CodeCheckFailure::sealBroken, diffDetail(*sealed, *listing, false));
    // The byte budget equals the sealed total, so a file that grows between the listing and this
    // pass cannot make the check hash more than was sealed.
    CodeCheckBudget sealedOnly;
    sealedOnly.maxBytes = sealed->sealedBytes();
    const auto actual = CodeManifest::capture(code.path, sealed->identifier, ec, true, sealedOnly);
    if (!actual)
        return failWith(CodeCheckFailure::sealBroken, "cannot read contents: " + ec.message());
    if (!(*actual == *sealed))
        return failWith(CodeCheckFailure::sealBroken, diffDetail(*sealed, *actual));
    // A null requirement asks for nothing beyond an intact seal and, where there is a signature, a
    // valid one.
    if (requirement
        && !requirement->isSatisfiedBy({result.identity.identifier, result.identity.anchoredAtPlatform,
            result.identity.leafOrganizationalUnits}))
        return failWith(CodeCheckFailure::requirementUnmet);
    return result;
}

// Checks the executable a process runs, not its other files. The start time is taken first and
// compared again at the end, so everything between applies to the same process. The executable
// must carry a seal of its own as a single file, and the budget bounds the hashing.
CodeCheckResult CodeVerifier::checkProcess(pid_t pid, SecCSFlags flags, const Requirement* requirement,
    const CodeCheckBudget& budget) const
{
    const auto startedBefore = startTimeOf(pid);
    if (!startedBefore)
        return failWith(CodeCheckFailure::notFound, "no such process");
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    // Opening the /proc link reaches the file the process runs, even when its path now names
    // another one. The hash below uses this descriptor.
    const int fd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failWith(CodeCheckFailure::notFound, "executable cannot be opened");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
    if (n <= 0)
        return failWith(CodeCheckFailure::notFound, "executable cannot be read");
    // readlink does not end the text with a zero byte, so the buffer is cut to the length it
    // returned; otherwise the path would carry the padding.
    link.resize(static_cast<std::size_t>(n));
    const std::filesystem::path exe(link);

    // The signature first: an unsigned program is turned away before its
    // executable, however large, is read.
    const SignatureLocation where = SignatureLocation::of(exe, false);
    std::string manifestBytes;
    // Unlike in check, a manifest that cannot be read is reported as unsigned here too.
    if (readSmallFile(where.resources, manifestBytes) != Read::ok)
        return failWith(CodeCheckFailure::unsigned_);
    const auto sealed = CodeManifest::parse(manifestBytes);
    if (!sealed)
        return failWith(CodeCheckFailure::malformed, "manifest is not in the format");
    std::optional<std::string> signature;
    if (auto failed = readSignature(where, signature))
        return *failed;
    CodeCheckResult result = verifySignature(signature, *sealed, manifestBytes, flags);
    if (!result)
        return result;
    // Hash the opened file: a path could be swapped under us, the open file
    // cannot. Only when its size is the one sealed (a copy of the program
    // grown to a sparse terabyte is refused unread), and only within the
    // budget.
    struct stat opened {};
    // A lone executable is sealed as exactly one entry. A manifest with none or several is refused
    // before front() is used or anything is hashed.
    if (sealed->entries.size() != 1 || ::fstat(fd, &opened) != 0
        || static_cast<std::uint64_t>(opened.st_size) != sealed->entries.front().size)
        return failWith(CodeCheckFailure::sealBroken, "executable is not the size sealed");
    std::error_code ec;
    CodeManifest actual;
    actual.identifier = sealed->identifier;
    auto entry = CodeManifest::captureOpenFile(fd, exe.filename().string(), ec, budget);
    if (!entry)
        return failWith(CodeCheckFailure::notFound, "executable cannot be read: " + ec.message());
    actual.entries.push_back(std::move(*entry));
    if (!(actual == *sealed))
        return failWith(CodeCheckFailure::sealBroken, diffDetail(*sealed, actual));
    if (requirement
        && !requirement->isSatisfiedBy({result.identity.identifier, result.identity.anchoredAtPlatform,
            result.identity.leafOrganizationalUnits}))
        return failWith(CodeCheckFailure::requirementUnmet);
    // A matching file says nothing about what was loaded or written into the process, so this is
    // asked separately, after the executable has passed.
    if (mayRunForeignCode(pid))
        return failWith(CodeCheckFailure::codeInjectable);
    // The pid must still name the process we examined.
    if (startTimeOf(pid) != startedBefore)
        return failWith(CodeCheckFailure::notFound, "process changed during the check");
    return result;
}

// Checks a manifest and signature already in memory, without reading any code. Success means that
// the seal is sound and meets the requirement, not that any contents match it; comparing those is
// left to the caller.
CodeCheckResult CodeVerifier::checkSeal(std::string_view manifestBytes, const std::optional<std::string>& signature,
    SecCSFlags flags, const Requirement* requirement) const
{
    const auto sealed = CodeManifest::parse(manifestBytes);
    if (!sealed)
        return failWith(CodeCheckFailure::malformed, "manifest is not in the format");
    CodeCheckResult result = verifySignature(signature, *sealed, manifestBytes, flags);
    if (!result)
        return result;
    if (requirement
        && !requirement->isSatisfiedBy({result.identity.identifier, result.identity.anchoredAtPlatform,
            result.identity.leafOrganizationalUnits}))
        return failWith(CodeCheckFailure::requirementUnmet);
    return result;
}

OSStatus SecStaticCodeCreateWithPath(const std::filesystem::path& path, SecCSFlags, SecStaticCodeRef& code)
{
    // Cleared first, so after a failure the caller holds a null reference and not an older object.
    code.reset();
    std::error_code ec;
    // Links are resolved once, here, and the object keeps the final path and its kind. No seal is
    // read yet; check later refuses the code if the kind has changed.
    const auto resolved = std::filesystem::canonical(path, ec);
    if (ec)
        return errSecCSStaticCodeNotFound;
    const auto status = std::filesystem::status(resolved, ec);
    if (ec || (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)))
        return errSecCSStaticCodeNotFound;
    code = std::make_shared<SecStaticCode>(SecStaticCode{resolved, std::filesystem::is_directory(status)});
    return 0;
}

OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags, SecRequirementRef& requirement)
{
    // After a parse failure the reference is null, which SecStaticCodeCheckValidity takes as no
    // requirement at all. Callers must therefore look at the status before passing it on.
    requirement.reset();
    auto parsed = Requirement::parse(text);
    if (!parsed)
        return errSecCSReqInvalid;
    requirement = std::make_shared<Requirement>(std::move(*parsed));
    return 0;
}

OSStatus SecStaticCodeCheckValidity(const CodeVerifier& verifier, const SecStaticCodeRef& code, SecCSFlags flags,
    const SecRequirementRef& requirement)
{
    if (!code)
        return errSecCSStaticCodeNotFound;
    // Only the status survives; the detail text and the identity are dropped, so callers that need
    // them must call the verifier directly.
    return statusFor(verifier.check(*code, flags, requirement.get()).failure);
}

} // namespace platform
