/*
 * Measures level, delay, likeness and dropouts with plain loops over float samples, summing in
 * double to limit rounding over long recordings. The level, lag and gap functions cut a span's end
 * back to the recording's length, but siSdr trusts its caller's spans. The lag that bestLag finds
 * is the shift firstDifference expects.
 */
#include "mainjob/Measurements.h"

#include <algorithm>
#include <cmath>

namespace hushcaster::mainjob {

double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    to = std::min(to, x.size());
    if (from >= to)
        return -INFINITY;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * double(x[i]);
    // The floor keeps the logarithm finite: a span of zeros reads -200 dB, while an empty span
    // gave -inf above.
    return 10.0 * std::log10(std::max(sum / double(to - from), 1e-20));
}

double peakDb(const std::vector<float>& x)
{
    float peak = 0;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    // An amplitude floor of 1e-10 with a factor of 20 gives the same -200 dB, here for an empty
    // recording too.
    return 20.0 * std::log10(std::max(double(peak), 1e-10));
}

std::optional<std::size_t> bestLag(const std::vector<float>& before, const std::vector<float>& after, std::size_t from,
    std::size_t to, std::size_t maxLag, std::size_t step)
{
    step = std::max<std::size_t>(step, 1);
    to = std::min(to, before.size());
    if (from >= to || from >= after.size())
        return std::nullopt;
    double best = -INFINITY;
    std::optional<std::size_t> bestLag;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        // Keeps i + lag inside after: with 1000 samples and a lag of 100, i stops before 900.
        // Larger lags only shorten the span, so the loop can end once it is empty.
        const std::size_t end = std::min(to, after.size() > lag ? after.size() - lag : 0);
        if (end <= from)
            break;
        double dot = 0;
        for (std::size_t i = from; i < end; i += step)
            dot += double(before[i]) * double(after[i + lag]);
        // The strict comparison keeps the smallest lag when several match equally well.
        if (dot > best) {
            best = dot;
            bestLag = lag;
        }
    }
    return bestLag;
}

std::optional<std::size_t> firstSound(const std::vector<float>& x, std::size_t from, float threshold)
{
    for (std::size_t i = from; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold)
            return i;
    return std::nullopt;
}

std::optional<std::size_t> firstDifference(const std::vector<float>& before, const std::vector<float>& after,
    std::size_t lag, std::size_t from, float tolerance)
{
    // Starting no earlier than lag keeps the unsigned i - lag from wrapping round.
    for (std::size_t i = std::max(from, lag); i < after.size() && i - lag < before.size(); ++i)
        if (std::fabs(after[i] - before[i - lag]) > tolerance)
            return i;
    return std::nullopt;
}

Gaps silentGaps(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t minRun)
{
    Gaps gaps;
    to = std::min(to, x.size());
    std::size_t run = 0;
    // Goes one step past the last sample so that a run reaching the end is closed by the same
    // code; i < to is tested first, so x[to] is never read. With minRun 3, the samples 0 0 0 0.5 0
    // 0 give one gap of 3 samples.
    for (std::size_t i = from; i <= to; ++i) {
        if (i < to && x[i] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= minRun) {
            ++gaps.count;
            gaps.samples += run;
        }
        run = 0;
    }
    return gaps;
}

// n must be above zero and both spans must lie inside their vectors; nothing is clamped here.
double siSdr(const std::vector<float>& x, std::size_t from, const std::vector<float>& reference, std::size_t refFrom,
    std::size_t n)
{
    double mx = 0, mr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[from + i];
        mr += reference[refFrom + i];
    }
    mx /= double(n);
    mr /= double(n);
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += (x[from + i] - mx) * (reference[refFrom + i] - mr);
        energy += (reference[refFrom + i] - mr) * (reference[refFrom + i] - mr);
    }
    // The gain that fits the reference to x with the least squared error. If x is the reference at
    // half level, alpha is 0.5 and nothing is left over, so loudness does not lower the score. A
    // constant reference has no energy and gets 0.
    const double alpha = energy > 0 ? dot / energy : 0.0;
    double target = 0, rest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * (reference[refFrom + i] - mr);
        const double e = (x[from + i] - mx) - t;
        target += t * t;
        rest += e * e;
    }
    return 10.0 * std::log10(std::max(target, 1e-20) / std::max(rest, 1e-20));
}

} // namespace hushcaster::mainjob
