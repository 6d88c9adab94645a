// The neural suppressor over the fake bridge, which this binary links in
// place of the real one.

#include "hushcaster/engine/NeuralSuppressor.h"
#include "hushcaster/engine/testing/FakeHushbridge.h"

#include "platform/dispatch/Harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hushcaster {
namespace {

using platform::CancellationError;
using platform::CurrentTask;
using platform::Harness;
using platform::Task;
using testing::FakeHushbridge;

// Fixture that gives each test a freshly reset bridge and a small model file on disk, and checks
// in TearDown that no processor handle outlived the test.
class NeuralSuppressorTest : public ::testing::Test {
protected:
    // A reference to state shared by the whole process, so scripts and counters carry over from
    // one test to the next unless SetUp resets them.
    FakeHushbridge& bridge = FakeHushbridge::state();
    std::filesystem::path dir;
    std::string modelPath;
    const std::vector<std::uint8_t> modelBytes{0xA1, 0xC0, 0x05, 0x71, 0x00, 0xFF, 0x10};

    void SetUp() override
    {
        bridge.reset();
        // The process id keeps test processes that run side by side from removing each other's
        // model file.
        dir = std::filesystem::path(::testing::TempDir()) / ("neural-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        modelPath = (dir / "core.hcx").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test can read the file. Binary mode keeps the bytes as they are, which the
        // comparison with the bridge's copy relies on.
        std::ofstream(modelPath, std::ios::binary).write(reinterpret_cast<const char*>(modelBytes.data()),
            std::streamsize(modelBytes.size()));
    }
    void TearDown() override
    {
        // Runs after the test body has returned, so suppressors held in its locals are already
        // gone and a count above zero means a missed destroy.
        EXPECT_EQ(bridge.liveHandles.load(), 0) << "every built processor is destroyed";
        std::filesystem::remove_all(dir);
    }

    // Builds inside a task on a test harness; the task may be cancelled first.
    std::shared_ptr<NeuralSuppressor> build(const std::string& path, int channels, bool cancelFirst = false)
    {
        Harness h;
        // The lambda captures by reference. That holds because runUntilIdle below runs the task
        // while path and channels are still in scope.
        auto task = platform::spawn(h.background(), h.scheduler(), [&]() -> Task<std::shared_ptr<NeuralSuppressor>> {
            const CurrentTask self = co_await platform::thisTask();
            co_return std::make_shared<NeuralSuppressor>(path, channels, self);
        });
        // Cancelled before the harness runs, so the constructor is handed a task that is already
        // cancelled.
        if (cancelFirst)
            task.cancel();
        h.runUntilIdle();
        // Rethrows whatever the constructor threw, which lets the tests catch construction errors
        // around a plain call to build.
        return task.get();
    }

    // Probes the lock by taking it and giving it back at once, so the check leaves it as it was
    // found.
    static bool creationLockIsFree()
    {
        if (!NeuralSuppressor::creationLock().try_lock())
            return false;
        NeuralSuppressor::creationLock().unlock();
        return true;
    }
};

TEST_F(NeuralSuppressorTest, EachConstructionFailureMapsToItsErrorAndLeavesTheLockFree)
{
    // One row: status, code and nullHandle script the bridge, readable picks the existing or the
    // missing model path, and description is the exact text expected from what().
    struct Case {
        std::string name;
        std::uint32_t status;
        std::uint32_t code;
        bool nullHandle;
        bool readable;
        std::string description;
    };
    const std::string path = modelPath;
    const std::string missing = (dir / "absent.hcx").string();
    // The -2 of the first row comes from the suppressor itself, as the bridge is not called there.
    // Detail codes are read as signed: 0xFFFFFFFD is 4294967293, and less 2^32 that gives -3. A
    // status outside the known ones, and a status of 0 without a handle, both end as
    // initialization failures.
    const Case cases[] = {
        {"unreadable file", 0, 0, false, false, "Failed to load model at " + missing + " (code -2)"},
        {"bridge status 1", 1, 14, false, true, "Failed to load model at " + path + " (code 14)"},
        {"bridge status 2", 2, 7, false, true, "Processor creation failed (code 7)"},
        {"bridge status 5", 5, 3, false, true, "Processor context creation failed (code 3)"},
        {"bridge status 3", 3, 9, false, true, "Processor initialization failed (code 9)"},
        {"an unknown status", 77, 1, false, true, "Processor initialization failed (code 1)"},
        {"a negative detail code", 2, 0xFFFFFFFDu, false, true, "Processor creation failed (code -3)"},
        {"status 0 without a handle", 0, 0, true, true, "Processor initialization failed (code 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counters too, so the count of creates below belongs to this row alone.
        bridge.reset();
        bridge.setScript({.createStatus = c.status, .createCode = c.code, .returnNullHandle = c.nullHandle});
        try {
            build(c.readable ? path : missing, 1);
            // Not fatal, so the remaining rows still run. An exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "construction succeeded";
        } catch (const NoiseSuppressorError& e) {
            EXPECT_EQ(std::string(e.what()), c.description);
            // The error value is a variant. Only a load failure carries a path, so the other rows
            // skip this check.
            if (const auto* load = std::get_if<NoiseSuppressorError::modelLoadFailed>(&e.value())) {
                EXPECT_EQ(load->path, c.readable ? path : missing);
            }
        }
        // An unreadable file must stop the construction before the bridge is called.
        EXPECT_EQ(bridge.creates.load(), c.readable ? 1 : 0);
        EXPECT_TRUE(creationLockIsFree());
    }
}

TEST_F(NeuralSuppressorTest, ABuiltSuppressorTakesItsValuesFromTheBridgeAndProcessesInPlace)
{
    // Values unlike the ones expected elsewhere for a passthrough (480 frames, no delay) show that
    // the getters report what the bridge said.
    bridge.setScript({.sampleRate = 48000, .optimalFrameCount = 256, .outputDelay = 912, .gain = 0.5f,
        .processStatus = 0});
    auto suppressor = build(modelPath, 2);
    EXPECT_EQ(bridge.lastModelBytes(), modelBytes) << "the whole file reaches the bridge";
    EXPECT_EQ(bridge.lastChannelCount.load(), 2);
    EXPECT_EQ(suppressor->sampleRate(), 48000.0);
    EXPECT_EQ(suppressor->channelCount(), 2);
    EXPECT_EQ(suppressor->optimalFrameCount(), 256);
    EXPECT_EQ(suppressor->outputDelaySamples(), 912);
    EXPECT_EQ(suppressor->frameMode(), NoiseSuppressorFrameMode::chunkedVariable);

    std::vector<float> a(100, 1.0f), b(100, -2.0f);
    float* planes[] = {a.data(), b.data()};
    // The gain of 0.5 turns 1 into 0.5 and -2 into -1 in the caller's own buffers.
    EXPECT_EQ(suppressor->process(planes, 2, 100), 0);
    EXPECT_THAT(a, ::testing::Each(0.5f));
    EXPECT_THAT(b, ::testing::Each(-1.0f));

    // One plane too few, then one too many. The array holds just two pointers, so the count of 3
    // has to be refused before a third is read.
    EXPECT_EQ(suppressor->process(planes, 1, 100), NoiseSuppressor::kChannelCountMismatch);
    EXPECT_EQ(suppressor->process(planes, 3, 100), NoiseSuppressor::kChannelCountMismatch);
    EXPECT_EQ(bridge.processCalls.load(), 1) << "a plane-count mismatch never reaches the bridge";
    // Still 0.5: a second pass through the gain would have left 0.25.
    EXPECT_THAT(a, ::testing::Each(0.5f));

    // Resets the suppressor's processing state and keeps the processor. The call with a dot
    // further down drops the shared pointer, which destroys the suppressor and with it the handle.
    suppressor->reset();
    EXPECT_EQ(bridge.resets.load(), 1);
    suppressor.reset();
    EXPECT_EQ(bridge.destroys.load(), 1);
}

TEST_F(NeuralSuppressorTest, TheFrameModeIsChunkedAndBridgeFailuresPassThroughUnchanged)
{
    // An optimal frame count of 0 must not change the frame mode, and the status of -77 must come
    // out of process as it went in.
    bridge.setScript({.optimalFrameCount = 0, .processStatus = -77});
    auto suppressor = build(modelPath, 1);
    EXPECT_EQ(suppressor->frameMode(), NoiseSuppressorFrameMode::chunkedVariable);
    std::vector<float> a(10, 1.0f);
    float* planes[] = {a.data()};
    EXPECT_EQ(suppressor->process(planes, 1, 10), -77);
}

TEST_F(NeuralSuppressorTest, CancellationBeforeTheLockThrowsWithoutReadingTheModel)
{
    // The constructor has to look at the cancellation before it calls the bridge, hence no create
    // is counted.
    EXPECT_THROW(build(modelPath, 1, /*cancelFirst=*/true), CancellationError);
    EXPECT_EQ(bridge.creates.load(), 0);
    EXPECT_TRUE(creationLockIsFree());
}

TEST_F(NeuralSuppressorTest, ALateCancellationDestroysTheBuiltProcessor)
{
    Harness h;
    // Declared ahead of the script because duringCreate cancels through this reference. The handle
    // is filled in by spawn below, and the create call only comes once the harness runs.
    platform::TaskHandle<std::shared_ptr<NeuralSuppressor>> task;
    bridge.setScript({.duringCreate = [&] { task.cancel(); }});
    task = platform::spawn(h.background(), h.scheduler(), [&]() -> Task<std::shared_ptr<NeuralSuppressor>> {
        const CurrentTask self = co_await platform::thisTask();
        co_return std::make_shared<NeuralSuppressor>(modelPath, 1, self);
    });
    h.runUntilIdle();
    // The processor already exists when the cancellation is noticed, so the constructor has to
    // destroy it before throwing: one create, one destroy.
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_EQ(bridge.creates.load(), 1);
    EXPECT_EQ(bridge.destroys.load(), 1);
    EXPECT_TRUE(creationLockIsFree());
}

// One construction holds the creation lock inside the bridge; a second one,
// cancelled while it waits for the lock, gives up as soon as it gets the
// lock, without reading the model.
TEST_F(NeuralSuppressorTest, ConstructionsAreSerialisedAndAWaiterCancelledMeanwhileGivesUp)
{
    // holding tells the test that the first construction is inside the bridge, and release lets it
    // go on. A promise can be set only once, so a second create would throw here as well as spoil
    // the count below.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    bridge.setScript({.duringCreate = [&] {
        holding.set_value();
        released.wait();
    }});

    std::shared_ptr<NeuralSuppressor> first;
    std::thread holder([&] { first = build(modelPath, 1); });
    // Without this wait the second construction could win the lock and the roles would swap.
    holding.get_future().wait();

    // The waiter gets a harness and a thread of its own, because blocking on the lock blocks the
    // thread that runs it, and the test thread must stay free to cancel.
    Harness waiterHarness;
    std::atomic<bool> started{false};
    auto waiter = platform::spawn(waiterHarness.background(), waiterHarness.scheduler(),
        [&]() -> Task<std::shared_ptr<NeuralSuppressor>> {
            const CurrentTask self = co_await platform::thisTask();
            // Set just before the constructor is called, so the loop below ends when the waiter is
            // at or near the lock.
            started = true;
            co_return std::make_shared<NeuralSuppressor>(modelPath, 1, self);
        });
    std::thread waiterThread([&] { waiterHarness.runUntilIdle(); });
    while (!started)
        std::this_thread::yield();
    // Give the waiter time to block on the lock (the outcome is the same if
    // it has not got there yet).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Cancel first, release second. The other way round the waiter could take the lock and reach
    // the bridge before it was cancelled.
    waiter.cancel();
    release.set_value();
    holder.join();
    waiterThread.join();

    EXPECT_THROW(waiter.get(), CancellationError);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bridge.creates.load(), 1) << "the cancelled construction never reached the bridge";
    first.reset();
}

TEST_F(NeuralSuppressorTest, LoadBuildsOnTheBackgroundExecutorAndReturnsToTheCaller)
{
    Harness h;
    bool builtInBackground = false;
    // Records the executor at the moment of the create call, the one point where the test can see
    // where the constructor runs.
    bridge.setScript({.duringCreate = [&] { builtInBackground = h.background().isCurrent() && !h.main().isCurrent(); }});
    bool resumedOnMain = false;
    auto task = platform::spawn(h.main(), h.scheduler(), [&]() -> Task<std::shared_ptr<NeuralSuppressor>> {
        // Awaited from the main executor: the construction moves to the background one, and the
        // coroutine must continue on main afterwards.
        auto suppressor = co_await NeuralSuppressor::load(modelPath, 1, h.background());
        resumedOnMain = h.main().isCurrent();
        co_return suppressor;
    });
    h.runUntilIdle();
    EXPECT_TRUE(builtInBackground);
    EXPECT_TRUE(resumedOnMain);
    EXPECT_NE(task.get(), nullptr);

    // Stays false if load does not throw at all, so the last check covers both a missing error and
    // one delivered on the wrong executor.
    bool failedOnMain = false;
    auto failing = platform::spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        try {
            co_await NeuralSuppressor::load((dir / "absent.hcx").string(), 1, h.background());
        } catch (const NoiseSuppressorError&) {
            failedOnMain = h.main().isCurrent();
        }
    });
    h.runUntilIdle();
    EXPECT_TRUE(failing.done());
    EXPECT_TRUE(failedOnMain) << "the error reaches the caller on its own executor";
}

} // namespace
} // namespace hushcaster
