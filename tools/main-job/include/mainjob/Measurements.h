#pragma once

// What the main job's reports measure on two recordings of one run: the
// microphone ("before") and what the call application heard ("after"),
// mono, at one sample rate, on one timeline (sample i of both is the same
// instant). Plain functions of the samples; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hushcaster::mainjob {

// RMS level of x[from, to) in dB full scale; -inf for an empty span.
double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to);
// Peak level of x in dB full scale.
double peakDb(const std::vector<float>& x);

// SI-SDR in dB of x[from, from + n) against reference[refFrom, refFrom + n),
// means removed: how much of x is the reference's own signal, at any gain.
double siSdr(const std::vector<float>& x, std::size_t from, const std::vector<float>& reference, std::size_t refFrom,
    std::size_t n);

// The lag (in samples, 0 to maxLag) at which after[i + lag] best matches
// before[i] over i in [from, to): the largest cross-correlation. Nothing
// when the span holds no samples of both. With step > 1 it takes every
// step-th i (quicker, for broadband signals as exact).
std::optional<std::size_t> bestLag(const std::vector<float>& before, const std::vector<float>& after, std::size_t from,
    std::size_t to, std::size_t maxLag, std::size_t step = 1);

// The first sample at or after `from` whose magnitude exceeds `threshold`.
std::optional<std::size_t> firstSound(const std::vector<float>& x, std::size_t from, float threshold);

// The first sample i >= from (and >= lag) of `after` that differs from
// before[i - lag] by more than tolerance: where the audio stops being the
// microphone's own, delayed.
std::optional<std::size_t> firstDifference(const std::vector<float>& before, const std::vector<float>& after,
    std::size_t lag, std::size_t from, float tolerance);

// Stretches of x[from, to) where the audio stopped: runs of at least
// minRun samples that are exactly zero (a live microphone never gives
// those; a dry buffer or a failed callback does).
struct Gaps {
    std::size_t count = 0;
    std::size_t samples = 0;
};
Gaps silentGaps(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t minRun);

// What the model file at path holds, in words a listener can trust; sets
// removesNoise when it is a trained noise remover.
std::string describeModel(const std::string& path, bool& removesNoise);

} // namespace hushcaster::mainjob
