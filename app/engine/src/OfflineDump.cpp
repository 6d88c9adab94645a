/*
 * Records one channel before and after processing into two fixed buffers and writes them to disk
 * for diagnosis. fromEnvironment decides whether to dump at all and how much to allocate. For each
 * block tapPre must run before tapPost with the same n, because both write at idx_ and tapPost
 * alone advances it. flush then writes the first idx_ frames of both buffers.
 */
#include "hushcaster/engine/OfflineDump.h"

#include "platform/foundation/Files.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <new>
#include <string>

namespace hushcaster {

namespace {

static_assert(std::endian::native == std::endian::little, "the dump files are written in native byte order");

// The whole string as a C-locale decimal double, nothing around it.
std::optional<double> parseDouble(std::string_view text)
{
    // from_chars does not accept a leading plus, so it is removed here. A second sign is refused,
    // or "+-1" would be read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty when the file was written whole, else why not.
std::string writeSamples(const std::filesystem::path& path, const float* samples, std::int64_t count)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return "cannot create " + path.string();
    out.write(reinterpret_cast<const char*>(samples), std::streamsize(count * std::int64_t(sizeof(float))));
    // Closing flushes the stream, so a late write error shows up in the state tested next.
    out.close();
    return out ? std::string() : "cannot write " + path.string();
}

} // namespace

OfflineDump::OfflineDump(std::filesystem::path dir, double sampleRate, std::int64_t capacity)
    : dir_(std::move(dir))
    , sampleRate_(sampleRate)
    , capacity_(capacity)
    , pre_(std::make_unique<float[]>(std::size_t(capacity)))
    , post_(std::make_unique<float[]>(std::size_t(capacity)))
{
}

// A missing or unparsable setting gives the default. A number is clamped, so 0.2 becomes 1 and
// "inf" becomes the maximum.
double OfflineDump::secondsFromEnvironment(const platform::Environment& env)
{
    const auto text = env.get("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS");
    if (!text)
        return kDefaultSeconds;
    const auto value = parseDouble(*text);
    if (!value)
        return kDefaultSeconds;
    // NaN compares false with both bounds, so clamp would hand it through.
    if (std::isnan(*value))
        return 1;
    return std::clamp(*value, 1.0, kMaximumSeconds);
}

// Returns null when no directory is set, or when the buffers cannot be allocated; the dump is
// optional and its failure is not passed on.
std::unique_ptr<OfflineDump> OfflineDump::fromEnvironment(double sampleRate, const platform::Environment& env)
{
    const auto dir = env.get("HUSHCASTER_DIAGNOSTIC_DUMP");
    if (!dir || dir->empty())
        return nullptr;
    const double frames = secondsFromEnvironment(env) * sampleRate;
    const std::int64_t capacity = std::isfinite(frames) ? std::max<std::int64_t>(1, std::int64_t(frames)) : 1;
    try {
        return std::make_unique<OfflineDump>(std::filesystem::path(*dir), sampleRate, capacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Copies without advancing idx_. A block that does not fit is dropped whole: with capacity 1000
// and idx_ at 960, 64 frames are skipped in both taps, which keeps the two buffers aligned.
void OfflineDump::tapPre(const float* plane0, std::int64_t n) noexcept
{
    if (n > 0 && idx_ + n <= capacity_)
        std::copy_n(plane0, n, pre_.get() + idx_);
}

void OfflineDump::tapPost(const float* plane0, std::int64_t n) noexcept
{
    if (n > 0 && idx_ + n <= capacity_) {
        std::copy_n(plane0, n, post_.get() + idx_);
        idx_ += n;
    }
}

// Returns an empty string on success, otherwise the first error. meta.txt comes last, after both
// sample files have been written.
std::string OfflineDump::flush() const
{
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec)
        return "cannot create " + dir_.string() + ": " + ec.message();
    for (const auto& [name, samples] : {std::pair{"pre.f32", pre_.get()}, std::pair{"post.f32", post_.get()}})
        if (std::string error = writeSamples(dir_ / name, samples, idx_); !error.empty())
            return error;
    const std::string meta = "sample_rate=" + std::to_string(std::int64_t(sampleRate_)) + "\nframes=" + std::to_string(idx_)
        + "\nformat=float32-le-mono\npre=post-VPIO (pre-processing) ch0 ; post=post-processing ch0";
    if (const auto error = platform::writeFileAtomically(dir_ / "meta.txt", meta, 0644))
        return "cannot write " + (dir_ / "meta.txt").string() + ": " + error.message();
    return {};
}

} // namespace hushcaster
