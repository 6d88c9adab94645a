#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A code requirement in the small grammar our signing uses: clauses joined by
// "and", each one of
//   identifier "<text>"                       the signed identifier equals text
//   anchor apple generic                      the chain ends at a platform anchor
//   certificate leaf[subject.OU] = "<text>"   the leaf certificate has exactly one
//                                             organisational unit, equal to text
// Strings are double-quoted with \" and \\ as the only escapes. Anything else
// (another clause, "or", parentheses, a bare word where a string belongs,
// trailing text) does not parse: a requirement fails closed.
// A plain value; any thread.
class Requirement {
public:
    enum class Clause { identifier, anchorPlatformGeneric, leafOrganizationalUnit };
    struct Term {
        Clause clause;
        std::string value; // empty for the anchor clause
        bool operator==(const Term&) const = default;
    };

    // Nothing when the text is not in the grammar.
    static std::optional<Requirement> parse(std::string_view text);

    const std::vector<Term>& terms() const { return terms_; }

    // What a signature offers for evaluation.
    struct Subject {
        std::string identifier;
        bool anchoredAtPlatform = false;
        std::vector<std::string> leafOrganizationalUnits;
    };
    bool isSatisfiedBy(const Subject& subject) const;

private:
    std::vector<Term> terms_;
};

} // namespace platform
