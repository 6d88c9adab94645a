/*
 * Finds the line and column of a value in JSON text. The path is split into member names and list
 * indices, a scanner walks the text one step at a time, and the byte offset where it stops becomes
 * a position. The scanner holds a single offset that only moves forward, so each step begins at
 * the value the last one entered. It checks only the syntax it needs to get through.
 */
#include "mainjob/JsonPosition.h"

#include <cctype>
#include <cstdlib>
#include <variant>
#include <vector>

namespace hushcaster::mainjob {
namespace {

// A small scanner over the text, enough to skip values and read member
// names; the text was parsed before, so it only has to find its way.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    void skipSpace()
    {
        // The cast matters for non-ASCII bytes: isspace is undefined for a negative char.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    // On a mismatch at_ stays on the unmatched character, so a caller can try a comma first and a
    // closing bracket next.
    bool take(char c)
    {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // A string's raw text (escapes left as they are); at_ on its opening quote.
    std::optional<std::string_view> string()
    {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '"')
            return std::nullopt;
        const std::size_t start = ++at_;
        // A backslash takes the next byte with it, so an escaped quote does not end the string. If
        // the backslash is the last byte, at_ lands one past the end, which the >= test below
        // covers.
        while (at_ < text_.size() && text_[at_] != '"')
            at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_ >= text_.size())
            return std::nullopt;
        // The length uses at_ while it is on the closing quote, and only then does at_ step past
        // it. For "ab" at offset 0, start is 1 and at_ is 3: two bytes are returned and at_
        // becomes 4.
        return text_.substr(start, at_++ - start);
    }
    // On success at_ is just past the value. On failure it stays wherever the scan broke off, so
    // callers give up instead of trying again.
    bool skipValue()
    {
        skipSpace();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '"')
            return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            if (take(close))
                return true;
            do {
                // An object reads a name and a colon before each value; a list goes straight to
                // the value.
                if (c == '{' && !(string() && take(':')))
                    return false;
                if (!skipValue())
                    return false;
            } while (take(','));
            return take(close);
        }
        // Numbers, true, false and null end at a comma, a closing bracket or space; their spelling
        // is not checked.
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']'
            && !std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
        return true;
    }
    // Into the value of member `name` (or item `index`) of the value here.
    bool enter(const std::variant<std::string_view, std::size_t>& step)
    {
        if (const auto* name = std::get_if<std::string_view>(&step)) {
            if (!take('{'))
                return false;
            do {
                const auto key = string();
                if (!key || !take(':'))
                    return false;
                // Names are compared as written, escapes included, and the first of several equal
                // names wins.
                if (*key == *name) {
                    skipSpace();
                    return true;
                }
                if (!skipValue())
                    return false;
            } while (take(','));
            return false;
        }
        if (!take('['))
            return false;
        for (std::size_t i = 0;; ++i) {
            skipSpace();
            // For index 1 of [10, 20], the first round skips 10 and its comma, and the second
            // stops on 20. The test for a closing bracket covers index 0 of an empty list.
            if (i == std::get<std::size_t>(step))
                return at_ < text_.size() && text_[at_] != ']';
            if (!skipValue() || !take(','))
                return false;
        }
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

TextPosition positionOf(std::string_view text, std::size_t offset)
{
    TextPosition p;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::optional<TextPosition> positionOfValue(std::string_view text, std::string_view path)
{
    // "devices[0].source" becomes the steps "devices", 0 and "source". The names are views into
    // path, not copies.
    std::vector<std::variant<std::string_view, std::size_t>> steps;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
        } else if (path[i] == '[') {
            const std::size_t close = path.find(']', i);
            if (close == std::string_view::npos)
                return std::nullopt;
            steps.emplace_back(std::size_t(std::strtoull(std::string(path.substr(i + 1, close - i - 1)).c_str(), nullptr, 10)));
            i = close + 1;
        } else {
            const std::size_t end = path.find_first_of(".[", i);
            steps.emplace_back(path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            i = end == std::string_view::npos ? path.size() : end;
        }
    }
    Scanner scanner(text);
    for (const auto& step : steps)
        if (!scanner.enter(step))
            return std::nullopt;
    // Matters for an empty path, which has no steps and names the whole document: space before its
    // first value is skipped.
    scanner.skipSpace();
    return positionOf(text, scanner.at());
}

std::string describe(const TextPosition& position)
{
    return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

} // namespace hushcaster::mainjob
