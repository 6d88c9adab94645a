/*
 * Pins down which requirement texts Requirement::parse accepts, the exact terms it returns for
 * them, and which subjects satisfy a parsed requirement. Three tables drive the tests: accepted
 * texts with their terms, refused texts, and subjects with the expected verdict. Each row runs
 * under SCOPED_TRACE, so a failure names the text or case it came from.
 */
#include "platform/security/Requirement.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Clause = Requirement::Clause;

TEST(RequirementTest, GrammarAcceptsTheForms)
{
    struct Case {
        const char* text;
        // Compared in source order. The anchor form has no operand, so its term carries an empty
        // value.
        std::vector<Requirement::Term> terms;
    };
    // The last three rows cover the lexical rules: runs of spaces and tabs separate words, spaces
    // may stand around the brackets, and a backslash escapes a quote or another backslash, so
    // quo\"te\\d in the text yields quo"te\d.
    const Case cases[] = {
        {R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")",
            {{Clause::identifier, "zip.Vellik.Hushcaster"}, {Clause::anchorPlatformGeneric, ""},
                {Clause::leafOrganizationalUnit, "R9MXQ2VBLC"}}},
        {R"(identifier "zip.Vellik.HushcasterMicrophone" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")",
            {{Clause::identifier, "zip.Vellik.HushcasterMicrophone"}, {Clause::anchorPlatformGeneric, ""},
                {Clause::leafOrganizationalUnit, "R9MXQ2VBLC"}}},
        {R"(identifier "a")", {{Clause::identifier, "a"}}},
        {"  anchor  apple\tgeneric  ", {{Clause::anchorPlatformGeneric, ""}}},
        {R"(certificate leaf [ subject.OU ] = "X")", {{Clause::leafOrganizationalUnit, "X"}}},
        {R"(identifier "quo\"te\\d")", {{Clause::identifier, "quo\"te\\d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Requirement::parse(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences parsed.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->terms(), c.terms);
    }
}

TEST(RequirementTest, GrammarRefusesEverythingElse)
{
    // Raw literals keep the backslash of "bad\escape" as written. The line break row is an
    // ordinary literal, so its \n is a real line break inside the quotes.
    const char* cases[] = {
        "",
        "   ",
        R"(identifier zip.Vellik.Hushcaster)",                 // bare word
        R"(identifier "")",                                    // empty identifier
        R"(identifier "a" or identifier "b")",                 // no disjunction
        R"((identifier "a"))",                                 // no grouping
        R"(identifier "a" and)",                               // dangling and
        R"(identifier "a" anchor apple generic)",              // missing and
        R"(anchor apple)",                                     // platform's own code: not ours
        R"(anchor trusted)",
        R"(anchor apple generically)",
        R"(identifier "a" and anchor apple generic extra)",    // trailing text
        R"(certificate leaf[subject.CN] = "X")",               // other field
        R"(certificate root[subject.OU] = "X")",
        R"(certificate leaf[subject.OU] "X")",                 // missing =
        R"(certificate leaf[subject.OU] = X)",
        R"(identifier "unterminated)",
        R"(identifier "bad\escape")",
        "identifier \"new\nline\"",
        R"(info[CFBundleVersion] = "1")",
        R"(identifierx "a")",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Requirement::parse(text).has_value());
    }
}

TEST(RequirementTest, EvaluationNeedsEveryClause)
{
    const auto requirement = *Requirement::parse(
        R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")");
    struct Case {
        const char* name;
        Requirement::Subject subject;
        bool satisfied;
    };
    // Each failing row changes one part of the first row. Identifiers must match whole and by
    // case, so a longer name that starts with the required one fails. Exactly one unit is wanted:
    // two fail even when both equal the required value.
    const Case cases[] = {
        {"all match", {"zip.Vellik.Hushcaster", true, {"R9MXQ2VBLC"}}, true},
        {"other identifier", {"zip.Vellik.HushcasterDriverHelper", true, {"R9MXQ2VBLC"}}, false},
        {"identifier prefix", {"zip.Vellik.Hushcaster2", true, {"R9MXQ2VBLC"}}, false},
        {"not anchored", {"zip.Vellik.Hushcaster", false, {"R9MXQ2VBLC"}}, false},
        {"other team", {"zip.Vellik.Hushcaster", true, {"AAAAAAAAAA"}}, false},
        {"no team", {"zip.Vellik.Hushcaster", true, {}}, false},
        {"two units", {"zip.Vellik.Hushcaster", true, {"R9MXQ2VBLC", "R9MXQ2VBLC"}}, false},
        {"case differs", {"zip.vellik.hushcaster", true, {"R9MXQ2VBLC"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requirement.isSatisfiedBy(c.subject), c.satisfied);
    }
}

} // namespace
} // namespace platform
