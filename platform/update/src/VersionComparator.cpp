/*
 * Ranks two version strings by splitting each into runs of digits and runs of letters, with any
 * other character only separating them. The two lists are compared pair by pair from the left, and
 * the first difference decides. When one list runs out first, what remains of the longer one
 * decides instead, so 1.0 equals 1.0.0 but comes after 1.0b1.
 */
#include "platform/update/VersionComparator.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Part {
    bool number;
    std::string text; // digits without leading zeros, or lower-case letters
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<Part> parts(std::string_view v)
{
    std::vector<Part> out;
    std::size_t i = 0;
    while (i < v.size()) {
        if (isDigit(v[i])) {
            std::size_t j = i;
            while (j < v.size() && isDigit(v[j]))
                ++j;
            std::string_view digits = v.substr(i, j - i);
            // For a run of zeros find_first_not_of gives npos, which min cuts to the length, so
            // 000 becomes an empty text, the form rankTail takes for zero.
            digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
            out.push_back({true, std::string(digits)});
            i = j;
        } else if (isLetter(v[i])) {
            std::size_t j = i;
            std::string letters;
            while (j < v.size() && isLetter(v[j]))
                letters.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(v[j++]))));
            out.push_back({false, std::move(letters)});
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

int compareParts(const Part& a, const Part& b)
{
    if (a.number != b.number)
        return a.number ? 1 : -1;
    // Without leading zeros the longer number is the larger, so 10 beats 9 with no conversion that
    // could overflow; equal lengths compare digit by digit.
    if (a.number && a.text.size() != b.text.size())
        return a.text.size() < b.text.size() ? -1 : 1;
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// How the remaining parts of the longer version rank it against the shorter.
int rankTail(const std::vector<Part>& p, std::size_t from)
{
    for (std::size_t i = from; i < p.size(); ++i) {
        if (p[i].number && p[i].text.empty())
            continue; // a zero
        return p[i].number ? 1 : -1;
    }
    return 0;
}

} // namespace

ComparisonResult StandardVersionComparator::compareVersion(std::string_view version, std::string_view toVersion) const
{
    const auto a = parts(version);
    const auto b = parts(toVersion);
    const std::size_t common = std::min(a.size(), b.size());
    int result = 0;
    for (std::size_t i = 0; i < common && result == 0; ++i)
        result = compareParts(a[i], b[i]);
    // rankTail speaks for the longer list, so its answer is negated when that list is toVersion's.
    if (result == 0)
        result = a.size() >= b.size() ? rankTail(a, common) : -rankTail(b, common);
    return result < 0 ? ComparisonResult::orderedAscending
                      : (result > 0 ? ComparisonResult::orderedDescending : ComparisonResult::orderedSame);
}

} // namespace platform
