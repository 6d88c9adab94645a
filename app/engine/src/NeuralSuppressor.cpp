/*
 * Wraps a native noise-suppression processor created from a model file. load runs the blocking
 * constructor on a background executor and returns to the caller's executor with the object or the
 * error. After that, process passes planar audio to the handle in runtime_, reset clears its
 * state, and the destructor releases it.
 */
#include "hushcaster/engine/NeuralSuppressor.h"

#include "Precondition.h"

#include "platform/foundation/Files.h"

#include "hushbridge.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace hushcaster {

namespace {

enum : std::uint32_t {
    kBridgeModelLoadFailed = 1,
    kBridgeProcessorCreateFailed = 2,
    kBridgeContextCreateFailed = 5,
};

// The same lock object for the whole process, made on first use.
std::mutex& processCreationLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::mutex& NeuralSuppressor::creationLock()
{
    return processCreationLock();
}

// Creations run one at a time across the process, since the lock is held from here through reading
// the model and creating the handle. Cancellation is checked before waiting for the lock and again
// after it, as the wait may be long.
NeuralSuppressor::NeuralSuppressor(const std::string& modelPath, int channelCount, const platform::CurrentTask& task)
{
    task.checkCancellation();
    std::unique_lock lock(creationLock());
    task.checkCancellation();

    precondition(channelCount >= 0, "NeuralSuppressor channel count must not be negative");
    // The bridge takes the count as a uint16_t, so a larger value would be cut off silently.
    precondition(channelCount <= 65535, "NeuralSuppressor channel count must fit in 16 bits");
    channelCount_ = channelCount;
    scratchPointers_.assign(std::size_t(channelCount), nullptr);

    std::error_code readError;
    const std::string bytes = platform::readFile(modelPath, readError);
    if (readError)
        throw NoiseSuppressorError(NoiseSuppressorError::modelLoadFailed{modelPath, -2});

    HxdspProcessor* handle = nullptr;
    HxdspCreateInfo info{};
    const std::uint64_t result = hxdsp_create_from_buffer(&handle, &info,
        reinterpret_cast<const std::uint8_t*>(bytes.data()), std::int64_t(bytes.size()), std::uint16_t(channelCount));
    // The result packs two values: the status in the low 32 bits and a signed code in the high 32.
    // 0xFFFFFFFE00000001 gives status 1 and code -2.
    const auto status = std::uint32_t(result & 0xffffffffu);
    const auto code = std::int32_t(std::uint32_t(result >> 32));
    if (status == kBridgeModelLoadFailed)
        throw NoiseSuppressorError(NoiseSuppressorError::modelLoadFailed{modelPath, code});
    if (status == kBridgeProcessorCreateFailed)
        throw NoiseSuppressorError(NoiseSuppressorError::processorCreateFailed{code});
    if (status == kBridgeContextCreateFailed)
        throw NoiseSuppressorError(NoiseSuppressorError::contextCreateFailed{code});
    // A failing bridge leaves no handle behind.
    if (status != 0 || handle == nullptr)
        throw NoiseSuppressorError(NoiseSuppressorError::initFailed{code});
    // The destructor does not run when a constructor throws, and runtime_ is not set yet, so the
    // handle must be destroyed by hand.
    if (task.isCancelled()) {
        hxdsp_destroy(handle);
        throw platform::CancellationError();
    }

    runtime_ = handle;
    sampleRate_ = double(info.sample_rate);
    optimalFrameCount_ = int(info.optimal_frame_count);
    outputDelaySamples_ = int(info.output_delay);
}

NeuralSuppressor::~NeuralSuppressor()
{
    if (runtime_)
        hxdsp_destroy(runtime_);
}

platform::Task<std::shared_ptr<NeuralSuppressor>> NeuralSuppressor::load(std::string modelPath, int channelCount,
    platform::Executor& background)
{
    const platform::CurrentTask self = co_await platform::thisTask();
    platform::Executor& home = self.executor();
    co_await platform::onExecutor(background);
    std::shared_ptr<NeuralSuppressor> built;
    std::exception_ptr failure;
    try {
        built = std::make_shared<NeuralSuppressor>(modelPath, channelCount, self);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and rethrown
        // after the switch back to the home executor.
        failure = std::current_exception();
    }
    co_await platform::onExecutor(home);
    if (failure)
        std::rethrow_exception(failure);
    co_return built;
}

std::int32_t NeuralSuppressor::process(float* const* planes, int planeCount, int frameCount)
{
    if (planeCount != channelCount_)
        return kChannelCountMismatch;
    if (runtime_ == nullptr)
        return kNotReady;
    // The count check above ensures that the pointers fit scratchPointers_, which was sized at
    // construction, so nothing is allocated here.
    std::copy_n(planes, planeCount, scratchPointers_.data());
    return hxdsp_process_planar(runtime_, scratchPointers_.data(), std::uint16_t(scratchPointers_.size()),
        std::int64_t(frameCount));
}

void NeuralSuppressor::reset()
{
    if (runtime_)
        hxdsp_reset(runtime_);
}

} // namespace hushcaster
