/*
 * Parses a small requirement language and tests a code's identity against it. The parser reads
 * clauses joined by "and" through a lexer that moves over the text, and turns each into a term.
 * Anything it does not know makes the whole text invalid, so no part of a requirement is silently
 * dropped. Evaluation then demands that every term holds.
 */
#include "platform/security/Requirement.h"

#include <cctype>

namespace platform {
namespace {

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    void skipSpace()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n'))
            ++pos_;
    }
    bool atEnd()
    {
        skipSpace();
        return pos_ == text_.size();
    }
    // Consumes exactly the given punctuation or word (a word must not run on
    // into further letters).
    bool take(std::string_view token)
    {
        // Leading blanks stay consumed even when the token does not match, which is harmless
        // because each reader skips them anyway. This lets the parser try one keyword after
        // another at the same place.
        skipSpace();
        if (text_.substr(pos_, token.size()) != token)
            return false;
        const std::size_t end = pos_ + token.size();
        // The run-on test applies only to tokens that end in a letter: "and" is not taken from
        // "android", while "[" may be followed by anything.
        if (std::isalpha(static_cast<unsigned char>(token.back())) && end < text_.size()
            && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
            return false;
        pos_ = end;
        return true;
    }
    // Reads a string in double quotes and moves past it only on success. A backslash may precede
    // just a quote or another backslash, so "a\"b" yields a"b, while "a\n" written with a
    // backslash, a control character or a missing closing quote yields nothing.
    std::optional<std::string> quoted()
    {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"')
            return std::nullopt;
        std::string value;
        for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '"') {
                pos_ = i + 1;
                return value;
            }
            if (c == '\\') {
                if (i + 1 >= text_.size() || (text_[i + 1] != '"' && text_[i + 1] != '\\'))
                    return std::nullopt;
                value += text_[++i];
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            value += c;
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<Requirement> Requirement::parse(std::string_view text)
{
    Lexer lex(text);
    Requirement requirement;
    // At least one clause is required: empty text fails, and so does a trailing "and", because the
    // loop then finds no keyword.
    do {
        if (lex.take("identifier")) {
            auto value = lex.quoted();
            if (!value || value->empty())
                return std::nullopt;
            requirement.terms_.push_back({Clause::identifier, std::move(*value)});
        } else if (lex.take("anchor")) {
            if (!lex.take("apple") || !lex.take("generic"))
                return std::nullopt;
            requirement.terms_.push_back({Clause::anchorPlatformGeneric, {}});
        } else if (lex.take("certificate")) {
            if (!lex.take("leaf") || !lex.take("[") || !lex.take("subject.OU") || !lex.take("]")
                || !lex.take("="))
                return std::nullopt;
            auto value = lex.quoted();
            if (!value || value->empty())
                return std::nullopt;
            requirement.terms_.push_back({Clause::leafOrganizationalUnit, std::move(*value)});
        } else {
            return std::nullopt;
        }
    } while (lex.take("and"));
    // Text left after the last clause is an error. In identifier "a" or identifier "b" the loop
    // stops at "or", and the whole is refused instead of being read as its first half.
    if (!lex.atEnd())
        return std::nullopt;
    return requirement;
}

bool Requirement::isSatisfiedBy(const Subject& subject) const
{
    for (const Term& term : terms_) {
        switch (term.clause) {
        case Clause::identifier:
            if (subject.identifier != term.value)
                return false;
            break;
        case Clause::anchorPlatformGeneric:
            if (!subject.anchoredAtPlatform)
                return false;
            break;
        case Clause::leafOrganizationalUnit:
            // Several OU entries would make "the" OU ambiguous: only a single,
            // exact entry counts.
            if (subject.leafOrganizationalUnits.size() != 1 || subject.leafOrganizationalUnits[0] != term.value)
                return false;
            break;
        }
    }
    // A requirement without terms is met by nothing, so an empty object cannot act as one that
    // accepts all code.
    return !terms_.empty();
}

} // namespace platform
