#pragma once

#include "hushcaster/engine/NoiseSuppressor.h"

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Task.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct HxdspProcessor;

namespace hushcaster {

// The suppressor that removes noise with the speech-enhancement model,
// through the Hushbridge library: the model file is read into memory, the
// bridge builds a processor from those bytes for the requested channel
// count, and each planar block is enhanced in place.
//
// Threads:
//  - Construction reads a file and builds a network: a background thread
//    only, never the main thread or a real-time one. It is serialised
//    process-wide by creationLock(). Use load() to build from a task that
//    runs on the main executor.
//  - process() and reset(): the input unit's real-time thread (reset() also
//    while the engine's units are stopped), never overlapping. Real-time
//    safe: no allocation, no lock.
//  - The five values are fixed after construction; any thread.
// The last reference destroys the bridge processor: never drop it on a
// real-time thread.
class NeuralSuppressor final : public NoiseSuppressor {
public:
    // Builds a ready suppressor or throws, leaving nothing behind:
    //  - platform::CancellationError when `task` is cancelled before the
    //    creation lock, after it, or once the processor is built (which is
    //    then destroyed);
    //  - NoiseSuppressorError: modelLoadFailed(path, -2) when the file cannot
    //    be read; the bridge's failures mapped by their status.
    // channelCount must be 0 to 65,535 (a programming error otherwise).
    NeuralSuppressor(const std::string& modelPath, int channelCount, const platform::CurrentTask& task);
    ~NeuralSuppressor() override;
    NeuralSuppressor(const NeuralSuppressor&) = delete;
    NeuralSuppressor& operator=(const NeuralSuppressor&) = delete;

    // co_await load(...): builds the suppressor on `background` and continues
    // the awaiting task on the executor it was on, with the suppressor or the
    // construction's exception. The awaiting task's cancellation is honoured
    // as the constructor describes.
    static platform::Task<std::shared_ptr<NeuralSuppressor>> load(std::string modelPath, int channelCount,
        platform::Executor& background);

    // The one lock every construction holds while it reads the model and
    // builds the processor.
    static std::mutex& creationLock();

    double sampleRate() const override { return sampleRate_; }
    int channelCount() const override { return channelCount_; }
    int optimalFrameCount() const override { return optimalFrameCount_; }
    NoiseSuppressorFrameMode frameMode() const override { return NoiseSuppressorFrameMode::chunkedVariable; }
    int outputDelaySamples() const override { return outputDelaySamples_; }
    // frameCount is not checked: callers slice blocks to at most
    // optimalFrameCount() frames.
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override;
    void reset() override;

private:
    HxdspProcessor* runtime_ = nullptr;
    std::vector<float*> scratchPointers_;
    double sampleRate_ = 0;
    int channelCount_ = 0;
    int optimalFrameCount_ = 0;
    int outputDelaySamples_ = 0;
};

} // namespace hushcaster
