// hcx-codesign sign --identifier ID (--certificate PEM --key PEM [--chain PEM] | --ad-hoc) PATH
// hcx-codesign verify --trust DIR [--requirement TEXT] [--no-revocation] PATH
//
// Exit status: 0 done or valid, 1 invalid or failed, 2 usage error.
#include "platform/security/CodeSigner.h"
#include "platform/security/StaticCode.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the usage status so that main can print the text and leave in one statement.
int usage()
{
    std::fputs("usage: hcx-codesign sign --identifier ID (--certificate PEM --key PEM [--chain PEM] | --ad-hoc) PATH\n"
               "       hcx-codesign verify --trust DIR [--requirement TEXT] [--no-revocation] PATH\n",
        stderr);
    return 2;
}

// `text` stays as it was when the file cannot be opened. An empty file gives true and an empty
// text: inserting an empty stream buffer sets the failbit of `buffer`, but its string is still
// valid.
bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    std::vector<std::string> flags, paths;
    // Options and the path may come in any order after the command. Apart from the two flags, a
    // word starting with two dashes takes the next word as its value whatever it looks like, so
    // "--key --chain" stores "--chain" as the key's path. A repeated option keeps its last value.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ad-hoc" || arg == "--no-revocation") {
            flags.push_back(arg);
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                return usage();
            // Moves `i` past the value, which would otherwise be collected as a path in the next
            // round.
            options[arg] = argv[++i];
        } else {
            paths.push_back(arg);
        }
    }
    auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    if (paths.size() != 1)
        return usage();

    if (command == "sign") {
        if (!options.count("--identifier"))
            return usage();
        // Stays null for --ad-hoc, and signCode then signs without a certificate. Certificate and
        // key options given beside that flag are not read.
        std::shared_ptr<const platform::SigningIdentity> identity;
        if (!has("--ad-hoc")) {
            std::string cert, key, chain;
            if (!options.count("--certificate") || !options.count("--key"))
                return usage();
            // The chain is optional: when it is not given, `chain` stays empty, but one that is
            // given and cannot be opened ends the run. Each lookup follows a count() check because
            // operator[] would add an empty entry for an absent option.
            if (!readFile(options["--certificate"], cert) || !readFile(options["--key"], key)
                || (options.count("--chain") && !readFile(options["--chain"], chain))) {
                std::fputs("hcx-codesign: cannot read the signing identity\n", stderr);
                return 1;
            }
            std::string error;
            identity = platform::SigningIdentity::fromPem(cert, key, chain, &error);
            if (!identity) {
                std::fprintf(stderr, "hcx-codesign: %s\n", error.c_str());
                return 1;
            }
        }
        if (auto ec = platform::signCode(paths[0], options["--identifier"], identity.get())) {
            std::fprintf(stderr, "hcx-codesign: %s: %s\n", paths[0].c_str(), ec.message().c_str());
            return 1;
        }
        return 0;
    }
    if (command == "verify") {
        if (!options.count("--trust"))
            return usage();
        std::string error;
        auto trust = platform::TrustStore::load(options["--trust"], &error);
        if (!trust) {
            std::fprintf(stderr, "hcx-codesign: %s\n", error.c_str());
            return 1;
        }
        std::optional<platform::Requirement> requirement;
        // A requirement that does not parse exits with 2, like other wrong arguments, so a script
        // can tell a mistyped requirement from code that failed the check, which exits with 1. It
        // is parsed before the path is looked at.
        if (options.count("--requirement")) {
            requirement = platform::Requirement::parse(options["--requirement"]);
            if (!requirement) {
                std::fputs("hcx-codesign: requirement text is invalid\n", stderr);
                return 2;
            }
        }
        platform::SecStaticCodeRef code;
        if (platform::SecStaticCodeCreateWithPath(paths[0], platform::kSecCSDefaultFlags, code) != 0) {
            std::fprintf(stderr, "%s: code not found\n", paths[0].c_str());
            return 1;
        }
        // Revocation checks are enforced unless the caller switches them off, so leaving the flag
        // out gives the stricter check.
        const platform::SecCSFlags checkFlags
            = has("--no-revocation") ? platform::kSecCSDefaultFlags : platform::kSecCSEnforceRevocationChecks;
        // A null pointer stands for no requirement on the command line; otherwise it points at the
        // local object, which outlives the call.
        const auto result = platform::CodeVerifier(trust).check(*code, checkFlags, requirement ? &*requirement : nullptr);
        if (!result) {
            std::fprintf(stderr, "%s: %s%s%s\n", paths[0].c_str(), platform::describe(result.failure),
                result.detail.empty() ? "" : ": ", result.detail.c_str());
            return 1;
        }
        // The valid verdict goes to standard output and failures go to standard error, so a caller
        // can capture the identifier alone.
        std::printf("%s: valid, identifier %s\n", paths[0].c_str(), result.identity.identifier.c_str());
        return 0;
    }
    // Reached with exactly one path and a command that is neither sign nor verify.
    return usage();
}
