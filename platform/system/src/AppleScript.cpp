/*
 * Runs one narrow form of script, a quoted shell command with administrator privileges, and
 * reports failure as a map of error details. executeAndReturnError has shellCommand unquote the
 * command, passes it to the AdministratorShell and turns the outcome into an error number and
 * message; nullopt means success. describe prints such a map as one line of text.
 */
#include "platform/system/AppleScript.h"

namespace platform {

std::string describe(const AppleScriptErrorInfo& info)
{
    std::string out = "{";
    for (const auto& [key, value] : info) {
        out += key + " = ";
        if (const auto* number = std::get_if<long>(&value))
            out += std::to_string(*number);
        else
            out += "\"" + std::get<std::string>(value) + "\"";
        out += "; ";
    }
    // Every entry ends in "; ", so dropping the last space leaves {A = 1; B = "x";}. An empty map
    // skips this and gives {}.
    if (out.size() > 1)
        out.pop_back();
    return out + "}";
}

NSAppleScript::NSAppleScript(std::string source, AdministratorShell& shell) : source_(std::move(source)), shell_(shell)
{
}

std::optional<std::string> NSAppleScript::shellCommand(std::string_view source)
{
    constexpr std::string_view head = "do shell script \"";
    constexpr std::string_view tail = " with administrator privileges";
    if (!source.starts_with(head))
        return std::nullopt;
    std::string command;
    std::size_t i = head.size();
    for (; i < source.size(); ++i) {
        char c = source[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (++i == source.size() || (source[i] != '"' && source[i] != '\\'))
                return std::nullopt;
            c = source[i];
        }
        command += c;
    }
    // Reaching the end means the closing quote was missing; testing that first also keeps substr
    // from throwing on a start past the end. The rest must equal the tail exactly, so even a
    // trailing space is refused.
    if (i == source.size() || source.substr(i + 1) != tail)
        return std::nullopt;
    return command;
}

std::optional<AppleScriptErrorInfo> NSAppleScript::executeAndReturnError()
{
    auto command = shellCommand(source_);
    if (!command)
        return AppleScriptErrorInfo{{std::string(NSAppleScriptErrorNumber), -2741L},
            {std::string(NSAppleScriptErrorMessage),
                std::string("Expected end of line but found unknown token: only do shell script \"…\" with "
                            "administrator privileges runs here.")}};
    const auto outcome = shell_.run(*command);
    using Kind = AdministratorShell::Outcome::Kind;
    switch (outcome.kind) {
    case Kind::cancelled:
        return AppleScriptErrorInfo{{std::string(NSAppleScriptErrorNumber), kUserCanceledErrorNumber},
            {std::string(NSAppleScriptErrorMessage), std::string("User canceled.")}};
    case Kind::refused:
        return AppleScriptErrorInfo{{std::string(NSAppleScriptErrorNumber), -60005L},
            {std::string(NSAppleScriptErrorMessage), outcome.message}};
    case Kind::finished:
        if (outcome.exitStatus == 0)
            return std::nullopt;
        // The exit status itself becomes the error number: a silent exit with 3 yields a map
        // holding just that number.
        AppleScriptErrorInfo info{{std::string(NSAppleScriptErrorNumber), long(outcome.exitStatus)}};
        if (!outcome.message.empty()) // a command that failed without a word has no message
            info[std::string(NSAppleScriptErrorMessage)] = outcome.message;
        return info;
    }
    return std::nullopt;
}

} // namespace platform
