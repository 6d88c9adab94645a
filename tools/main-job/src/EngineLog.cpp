/*
 * Totals what engines lost or corrected from one pass over a log, then words the losses as
 * sentences. Metrics lines are summed, while a bracketed error report replaces the one before it,
 * so the account ends with the log's last report. A metrics line or report that does not parse in
 * full adds nothing. losses() looks only at the filled account, so the log has to be read first.
 */
#include "mainjob/EngineLog.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace hushcaster::mainjob {
namespace {

// Where a metrics line's window name starts, or npos.
std::size_t metricsAt(const std::string& line)
{
    // The order of this list decides, not the place in the line: the first name found wins. The
    // trailing space is part of each name, so a longer word that merely starts the same way does
    // not match.
    for (const char* window : {"audio-30s ", "audio-probe ", "audio-parked ", "audio-final "})
        if (const auto at = line.find(window); at != std::string::npos)
            return at;
    return std::string::npos;
}

} // namespace

EngineAccount readEngineAccount(std::istream& log)
{
    EngineAccount account;
    for (std::string line; std::getline(log, line);) {
        const auto at = metricsAt(line);
        if (at != std::string::npos) {
            long long in = 0, out = 0, underrun = 0, overrun = 0, cushion = 0, drop = 0, repeat = 0, discard = 0;
            // The starred conversions read past the window's name and the percentages without
            // storing or counting them. "underrun=480(1.0%)" stores 480 and drops 1.0, so a
            // complete line yields exactly 8.
            const int n = std::sscanf(line.c_str() + at,
                "%*[a-z0-9-] in=%lld out=%lld underrun=%lld(%*f%%) overrun=%lld(%*f%%) cushion=%lld(%*f%%) "
                "drift_drop=%lld drift_repeat=%lld warmup_discard=%lld",
                &in, &out, &underrun, &overrun, &cushion, &drop, &repeat, &discard);
            // Checked before anything is added, so a line cut short never leaves half its counts
            // in the totals.
            if (n != 8)
                continue;
            ++account.metricsLines;
            // 12 is the length of "audio-final " with its space.
            if (line.compare(at, 12, "audio-final ") == 0)
                ++account.finalLines;
            account.underrunFrames += underrun;
            account.overrunFrames += overrun;
            account.driftDrops += drop;
            account.driftRepeats += repeat;
            account.warmUpDiscards += discard;
            // Lines of engines older than these counts lack them.
            for (const auto& [name, total] : {std::pair{" concealed=", &account.concealedFrames},
                     std::pair{" let_go=", &account.letGoFrames}}) {
                // The search starts at the window's name, so the same word earlier in the line is
                // not taken. A missing or unreadable field leaves the total as it was.
                long long frames = 0;
                if (const auto field = line.find(name, at); field != std::string::npos
                    && std::sscanf(line.c_str() + field + std::strlen(name), "%lld", &frames) == 1)
                    *total += frames;
            }
        }
        // All four numbers must parse, or the earlier report stays. Working on a local copy keeps
        // a partial parse out of the account.
        if (const auto at = line.find("[latched errs: "); at != std::string::npos) {
            EngineAccount::InputFailures f;
            if (std::sscanf(line.c_str() + at,
                    "[latched errs: renderStatus=%lld processCode=%lld renderErrs=%lld processErrs=%lld]", &f.status,
                    &f.processCode, &f.renderErrors, &f.processErrors)
                == 4)
                account.input = f;
        }
        if (const auto at = line.find("[latched output errs: "); at != std::string::npos) {
            EngineAccount::OutputFailures f;
            if (std::sscanf(line.c_str() + at, "[latched output errs: code=%lld count=%lld]", &f.code, &f.count) == 2)
                account.output = f;
        }
    }
    return account;
}

// Drift drops and repeats, warm-up discards, concealed frames and frames let go are counted but
// give no reason here. Two metrics lines with 100 and 50 underrun frames give one reason, "ran dry
// for 150 frames". An empty log still gives one reason, because finalLines is 0.
std::vector<std::string> EngineAccount::losses() const
{
    std::vector<std::string> reasons;
    if (input && input->renderErrors > 0)
        reasons.push_back("the microphone's audio failed to render " + std::to_string(input->renderErrors)
            + " times (last status " + std::to_string(input->status) + ")");
    if (input && input->processErrors > 0)
        reasons.push_back("the suppressor failed " + std::to_string(input->processErrors) + " times (last code "
            + std::to_string(input->processCode) + ")");
    if (output && output->count > 0)
        reasons.push_back("the virtual microphone's output failed " + std::to_string(output->count)
            + " times (last code " + std::to_string(output->code) + ")");
    if (underrunFrames > 0)
        reasons.push_back("the engine's output ran dry for " + std::to_string(underrunFrames) + " frames");
    if (overrunFrames > 0)
        reasons.push_back("the engine's ring overflowed by " + std::to_string(overrunFrames) + " frames");
    if (finalLines == 0)
        reasons.push_back("no engine logged its last seconds (no \"audio-final\" line: it never retired), so what "
                          "it lost since its last metrics line is unknown");
    return reasons;
}

} // namespace hushcaster::mainjob
