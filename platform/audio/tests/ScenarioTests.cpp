/*
 * Builds worlds of audio devices and client processes from JSON text and checks what comes out,
 * through Core Audio property reads and through recorded samples. A test usually calls
 * buildScenario, makes the world current with ScopedCurrentAudioWorld, advances time, then reads a
 * sink or a saved WAV file. The worlds are stepped, so tests can state exact frame counts, most of
 * them worked out from cycles of 512 frames at 48 kHz. Sinks are looked up by "pid N", the process
 * that records into them. The last test covers refusals: each bad description must fail with a
 * message that names the field at fault.
 */
#include "UnitTestSupport.h"

#include "platform/audio/Scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Gives each test a folder of its own holding speech.wav, and the same samples in memory to
// compare recordings against. The JSON names WAV files relative to this folder, which is passed to
// buildScenario as the base directory.
class ScenarioTest : public ::testing::Test {
protected:
    ScenarioTest()
    {
        fs::create_directories(dir);
        speech.sampleRate = 48000;
        speech.channels = 1;
        // Half a second at 48 kHz. As 37 shares no factor with 1000, the values step through 1000
        // different levels from -0.5 to 0.499 before repeating (-0.5, -0.463, -0.426 and so on),
        // so a recording that is a few frames early or late does not match.
        for (int i = 0; i < 24000; ++i)
            speech.samples.push_back(float((i * 37) % 1000) / 1000.0f - 0.5f);
        // Float32 stores the samples unrounded, which the exact comparison of the saved copy with
        // `speech` relies on.
        writeWav(dir / "speech.wav", speech, WavSampleFormat::Float32);
    }
    // Runs after each test, so the next one can use the same folder name again. A FIFO left behind
    // would make the next mkfifo of that name fail.
    ~ScenarioTest() override { fs::remove_all(dir); }

    // The process id keeps test programs that run at the same time out of each other's folder.
    fs::path dir = fs::path(::testing::TempDir()) / ("scenario-" + std::to_string(::getpid()));
    WavAudio speech;
};

TEST_F(ScenarioTest, BuildsDevicesDefaultsProcessesAndRecordings)
{
    // The order of the entries matters: the checks below index devices and processes by their
    // place in these lists. Process 503 gives no "recording" key and so records from the start,
    // while 504 says false and waits to be started by hand.
    const char* json = R"({
      "devices": [
        {"uid": "mic-1", "name": "Desk Mic", "input": [1], "transport": "usb", "source": {"wav": "speech.wav"}},
        {"uid": "out-1", "name": "Speakers", "output": [2], "bufferFrameSize": 256, "sink": {"memory": 2}},
        {"uid": "loop", "name": "Hushcaster", "input": [2], "output": [2], "loopback": true, "transport": "virtual", "hidden": false},
        {"uid": "agg", "name": "VPAUAggregateAudioDevice-1", "input": [1], "hidden": true, "ratePPM": -50}
      ],
      "defaults": {"input": "mic-1", "output": "out-1"},
      "processes": [
        {"pid": 501, "bundleID": "us.zoom.xos", "start": [1700000000, 5], "runningInput": true, "inputDevices": ["loop"]},
        {"pid": 502, "bundleID": null},
        {"pid": 503, "bundleID": "com.example.recorder", "records": "mic-1", "sink": {"wav": "mic-copy.wav", "seconds": 1}},
        {"pid": 504, "bundleID": "com.example.call", "records": "loop", "sink": {"memory": 1}, "recording": false}
      ]
    })";
    auto scenario = buildScenario(json, dir, AudioWorldMode::Stepped);
    AudioWorld& world = *scenario->world;
    // Declared after `scenario`, so it is destroyed first and the world outlives its time as the
    // current one.
    ScopedCurrentAudioWorld current(world);

    const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).ids;
    // A fatal check, because the lines below index up to devices[3].
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(readString(devices[2], kAudioObjectPropertyName).text, "Hushcaster");
    EXPECT_EQ(readU32(devices[2], kAudioDevicePropertyTransportType).value, kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(readU32(devices[3], kAudioDevicePropertyIsHidden).value, 1u);
    EXPECT_EQ(readU32(devices[1], kAudioDevicePropertyBufferFrameSize).value, 256u);
    EXPECT_EQ(world.defaultInputDevice(), devices[0]);
    EXPECT_EQ(world.defaultOutputDevice(), devices[1]);

    const auto processes = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList).ids;
    ASSERT_EQ(processes.size(), 4u);
    EXPECT_EQ(readString(processes[0], kAudioProcessPropertyBundleID).text, "us.zoom.xos");
    // The UID "loop" in the JSON has to come back as the object ID of the third device.
    EXPECT_THAT(readIDs(processes[0], kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids, ElementsAre(devices[2]));
    // A null bundleID reads as no string at all, which differs from an empty one.
    EXPECT_FALSE(readString(processes[1], kAudioProcessPropertyBundleID).text);
    // Processes 503 and 504 differ here by the "recording": false of the latter; the device a
    // process records does not by itself make it run input.
    EXPECT_EQ(readU32(processes[2], kAudioProcessPropertyIsRunningInput).value, 1u);
    EXPECT_EQ(readU32(processes[3], kAudioProcessPropertyIsRunningInput).value, 0u);
    EXPECT_EQ(world.lookupProcessStart(501).pidInfo->microseconds, 5);

    // What an application plays into the loop-back device, a recording
    // client hears one buffer later.
    world.startRecordingClient(processes[3]);
    Playback playback;
    // 1024 stereo frames in which both channels of frame k hold k + 1, so a sample's value tells
    // which frame it came from. Whole numbers this small are exact in a float.
    for (int i = 0; i < 2048; ++i)
        playback.queued.push_back(float(i / 2 + 1));
    AudioUnit play = startPlayback(playback, devices[2], 48000, 2);
    world.advance(1s);
    // Writes mic-copy.wav, the file that is read back next; the memory sink of 504 is read
    // directly instead.
    scenario->saveRecordings();

    const WavAudio copy = readWav(dir / "mic-copy.wav");
    // 48000 / 512 is 93.75, and the part cycle at the end delivers nothing, so the copy has 47616
    // frames although its sink has room for a full second.
    ASSERT_EQ(copy.frames(), 93u * 512u); // 93 whole cycles in a second
    // speech.wav is 24000 frames long, so the comparison stops there, well inside the 47616
    // recorded.
    EXPECT_EQ(std::vector<float>(copy.samples.begin(), copy.samples.begin() + 24000), speech.samples);

    const WavAudio heard = scenario->sinks.at("pid 504")->recorded();
    // Three cycles are needed: one before any output arrives and two that carry the 1024 queued
    // frames.
    ASSERT_GE(heard.frames(), 1536u);
    EXPECT_EQ(heard.samples[0], 0.0f) << "the first buffer predates any output";
    // The recording is stereo and interleaved, so frame f starts at index 2 * f. Played frame 0
    // (value 1) is heard at frame 512, and played frame 1023 (value 1024) at frame 512 + 1023 =
    // 1535.
    EXPECT_EQ(heard.samples[2 * 512], 1.0f);
    EXPECT_EQ(heard.samples[2 * 512 + 1], 1.0f);
    EXPECT_EQ(heard.samples[2 * 1535], 1024.0f);
    // The unit holds the address of `playback` for its callback, so it is disposed of while that
    // object is still in scope.
    AudioComponentInstanceDispose(play);
}

// A microphone plays a voice with a noise mixed in at its gain; a timed
// recording starts and stops at its times and lies on the world's timeline,
// sample for sample beside a recording that ran from the start; one that
// records a device the file does not list finds it when it starts.
TEST_F(ScenarioTest, TimedRecordingsLieOnTheWorldsTimelineAndANoiseMixesIn)
{
    WavAudio hum = speech;
    // A constant noise makes the mix easy to predict: -6.0206 dB is a factor of 0.5, so the hum
    // adds 0.25 * 0.5 = 0.125 to each speech sample.
    std::fill(hum.samples.begin(), hum.samples.end(), 0.25f);
    writeWav(dir / "hum.wav", hum, WavSampleFormat::Float32);
    const char* json = R"({
      "devices": [
        {"uid": "mic-1", "name": "Desk Mic", "input": [1],
         "source": {"wav": "speech.wav", "noise": {"wav": "hum.wav", "gainDb": -6.0206}}}
      ],
      "processes": [
        {"pid": 503, "bundleID": "com.example.recorder", "records": "mic-1", "sink": {"memory": 2}},
        {"pid": 504, "bundleID": "com.example.call", "records": "mic-1", "sink": {"memory": 2},
         "recordsFrom": 0.1, "recordsUntil": 0.3},
        {"pid": 505, "bundleID": "com.example.late", "records": "later", "sink": {"memory": 2}, "recordsFrom": 0.2}
      ],
      "seconds": 0.5
    })";
    auto scenario = buildScenario(json, dir, AudioWorldMode::Stepped);
    AudioWorld& world = *scenario->world;
    ScopedCurrentAudioWorld current(world);
    ASSERT_EQ(scenario->seconds, 0.5);
    // An unknown UID is accepted here because process 505 has "recordsFrom"; without that key the
    // same mistake is refused, as the table in MistakesAreNamedWithTheirField shows.
    EXPECT_THAT(scenario->missingDevices(), ElementsAre("later"));
    DeviceConfig later;
    later.uid = "later";
    later.name = "Later";
    later.inputBuffers = {1};
    later.source = std::make_shared<ToneSource>(440, 48000, 0.5f);
    // Added at time 0, ahead of the 0.2 s at which process 505 starts and looks for it.
    world.addDevice(later);
    EXPECT_TRUE(scenario->missingDevices().empty());

    // A 10 ms step is 480 frames, shorter than a 512-frame cycle, so the steps and the cycles do
    // not line up and a step may end between two cycles.
    for (int i = 0; i < 50; ++i)
        scenario->advance(10ms);
    EXPECT_NEAR(scenario->nowSeconds(), 0.5, 1e-9);

    const std::vector<float> whole = scenario->sinks.at("pid 503")->recorded().samples;
    const std::vector<float> timed = scenario->sinks.at("pid 504")->recorded().samples;
    // 24000 / 512 gives 46 whole cycles, which is 23552 frames.
    ASSERT_EQ(whole.size(), 24000u / 512 * 512); // a cycle every 512 frames brings the 512 before it
    for (std::size_t i = 0; i < whole.size(); i += 997)
        EXPECT_NEAR(whole[i], speech.samples[i] + 0.125f, 1e-6f) << i;
    // From the first cycle after 0.1 s (the frames it brings) to the last
    // cycle before 0.3 s.
    const std::size_t first = 4800 / 512 * 512, last = 14400 / 512 * 512;
    ASSERT_EQ(timed.size(), last);
    // The time before the start is filled with silence. That is what lets timed[i] and whole[i]
    // stand for the same moment below.
    for (std::size_t i = 0; i < first; ++i)
        ASSERT_EQ(timed[i], 0.0f) << i;
    for (std::size_t i = first; i < last; ++i)
        ASSERT_EQ(timed[i], whole[i]) << i;
    const std::vector<float> late = scenario->sinks.at("pid 505")->recorded().samples;
    // Keeps the range given to max_element from being empty, as its result is dereferenced.
    ASSERT_GT(late.size(), 9728u);
    // 0.2 s is frame 9600. The next cycle runs at 9728 and brings the frames from 9216 on, so 9215
    // is the last frame of the silence in front. The tone, of amplitude 0.5, is looked for one
    // cycle later, from 9728.
    EXPECT_EQ(late[9215], 0.0f);
    EXPECT_GT(*std::max_element(late.begin() + 9728, late.end()), 0.4f);
}

// A WAV source plays at its own speed whatever the device's rate: half a
// second of a 16 kHz file is half a second on a 48 kHz microphone.
TEST_F(ScenarioTest, AWavSourcePlaysAtItsOwnSpeedOnADeviceOfAnotherRate)
{
    WavAudio tone;
    tone.sampleRate = 16000;
    // 8000 samples at 16 kHz last half a second and hold 220 cycles of 440 Hz.
    for (int i = 0; i < 8000; ++i)
        tone.samples.push_back(0.5f * float(std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    writeWav(dir / "tone16k.wav", tone, WavSampleFormat::Int16);
    auto scenario = buildScenario(R"({
      "devices": [{"uid": "mic", "name": "Mic", "sampleRate": 48000, "input": [1], "source": {"wav": "tone16k.wav"}}],
      "processes": [{"pid": 7, "records": "mic", "sink": {"memory": 1}}]
    })", dir, AudioWorldMode::Stepped);
    ScopedCurrentAudioWorld current(*scenario->world);
    scenario->world->advance(1s);
    const WavAudio heard = scenario->sinks.at("pid 7")->recorded();
    // More than the 24000 frames the tone should last, so the recording shows where it ends and
    // does not merely stop with it.
    ASSERT_GT(heard.frames(), 30000u);
    std::size_t last = 0; // the last sounding frame
    int crossings = 0;
    for (std::size_t n = 1; n < heard.frames(); ++n) {
        // The threshold passes over the near-zero samples around each crossing; `last` still ends
        // up close to the end of the tone.
        if (std::fabs(heard.samples[n]) > 0.01f)
            last = n;
        if ((heard.samples[n - 1] < 0) != (heard.samples[n] < 0) && n < 24000)
            ++crossings;
    }
    // This is the check that catches a wrong speed. Played one file sample per device frame, the
    // tone would end near frame 8000, yet its 220 cycles would still give about 440 crossings. The
    // margin of 48 frames is 1 ms.
    EXPECT_NEAR(double(last), 24000.0, 48.0) << "half a second at 48 kHz";
    EXPECT_NEAR(crossings, 440, 2) << "440 Hz: two zero crossings per cycle over half a second";
}

// A recording whose file cannot be written is named, and the others are
// written all the same; a FIFO nobody reads is refused, not waited on.
TEST_F(ScenarioTest, ARecordingThatCannotBeWrittenCostsNoOther)
{
    // Both names exist but cannot take a recording: one is a folder, the other a FIFO without a
    // reader, which a plain blocking open for writing would wait on.
    fs::create_directories(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    for (const char* bad : {"folder.wav", "pipe.wav"}) {
        SCOPED_TRACE(bad);
        // The file name is spliced between two raw strings. The bad sink belongs to the first
        // process and the good one to the second.
        const std::string json = R"({"devices": [{"uid": "mic", "name": "Mic", "input": [1], "source": {"wav": "speech.wav"}}],
            "processes": [{"pid": 7, "records": "mic", "sink": {"wav": ")" + std::string(bad) + R"(", "seconds": 1}},
                          {"pid": 8, "records": "mic", "sink": {"wav": "kept.wav", "seconds": 1}}]})";
        auto scenario = buildScenario(json, dir, AudioWorldMode::Stepped);
        scenario->advance(100ms);
        // Without this, the second round could pass on the kept.wav that the first round wrote. In
        // the first round there is no such file, and fs::remove then just returns false.
        fs::remove(dir / "kept.wav");
        try {
            scenario->saveRecordings();
            ADD_FAILURE() << "saved";
        } catch (const WavError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot write " + (dir / bad).string()));
        }
        // Read after the exception was caught: saveRecordings reports the failure but must still
        // have written the other file.
        EXPECT_GT(readWav(dir / "kept.wav").frames(), 0u);
    }
}

// Needs no temporary folder, hence no fixture. The counts, the device name and pid 4101 mirror the
// demo scenario file and have to change along with it.
TEST(ScenarioFile, TheDemoWorldLoadsAndRuns)
{
    auto scenario = loadScenario(HUSHCASTER_DEMO_SCENARIO, AudioWorldMode::Stepped);
    AudioWorld& world = *scenario->world;
    ScopedCurrentAudioWorld current(world);
    EXPECT_EQ(world.deviceIDs().size(), 5u);
    EXPECT_EQ(readString(world.defaultInputDevice(), kAudioObjectPropertyName).text, "MacBook Pro Microphone");
    const auto processes = world.processObjectIDs();
    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(readU32(processes[0], kAudioProcessPropertyIsRunningInput).value, 1u);
    world.advance(1s);
    EXPECT_GT(scenario->sinks.at("pid 4101")->recordedFrames(), 0u);
}

TEST_F(ScenarioTest, MistakesAreNamedWithTheirField)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // case reads it.
    std::ofstream(dir / "notes.txt") << "not audio";
    // A microphone never gives NaN or infinity.
    writeWav(dir / "nan.wav", {48000, 2, {0, 0, 0, 0, 0, 0, 0.5f, std::nanf("")}}, WavSampleFormat::Float32);
    // The error messages give the place of the first bad sample. In nan.wav the NaN is the eighth
    // value of a stereo file, so frame 3, channel 1; here the infinity is the very first value, so
    // frame 0, channel 0.
    writeWav(dir / "infinite.wav", {48000, 1, {-HUGE_VALF, 0}}, WavSampleFormat::Float32);
    // Names that are no file: read, a FIFO would wait for a writer for good
    // and /dev/zero would never end.
    fs::create_directories(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // `message` is a std::string because some messages contain the path of the temporary folder.
    // It need only be a part of the error text, so a few cases stop before the end of the
    // sentence.
    struct Case {
        const char* json;
        std::string message;
    };
    // Each description is meant to hold a single mistake, so the expected message does not depend
    // on which check runs first. Zero is outside the range for "recordsFrom" and "seconds"
    // although their messages say "between 0 and 3600". The tone of 30000 Hz fails because half of
    // 48 kHz is 24000.
    const Case cases[] = {
        {"[", "scenario: file: not valid JSON"},
        {R"({"seconds": 1e400})", "scenario: file: not valid JSON"},
        {"[]", "scenario: file: must hold a JSON object"},
        {R"({"devices": [{"name": "x"}]})", "scenario: devices[0]: missing \"uid\""},
        {R"({"devices": [{"uid": "a", "name": "A"}, {"uid": "a", "name": "B"}]})", "scenario: devices[1].uid: \"a\" is used twice"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"tone": 30000}}]})", "scenario: devices[0].source.tone: frequency must lie between 0 and half the sample rate"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "sink": {"memory": 1}}]})", "scenario: devices[0].sink: the device has no output channels"},
        {R"({"devices": [{"uid": "a", "name": "A", "output": [2], "sink": {"memory": 99999}}]})", "scenario: devices[0].sink: recording length must lie between 0 and 3600 seconds"},
        {R"({"devices": [{"uid": "a", "name": "A", "transport": "carrier pigeon"}]})", "scenario: devices[0].transport: unknown transport \"carrier pigeon\""},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [-1]}]})", "scenario: devices[0].input: channel counts are whole numbers from 0 to 64"},
        {R"({"devices": [{"uid": "a", "name": "A", "output": [2]}], "defaults": {"input": "a"}})", "scenario: defaults.input: the device has no input channels"},
        {R"({"defaults": {"output": "nowhere"}})", "scenario: defaults.output: no device with UID \"nowhere\""},
        {R"({"processes": [{"pid": 0}]})", "scenario: processes[0].pid: must be a positive process id"},
        {R"({"processes": [{"pid": 5, "records": "nowhere"}]})", "scenario: processes[0].records: no device with UID \"nowhere\""},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "missing.wav"}}]})", "scenario: devices[0].source.wav: cannot open"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "notes.txt"}}]})", "scenario: devices[0].source.wav: " + (dir / "notes.txt").string() + ": not a RIFF/WAVE file"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "folder.wav"}}]})", "scenario: devices[0].source.wav: " + (dir / "folder.wav").string() + ": a folder, not a file"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "pipe.wav"}}]})", "scenario: devices[0].source.wav: " + (dir / "pipe.wav").string() + ": not a regular file"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "speech.wav", "noise": {"wav": "/dev/zero"}}}]})", "scenario: devices[0].source.noise.wav: /dev/zero: not a regular file"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "speech.wav", "noise": {"wav": "nan.wav"}}}]})",
            "scenario: devices[0].source.noise.wav: " + (dir / "nan.wav").string() + ": frame 3 (0.000 s), channel 1 is NaN"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "infinite.wav"}}]})",
            "scenario: devices[0].source.wav: " + (dir / "infinite.wav").string() + ": frame 0 (0.000 s), channel 0 is -infinity"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "speech.wav", "noise": "loud"}}]})", "scenario: devices[0].source.noise: must be {\"wav\""},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "speech.wav", "noise": {"wav": "speech.wav", "gainDb": "x"}}}]})", "scenario: devices[0].source.noise.gainDb: must be a number, not a string"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1], "source": {"wav": "speech.wav", "noise": {"wav": "speech.wav", "gainDb": 99}}}]})", "scenario: devices[0].source.noise.gainDb: must lie between -120 and 40"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1]}], "processes": [{"pid": 5, "records": "a", "recordsUntil": 2}]})", "scenario: processes[0].recordsUntil: needs \"recordsFrom\""},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1]}], "processes": [{"pid": 5, "records": "a", "recordsFrom": 0}]})", "scenario: processes[0].recordsFrom: must lie between 0 and 3600 seconds"},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1]}], "processes": [{"pid": 5, "records": "a", "recordsFrom": 2, "recordsUntil": 1}]})", "scenario: processes[0].recordsUntil: must lie after \"recordsFrom\""},
        {R"({"devices": [{"uid": "a", "name": "A", "input": [1]}], "processes": [{"pid": 5, "records": "a", "recordsFrom": 1, "recording": true}]})", "scenario: processes[0].recording: a process with \"recordsFrom\" starts recording then"},
        {R"({"seconds": "ten"})", "scenario: seconds: must be a number, not a string"},
        {R"({"seconds": [36]})", "scenario: seconds: must be a number, not a list"},
        {R"({"devices": [{"uid": "a", "name": "A", "hidden": 1}]})", "scenario: devices[0].hidden: must be true or false, not a number"},
        {R"({"devices": [{"uid": 7, "name": "A"}]})", "scenario: devices[0].uid: must be a string, not a number"},
        {R"({"seconds": 0})", "scenario: seconds: must lie between 0 and 3600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            buildScenario(c.json, dir, AudioWorldMode::Stepped);
            // Reached when nothing was thrown. ADD_FAILURE is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
    // The scenario file itself: what is missing or no file is refused saying so.
    const std::pair<fs::path, std::string> files[] = {
        {dir / "no-such-file.json", "scenario: cannot open " + (dir / "no-such-file.json").string()},
        {dir / "folder.wav", "scenario: " + (dir / "folder.wav").string() + ": a folder, not a file"},
        {dir / "pipe.wav", "scenario: " + (dir / "pipe.wav").string() + ": not a regular file"},
    };
    // Unlike the loop above, this one catches ScenarioError alone; an exception of an unrelated
    // type would leave the test body and fail it.
    for (const auto& [file, message] : files) {
        SCOPED_TRACE(file);
        try {
            loadScenario(file, AudioWorldMode::Stepped);
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(message));
        }
    }
}

} // namespace
} // namespace platform
