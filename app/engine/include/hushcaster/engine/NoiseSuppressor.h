#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace hushcaster {

// How the engine may slice a render block for a suppressor.
enum class NoiseSuppressorFrameMode {
    variable, // the whole render block, whatever its length
    chunkedVariable, // consecutive slices of at most max(optimalFrameCount, 1) frames
    exactOptimal, // exactly optimalFrameCount frames, reassembled across callbacks
};

// The noise-suppression stage of the engine's input path.
//
// The five values are fixed at construction and may be read from any thread.
// process() and reset() run on the input unit's real-time thread (or while
// the units are stopped), never concurrently with each other: they must not
// allocate, lock, block, log or throw.
//
// process() changes frameCount samples of every plane in place and returns:
//   0      success;
//   -1002  the number of planes differs from channelCount (nothing processed);
//   -1     the suppressor cannot run this call (no processor, or a frame
//          count outside what it accepts);
//   other  a failure status of the neural bridge, unchanged.
// Instances are shared by reference (engine, pipeline record, cache).
class NoiseSuppressor {
public:
    static constexpr std::int32_t kChannelCountMismatch = -1002;
    static constexpr std::int32_t kNotReady = -1;

    virtual ~NoiseSuppressor() = default;

    virtual double sampleRate() const = 0;
    virtual int channelCount() const = 0;
    virtual int optimalFrameCount() const = 0;
    virtual NoiseSuppressorFrameMode frameMode() const { return NoiseSuppressorFrameMode::variable; }
    virtual int outputDelaySamples() const = 0;
    virtual std::int32_t process(float* const* planes, int planeCount, int frameCount) = 0;
    virtual void reset() = 0;
};

// The error thrown while a suppressor is built. what() is the description.
class NoiseSuppressorError : public std::runtime_error {
public:
    struct modelLoadFailed { std::string path; std::int32_t code; };
    struct processorCreateFailed { std::int32_t code; };
    struct initFailed { std::int32_t code; };
    struct contextCreateFailed { std::int32_t code; };
    struct processFailed { std::int32_t code; };
    struct channelMismatch { int expected; int got; };
    using Case = std::variant<modelLoadFailed, processorCreateFailed, initFailed, contextCreateFailed, processFailed,
        channelMismatch>;

    explicit NoiseSuppressorError(Case value);
    const Case& value() const { return value_; }
    static std::string errorDescription(const Case& value);

private:
    Case value_;
};

// The suppressor used while the neural engine is off: 48 kHz, never touches
// a sample.
class PassthroughSuppressor final : public NoiseSuppressor {
public:
    explicit PassthroughSuppressor(int channelCount);

    double sampleRate() const override { return 48000; }
    int channelCount() const override { return channelCount_; }
    int optimalFrameCount() const override { return 480; }
    int outputDelaySamples() const override { return 0; }
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override;
    void reset() override { }

private:
    int channelCount_;
};

} // namespace hushcaster
