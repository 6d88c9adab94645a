#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// The keys of a script's error dictionary.
inline constexpr std::string_view NSAppleScriptErrorNumber = "NSAppleScriptErrorNumber";
inline constexpr std::string_view NSAppleScriptErrorMessage = "NSAppleScriptErrorMessage";
// The error number of a user who cancelled the authentication dialog.
inline constexpr long kUserCanceledErrorNumber = -128;

// A script's error dictionary: integer or text values by key.
using AppleScriptErrorInfo = std::map<std::string, std::variant<long, std::string>, std::less<>>;

// "{NSAppleScriptErrorMessage = "..."; NSAppleScriptErrorNumber = -128;}",
// the dictionary as the system prints it.
std::string describe(const AppleScriptErrorInfo& info);

// Runs one shell command as the administrator, after the user has
// authenticated. Threads: the caller's; blocks until the command ends.
class AdministratorShell {
public:
    struct Outcome {
        enum class Kind { finished, cancelled, refused };
        Kind kind = Kind::finished;
        int exitStatus = 0;   // finished: the command's exit status
        std::string message;  // refused: why; finished with a failure: its error output
    };
    virtual ~AdministratorShell() = default;
    virtual Outcome run(const std::string& command) = 0;
};

// The one form of script this system runs:
//   do shell script "<command>" with administrator privileges
// where <command> is a string literal (\" and \\ escapes). The command goes
// to the administrator shell as one text; nothing of it is interpreted here.
// Any other source fails with error -2741 ("Expected end of line …").
// Threads: main actor; execute blocks until the command ends.
class NSAppleScript {
public:
    NSAppleScript(std::string source, AdministratorShell& shell);

    // Nothing on success; the error dictionary otherwise: -128 "User
    // canceled." when the authentication was cancelled, -60005 with the
    // shell's reason when it was refused, the exit status and the command's
    // error output (no message when it wrote none) when the command failed.
    std::optional<AppleScriptErrorInfo> executeAndReturnError();

    // The command of a source in the one accepted form.
    static std::optional<std::string> shellCommand(std::string_view source);

private:
    std::string source_;
    AdministratorShell& shell_;
};

} // namespace platform
