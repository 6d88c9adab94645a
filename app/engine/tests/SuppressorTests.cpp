/*
 * Checks three small pieces the engine builds on: the passthrough suppressor, the texts of the
 * suppressor and engine errors, and the memory ordering of the atomic word. The tests are
 * independent of each other and share no state.
 */
#include "hushcaster/engine/AudioEngineError.h"
#include "hushcaster/engine/NoiseSuppressor.h"
#include "hushcaster/engine/RTAtomicWord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace hushcaster {
namespace {

TEST(PassthroughSuppressor, ReportsFixedValuesAndNeverTouchesSamples)
{
    for (int channels : {1, 2, 5}) {
        PassthroughSuppressor s(channels);
        EXPECT_EQ(s.sampleRate(), 48000);
        EXPECT_EQ(s.optimalFrameCount(), 480);
        EXPECT_EQ(s.outputDelaySamples(), 0);
        EXPECT_EQ(s.frameMode(), NoiseSuppressorFrameMode::variable);
        EXPECT_EQ(s.channelCount(), channels);
    }
    PassthroughSuppressor mono(1);
    std::vector<float> a{0.1f, -0.7f, 3.0f}, b{1, 2, 3};
    const std::vector<float> a0 = a, b0 = b;
    float* two[] = {a.data(), b.data()};
    // Two planes offered to a mono suppressor are refused with the channel mismatch code, before
    // the frame count matters.
    EXPECT_EQ(mono.process(two, 2, 3), -1002);
    // 100000 frames is far more than the three samples behind the pointer. The call is valid only
    // because the passthrough does not touch the samples.
    for (int frames : {0, 3, 100000})
        EXPECT_EQ(mono.process(two, 1, frames), 0);
    // Compares the bytes, four per float, so even a change that compares equal as a number, such
    // as the sign of a zero, would show.
    EXPECT_EQ(std::memcmp(a.data(), a0.data(), a.size() * 4), 0);
    EXPECT_EQ(b, b0);
}

TEST(ErrorTexts, SuppressorAndEngineDescriptions)
{
    using E = NoiseSuppressorError;
    using A = AudioEngineError;
    // Pairs of actual and expected text, compared in full, so a change of wording, punctuation or
    // number format fails here.
    const std::pair<std::string, std::string> cases[] = {
        {E(E::modelLoadFailed{"/x/core.hcx", -2}).what(), "Failed to load model at /x/core.hcx (code -2)"},
        {E(E::processorCreateFailed{7}).what(), "Processor creation failed (code 7)"},
        {E(E::initFailed{3}).what(), "Processor initialization failed (code 3)"},
        {E(E::contextCreateFailed{5}).what(), "Processor context creation failed (code 5)"},
        {E(E::processFailed{-9}).what(), "Audio processing failed (code -9)"},
        {E(E::channelMismatch{1, 2}).what(), "Channel count mismatch: expected 1, got 2"},
        {A(A::invalidInputFormat{"Input has 4 ch, suppressor expects 1"}).what(), "Input has 4 ch, suppressor expects 1"},
        {A(A::audioUnitUnavailable{"start input"}).what(), "Audio unit is unavailable while trying to start input"},
        {A(A::deviceAssignmentFailed{-10851, "set output CurrentDevice"}).what(),
            "Could not set output CurrentDevice (OSStatus -10851)"},
        {A(A::outputDeviceNotFound{"Hushcaster_UID"}).what(), "Output device \u2018Hushcaster_UID\u2019 was not found."},
        {A(A::outputAudioUnitUnavailable{}).what(), "Output audio unit not available"},
        {A(A::microphonePermissionDenied{}).what(), "Microphone permission was denied"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

// A store of the word publishes the plain writes made before it.
TEST(RTAtomicWord, StoreReleasesEarlierWritesToAnAcquiringLoad)
{
    // Repeated with a new word, payload and thread each time, because an ordering mistake shows
    // only under some timings.
    for (int round = 0; round < 50; ++round) {
        RTAtomicWord word(1);
        ASSERT_EQ(word.load(), 1);
        std::vector<int> payload(64, 0);
        // The payload is made of plain ints. Reading them after the loop is free of a data race
        // only if the store releases and the load acquires. Writing round + 1 keeps the new value
        // different from the initial 0.
        std::thread writer([&] {
            for (int& v : payload)
                v = round + 1;
            word.store(0);
        });
        while (word.load() != 0) { }
        for (int v : payload)
            ASSERT_EQ(v, round + 1);
        writer.join();
    }
}

} // namespace
} // namespace hushcaster
