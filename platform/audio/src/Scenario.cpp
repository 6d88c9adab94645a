/*
 * Turns a JSON description of devices, defaults and processes into an AudioWorld, runs its timed
 * recordings and saves what its sinks captured. loadScenario passes a file's text and folder to
 * buildScenario, which reports a refused field as a ScenarioError naming its place. Devices are
 * added first, since defaults and processes refer to them by UID. ScenarioWorld::advance starts
 * and stops recordings as they fall due, and ScenarioPacer calls it from its own thread at the
 * pace of the real clock. Writing the WAV files is a separate step, saveRecordings.
 */
#include "platform/audio/Scenario.h"

#include "platform/audio/InputFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <sstream>

namespace platform {

namespace {

using nlohmann::json;

// The largest IO cycle and stream a scenario device can have.
constexpr UInt32 kLargestCycle = 8192;
constexpr UInt32 kMostChannels = 64 * 8;

// Places a recording that starts late on the world's timeline: before its
// first frame it writes the silence since the world's start. Real-time safe.
class TimelineSink final : public SampleSink {
public:
    TimelineSink(std::shared_ptr<MemorySink> sink, const AudioWorld& world, double rate)
        : sink_(std::move(sink))
        , world_(world)
        , rate_(rate)
    {
    }
    void write(const float* interleaved, UInt32 frames, UInt32 channels) override
    {
        // Only the first cycle works out the lead, from the world's clock at that moment; later
        // cycles are passed straight on.
        if (!placed_) {
            placed_ = true;
            static constexpr float zeros[1024] = {};
            // A cycle at time t brings the frames captured up to t.
            const auto end = std::llround(double(world_.nowNanos()) * rate_ * 1e-9);
            // For a first cycle of 512 frames at 2 s and 48000 Hz, end is 96000 and the lead
            // 95488, written as 93 blocks of 1024 and one of 256. A cycle longer than the time
            // elapsed would give a negative lead, hence the clamp to zero.
            auto lead = std::size_t(std::max<long long>(end - frames, 0));
            // Written as mono frames: the sink fills its other channels with zeros.
            while (lead > 0) {
                const auto n = UInt32(std::min<std::size_t>(lead, std::size(zeros)));
                sink_->write(zeros, n, 1);
                lead -= n;
            }
        }
        sink_->write(interleaved, frames, channels);
    }

private:
    std::shared_ptr<MemorySink> sink_;
    // A reference, not an owner: the world must outlive this sink.
    const AudioWorld& world_;
    double rate_;
    bool placed_ = false;
};

// Being noreturn, it can end functions such as transportAt and sourceAt that have no value to
// give, and the code after a check can rely on the value having passed.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError("scenario: " + where + ": " + what);
}

// ", not a string": what a value of the wrong kind is.
std::string notA(const json& value)
{
    // The JSON library calls a list "array"; the messages here say "list". Of the names that
    // parsed values can have, "object" alone then needs "an".
    const std::string type = value.is_array() ? "list" : value.type_name();
    return std::string(", not ") + (type == "object" ? "an " : "a ") + type;
}

// The pointer leads into the JSON tree and is good as long as that tree stands unchanged. A key
// that holds null is found, not absent, so the typed readers below refuse it instead of taking
// their fallback.
const json* member(const json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// With required false, a missing key and an empty string give the same empty result; transportAt
// and sinkAt treat both as "use the default".
std::string stringAt(const json& object, const char* key, const std::string& where, bool required = true)
{
    const json* v = member(object, key);
    if (!v) {
        if (required)
            fail(where, std::string("missing \"") + key + "\"");
        return {};
    }
    if (!v->is_string())
        fail(where + "." + key, "must be a string" + notA(*v));
    return v->get<std::string>();
}

double numberAt(const json& object, const char* key, double fallback, const std::string& where)
{
    const json* v = member(object, key);
    if (!v)
        return fallback;
    // Whole numbers pass too and are converted, so 48000 and 48000.0 read the same.
    if (!v->is_number())
        fail(where + "." + key, "must be a number" + notA(*v));
    return v->get<double>();
}

bool boolAt(const json& object, const char* key, bool fallback, const std::string& where)
{
    const json* v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        fail(where + "." + key, "must be true or false" + notA(*v));
    return v->get<bool>();
}

std::vector<UInt32> buffersAt(const json& object, const char* key, const std::string& where)
{
    std::vector<UInt32> channels;
    const json* v = member(object, key);
    if (!v)
        return channels;
    if (!v->is_array())
        fail(where + "." + key, "must be a list of channel counts");
    for (const auto& c : *v) {
        // The unsigned test refuses negatives and fractions, even 2.0. The limit is checked at 64
        // bits, before narrowing: 4294967297 would otherwise arrive as 1.
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 64)
            fail(where + "." + key, "channel counts are whole numbers from 0 to 64");
        channels.push_back(c.get<UInt32>());
    }
    return channels;
}

UInt32 transportAt(const json& object, const std::string& where)
{
    const std::string name = stringAt(object, "transport", where, false);
    if (name.empty() || name == "builtin")
        return kAudioDeviceTransportTypeBuiltIn;
    if (name == "usb")
        return kAudioDeviceTransportTypeUSB;
    if (name == "virtual")
        return kAudioDeviceTransportTypeVirtual;
    if (name == "bluetooth")
        return kAudioDeviceTransportTypeBluetooth;
    if (name == "bluetoothle")
        return kAudioDeviceTransportTypeBluetoothLE;
    if (name == "aggregate")
        return kAudioDeviceTransportTypeAggregate;
    // A name of exactly four bytes that matched no word above is taken as the code itself; the
    // fifth element ends the string for fourcc.
    if (name.size() == 4) {
        const char code[5] = {name[0], name[1], name[2], name[3], 0};
        return fourcc(code);
    }
    fail(where + ".transport", "unknown transport \"" + name + "\"");
}

std::filesystem::path pathAt(const json& object, const char* key, const std::filesystem::path& base, const std::string& where)
{
    // A missing key has already failed inside stringAt, so an empty path here means that the field
    // holds an empty string.
    const std::filesystem::path p = stringAt(object, key, where);
    if (p.empty())
        fail(where + "." + key, "must not be empty");
    // Relative paths count from base, which loadScenario sets to the scenario's own folder, so a
    // scenario and its recordings can be moved together.
    return p.is_absolute() ? p : base / p;
}

// A source's WAV file; what is wrong with it is refused with the field
// that names it. A microphone gives finite samples: a NaN or an infinity
// would run through the whole path, so the file is refused for it too.
WavAudio sourceWav(const json& v, const std::filesystem::path& base, const std::string& where)
{
    const std::filesystem::path path = pathAt(v, "wav", base, where);
    WavAudio audio;
    try {
        audio = readWav(path);
    } catch (const WavError& e) {
        fail(where + ".wav", e.what());
    }
    // Only the first bad sample is reported. Its time is the frame over the file's own rate,
    // before any resampling: frame 24000 at 48000 Hz reads as 0.500 s.
    if (const auto bad = firstNonFinite(audio)) {
        char at[160];
        std::snprintf(at, sizeof at, "frame %zu (%.3f s), channel %u is %s", bad->frame,
            double(bad->frame) / audio.sampleRate, unsigned(bad->channel),
            std::isnan(bad->value) ? "NaN" : bad->value > 0 ? "+infinity" : "-infinity");
        fail(where + ".wav", path.string() + ": " + at + ": a microphone's samples are finite numbers");
    }
    return audio;
}

std::shared_ptr<SampleSource> sourceAt(const json& v, double rate, const std::filesystem::path& base, const std::string& where)
{
    // A string other than "silence" falls through to the object check below and is refused there.
    if (v.is_string() && v.get<std::string>() == "silence")
        return std::make_shared<SilenceSource>();
    if (!v.is_object())
        fail(where, "must be \"silence\", {\"wav\": …} or {\"tone\": …}");
    // "wav" is looked for before "tone", so a source that holds both plays the file. The rate
    // passed on is the device's; WavSource converts from the file's rate where they differ.
    if (member(v, "wav")) {
        auto source = std::make_shared<WavSource>(sourceWav(v, base, where), rate, boolAt(v, "loop", false, where));
        const json* noise = member(v, "noise");
        if (!noise)
            return source;
        if (!noise->is_object() || !member(*noise, "wav"))
            fail(where + ".noise", "must be {\"wav\": …, \"gainDb\": …, \"loop\": …}");
        const double gainDb = numberAt(*noise, "gainDb", 0, where + ".noise");
        // The range is written as a negation so that a NaN, which fails both comparisons, would be
        // refused too; the other range checks have the same form.
        if (!(gainDb >= -120 && gainDb <= 40))
            fail(where + ".noise.gainDb", "must lie between -120 and 40");
        auto noiseSource = std::make_shared<WavSource>(sourceWav(*noise, base, where + ".noise"), rate,
            boolAt(*noise, "loop", false, where + ".noise"));
        // Decibels become a linear factor: 0 dB gives 1, -20 dB gives 0.1. The scratch buffer is
        // allocated here for the largest cycle and channel count, 8192 × 512 samples or 16 MiB for
        // each mix, so that rendering does not have to allocate.
        return std::make_shared<MixSource>(std::move(source), std::move(noiseSource),
            float(std::pow(10.0, gainDb / 20.0)), kLargestCycle, kMostChannels);
    }
    if (member(v, "tone")) {
        const double frequency = numberAt(v, "tone", 0, where);
        const double amplitude = numberAt(v, "amplitude", 0.1, where);
        // Both ends are excluded: at 48000 Hz a tone of 23999 Hz passes and one of 24000 Hz is
        // refused.
        if (!(frequency > 0 && frequency < rate / 2))
            fail(where + ".tone", "frequency must lie between 0 and half the sample rate");
        if (!(amplitude >= 0 && amplitude <= 1))
            fail(where + ".amplitude", "must lie between 0 and 1");
        return std::make_shared<ToneSource>(frequency, rate, float(amplitude));
    }
    fail(where, "must be \"silence\", {\"wav\": …} or {\"tone\": …}");
}

// What sinkAt read: the file stays empty for a "memory" sink, and the callers then leave it out of
// files_, so saveRecordings writes nothing for it.
struct SinkSpec {
    std::shared_ptr<MemorySink> sink;
    std::optional<std::filesystem::path> file;
    WavSampleFormat format = WavSampleFormat::Float32;
};

SinkSpec sinkAt(const json& v, UInt32 channels, double rate, const std::filesystem::path& base, const std::string& where)
{
    if (!v.is_object())
        fail(where, "must be {\"wav\": …} or {\"memory\": seconds}");
    SinkSpec sinkSpec;
    // The length for a "wav" sink without "seconds"; for a "memory" sink the field's own value is
    // the length.
    double seconds = 60;
    if (member(v, "wav")) {
        sinkSpec.file = pathAt(v, "wav", base, where);
        const std::string format = stringAt(v, "format", where, false);
        if (format == "int16")
            sinkSpec.format = WavSampleFormat::Int16;
        else if (!format.empty() && format != "float32")
            fail(where + ".format", "must be \"float32\" or \"int16\"");
        seconds = numberAt(v, "seconds", seconds, where);
    } else if (member(v, "memory")) {
        seconds = numberAt(v, "memory", seconds, where);
    } else {
        fail(where, "must be {\"wav\": …} or {\"memory\": seconds}");
    }
    // Recordings are planned up front (the IO path never allocates): bound them.
    if (!(seconds > 0 && seconds <= 3600))
        fail(where, "recording length must lie between 0 and 3600 seconds");
    // Turns the length into whole frames, dropping a fraction; the sink stops storing at this
    // count and counts what comes after as dropped.
    const auto frames = std::size_t(seconds * rate);
    try {
        sinkSpec.sink = std::make_shared<MemorySink>(frames, channels, rate);
    } catch (const std::bad_alloc&) {
        // An hour at 48000 Hz on 2 channels is 172800000 frames of 8 bytes, 1.3824 GB, shown as
        // 1.4; from 10 GB up no decimal is shown.
        const double gigabytes = double(frames) * channels * sizeof(float) * 1e-9;
        char what[160];
        std::snprintf(what, sizeof what, "recordings of %g s at %g Hz on %u channels need %.*f GB: more than this machine can hold",
            seconds, rate, unsigned(channels), gigabytes < 10 ? 1 : 0, gigabytes);
        fail(where, what);
    }
    return sinkSpec;
}

} // namespace

void ScenarioWorld::saveRecordings() const
{
    // A recording that cannot be written does not cost the others theirs.
    std::string failures;
    for (const auto& f : files_) {
        std::error_code ignored; // a folder that cannot be made fails the write, which says so
        std::filesystem::create_directories(f.path.parent_path(), ignored);
        try {
            f.sink->saveWav(f.path, f.format);
        } catch (const WavError& e) {
            // Only WavError is gathered here; another kind of exception would leave the loop at
            // once, with the remaining files unwritten.
            failures += (failures.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    if (!failures.empty())
        throw WavError(failures);
}

// An entry offers one time at most: its start until it has started, then its end if it has one.
// The earliest is found by a scan, so the timeline needs no order. Recordings from 2 to 5 s and
// from 3 s on give 2, 3 and 5 s in turn, then no value.
std::optional<std::uint64_t> ScenarioWorld::nextEventNanos() const
{
    std::optional<std::uint64_t> next;
    for (const auto& t : timeline_) {
        std::optional<std::uint64_t> at;
        if (!t.started)
            at = t.fromNanos;
        else if (!t.stopped && t.untilNanos)
            at = t.untilNanos;
        if (at && (!next || *at < *next))
            next = at;
    }
    return next;
}

void ScenarioWorld::runDueEvents()
{
    const std::uint64_t now = world->nowNanos();
    for (auto& t : timeline_) {
        if (!t.started && t.fromNanos <= now) {
            // Set before the device is looked up, so a missing device is not tried again. Together
            // with stopped below, it takes the entry out of nextEventNanos(); otherwise the loop
            // in advance() would meet the same due event for ever.
            t.started = true;
            if (auto device = world->deviceID(t.deviceUID)) {
                // The client is created at the moment the recording starts, which is why the entry
                // keeps a UID and a config until then. The returned process is what the stop below
                // needs.
                t.process = world->addRecordingClient(t.config, *device, t.sink);
                world->startRecordingClient(t.process);
            } else {
                t.stopped = true; // missing(): the runner was told before
            }
        }
        // Not an else: when a call comes late, start and end can both be due, and the recording is
        // then started and stopped in the same pass. An entry without a device is already stopped
        // and does not get here with an unset process.
        if (t.started && !t.stopped && t.untilNanos && *t.untilNanos <= now) {
            t.stopped = true;
            world->stopRecordingClient(t.process);
        }
    }
}

void ScenarioWorld::advance(std::chrono::nanoseconds d)
{
    AudioWorld& w = *world;
    if (w.mode() == AudioWorldMode::Stepped) {
        // A negative duration counts as zero, since the conversion to unsigned would make it a
        // huge step forward.
        const std::uint64_t target = w.nowNanos() + std::uint64_t(std::max<std::int64_t>(d.count(), 0));
        // Each event at its own time: the cycles before it run without it.
        for (auto next = nextEventNanos(); next && *next <= target; next = nextEventNanos()) {
            // An event that is already due runs without moving the time. With the clock at 1 s, a
            // step of 3 s and a start at 2 s, the world goes 1 s, the recording starts, and the
            // call below covers the other 2 s.
            if (*next > w.nowNanos())
                w.advance(std::chrono::nanoseconds(*next - w.nowNanos()));
            runDueEvents();
        }
        if (target > w.nowNanos())
            w.advance(std::chrono::nanoseconds(target - w.nowNanos()));
    }
    // Outside Stepped mode the duration is not used: the time is not moved here, and this call
    // handles the events that the world's clock has passed.
    runDueEvents();
}

// Asks the world at the time of the call, so the answer can change as devices come and go. A UID
// that several recordings share is listed once. Call it before time is advanced to learn of
// recordings that would otherwise be skipped without an error.
std::vector<std::string> ScenarioWorld::missingDevices() const
{
    std::vector<std::string> missing;
    for (const auto& t : timeline_)
        if (!world->deviceID(t.deviceUID) && std::find(missing.begin(), missing.end(), t.deviceUID) == missing.end())
            missing.push_back(t.deviceUID);
    return missing;
}

double ScenarioWorld::nowSeconds() const
{
    return double(world->nowNanos()) * 1e-9;
}

// The thread holds a reference to the scenario and calls advance() on it, so the scenario must
// outlive the pacer.
ScenarioPacer::ScenarioPacer(ScenarioWorld& scenario, std::chrono::nanoseconds step)
    : thread_([&scenario, step](std::stop_token stop) {
        using clock = std::chrono::steady_clock;
        const clock::time_point start = clock::now();
        const std::uint64_t startNanos = scenario.world->nowNanos();
        auto next = start;
        while (!stop.stop_requested()) {
            // Wake times are counted from the start, not from the last wake, so sleeping a little
            // too long does not add up over many steps.
            next += step;
            std::this_thread::sleep_until(next);
            // All the real time that passed: a late wake catches up at once.
            const auto due = startNanos + std::uint64_t(std::chrono::nanoseconds(clock::now() - start).count());
            // advance() takes a duration, so the target is turned into a distance from the world's
            // clock. If the world is already there or beyond, the distance is 0; the unsigned
            // subtraction would wrap.
            const std::uint64_t now = scenario.world->nowNanos();
            scenario.advance(std::chrono::nanoseconds(due > now ? due - now : 0));
        }
    })
{
}

ScenarioPacer::~ScenarioPacer()
{
    // The stop request does not cut the sleep short: the thread sees it at the next loop test, so
    // the join can wait for about one step and the advance() after it.
    thread_.request_stop();
    thread_.join();
}

std::unique_ptr<ScenarioWorld> buildScenario(std::string_view text, const std::filesystem::path& base, AudioWorldMode mode)
{
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        // A syntax error, or a number too large for a double ("1e400").
        fail("file", std::string("not valid JSON (") + e.what() + ")");
    }
    if (!root.is_object())
        fail("file", "must hold a JSON object");

    // Owns the world from here on, so a fail() further down frees what has been built so far and
    // the caller gets no half-made scenario.
    auto result = std::make_unique<ScenarioWorld>();
    result->world = std::make_unique<AudioWorld>(mode);
    AudioWorld& world = *result->world;
    std::map<std::string, AudioObjectID> byUID;
    std::map<std::string, std::pair<UInt32, double>> inputLayout; // channels, rate
    // Knows the devices that the file lists, not others the world may hold. byUID is filled by the
    // loop below, so the lookup is of use only after it.
    auto deviceNamed = [&](const std::string& uid, const std::string& where) {
        auto it = byUID.find(uid);
        if (it == byUID.end())
            fail(where, "no device with UID \"" + uid + "\"");
        return it->second;
    };

    if (const json* devices = member(root, "devices")) {
        if (!devices->is_array())
            fail("devices", "must be a list");
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const json& d = (*devices)[i];
            const std::string where = "devices[" + std::to_string(i) + "]";
            if (!d.is_object())
                fail(where, "must be an object");
            DeviceConfig config;
            config.uid = stringAt(d, "uid", where);
            config.name = stringAt(d, "name", where);
            // Checked before the device is added: a second entry would replace the first in byUID,
            // in the layouts and among the sinks.
            if (byUID.count(config.uid))
                fail(where + ".uid", "\"" + config.uid + "\" is used twice");
            config.sampleRate = numberAt(d, "sampleRate", 48000, where);
            if (!(config.sampleRate >= 8000 && config.sampleRate <= 384000))
                fail(where + ".sampleRate", "must lie between 8000 and 384000");
            config.ratePPM = numberAt(d, "ratePPM", 0, where);
            if (!(std::abs(config.ratePPM) <= 10000))
                fail(where + ".ratePPM", "must lie within ±10000");
            const double frames = numberAt(d, "bufferFrameSize", 512, where);
            if (!(frames >= 1 && frames <= 8192))
                fail(where + ".bufferFrameSize", "must lie between 1 and 8192");
            // A fraction is dropped: 512.5 becomes 512. The lower limit of 1 keeps the result from
            // becoming 0.
            config.bufferFrameSize = UInt32(frames);
            if (const json* range = member(d, "bufferFrameSizeRange")) {
                if (!range->is_array() || range->size() != 2 || !(*range)[0].is_number() || !(*range)[1].is_number())
                    fail(where + ".bufferFrameSizeRange", "must be [minimum, maximum]");
                config.bufferFrameSizeRange = {(*range)[0].get<double>(), (*range)[1].get<double>()};
                if (!(config.bufferFrameSizeRange.mMinimum >= 1
                        && config.bufferFrameSizeRange.mMinimum <= config.bufferFrameSizeRange.mMaximum))
                    fail(where + ".bufferFrameSizeRange", "must be [minimum, maximum] with 1 ≤ minimum ≤ maximum");
            }
            config.inputBuffers = buffersAt(d, "input", where);
            config.outputBuffers = buffersAt(d, "output", where);
            config.hidden = boolAt(d, "hidden", false, where);
            config.transportType = transportAt(d, where);
            config.loopback = boolAt(d, "loopback", false, where);
            // Read after the sample rate, because the source is built for that rate and a tone's
            // highest frequency depends on it.
            if (const json* source = member(d, "source"))
                config.source = sourceAt(*source, config.sampleRate, base, where + ".source");
            if (const json* sink = member(d, "sink")) {
                UInt32 channels = 0;
                // The sink records the device's buffers as one interleaved stream, so their
                // channels are added up: [2, 2] makes 4.
                for (UInt32 c : config.outputBuffers)
                    channels += c;
                if (channels == 0)
                    fail(where + ".sink", "the device has no output channels");
                SinkSpec sinkSpec = sinkAt(*sink, channels, config.sampleRate, base, where + ".sink");
                config.sink = sinkSpec.sink;
                // The same sink is shared by the device, this lookup by UID and, if it has a file,
                // the list that saveRecordings() goes through.
                result->sinks[config.uid] = sinkSpec.sink;
                if (sinkSpec.file)
                    result->files_.push_back({sinkSpec.sink, *sinkSpec.file, sinkSpec.format});
            }
            UInt32 inputChannels = 0;
            for (UInt32 c : config.inputBuffers)
                inputChannels += c;
            // Copied because config is moved into addDevice() below and its uid can no longer be
            // relied on after that.
            const std::string uid = config.uid;
            inputLayout[uid] = {inputChannels, config.sampleRate};
            byUID[uid] = world.addDevice(std::move(config));
        }
    }

    if (const json* defaults = member(root, "defaults")) {
        if (!defaults->is_object())
            fail("defaults", "must be an object");
        if (const json* input = member(*defaults, "input")) {
            if (!input->is_string())
                fail("defaults.input", "must be a device UID");
            const AudioObjectID id = deviceNamed(input->get<std::string>(), "defaults.input");
            world.setDefaultInputDevice(id);
            // The default is read back to learn whether the world took the device; if it is
            // another one, the device is refused as having no input channels.
            if (world.defaultInputDevice() != id)
                fail("defaults.input", "the device has no input channels");
        }
        if (const json* output = member(*defaults, "output")) {
            if (!output->is_string())
                fail("defaults.output", "must be a device UID");
            const AudioObjectID id = deviceNamed(output->get<std::string>(), "defaults.output");
            world.setDefaultOutputDevice(id);
            if (world.defaultOutputDevice() != id)
                fail("defaults.output", "the device has no output channels");
        }
    }

    if (const json* processes = member(root, "processes")) {
        if (!processes->is_array())
            fail("processes", "must be a list");
        for (std::size_t i = 0; i < processes->size(); ++i) {
            const json& p = (*processes)[i];
            const std::string where = "processes[" + std::to_string(i) + "]";
            if (!p.is_object())
                fail(where, "must be an object");
            ProcessConfig config;
            const json* pid = member(p, "pid");
            // Compared at 64 bits before the narrowing below, so a number too large for a process
            // id is refused instead of being cut down to another one.
            if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() < 1 || pid->get<std::int64_t>() > INT32_MAX)
                fail(where + ".pid", "must be a positive process id");
            config.pid = pid->get<std::int32_t>();
            // An explicit null means the same as leaving the key out: the process has no bundle
            // identifier set here.
            if (const json* bundle = member(p, "bundleID"); bundle && !bundle->is_null()) {
                if (!bundle->is_string())
                    fail(where + ".bundleID", "must be a string or null");
                config.bundleID = bundle->get<std::string>();
            }
            if (const json* start = member(p, "start")) {
                if (!start->is_array() || start->size() != 2 || !(*start)[0].is_number_integer() || !(*start)[1].is_number_integer())
                    fail(where + ".start", "must be [seconds, microseconds]");
                config.startSeconds = (*start)[0].get<std::int64_t>();
                config.startMicroseconds = (*start)[1].get<std::int32_t>();
            }
            config.runningInput = boolAt(p, "runningInput", false, where);
            if (const json* devices = member(p, "inputDevices")) {
                if (!devices->is_array())
                    fail(where + ".inputDevices", "must be a list of device UIDs");
                for (const auto& uid : *devices) {
                    if (!uid.is_string())
                        fail(where + ".inputDevices", "must be a list of device UIDs");
                    config.inputDevices.push_back(deviceNamed(uid.get<std::string>(), where + ".inputDevices"));
                }
            }
            if (const json* records = member(p, "records")) {
                if (!records->is_string())
                    fail(where + ".records", "must be a device UID");
                const std::string uid = records->get<std::string>();
                const json* from = member(p, "recordsFrom");
                const json* until = member(p, "recordsUntil");
                if (until && !from)
                    fail(where + ".recordsUntil", "needs \"recordsFrom\"");
                // A timed recording may record a device the file does not
                // list (one a plug-in publishes): it is looked up when the
                // recording starts; its recording is then mono at 48 kHz.
                const bool declared = byUID.count(uid) != 0;
                // Called for its failure alone: the UID is known to be undeclared, so the lookup
                // throws with the usual message.
                if (!from && !declared)
                    deviceNamed(uid, where + ".records");
                // Stays null when the process has no "sink"; the client is then added without one.
                std::shared_ptr<MemorySink> sink;
                if (const json* s = member(p, "sink")) {
                    // The recording has the device's input layout.
                    const auto [channels, rate]
                        = declared ? inputLayout[uid] : std::pair<UInt32, double>{1, 48000};
                    if (channels == 0)
                        fail(where + ".records", "the device has no input channels");
                    SinkSpec sinkSpec = sinkAt(*s, channels, rate, base, where + ".sink");
                    sink = sinkSpec.sink;
                    if (sinkSpec.file)
                        result->files_.push_back({sinkSpec.sink, *sinkSpec.file, sinkSpec.format});
                    // The prefix sets these keys apart from the device UIDs in the same map:
                    // process 42 is found under "pid 42".
                    result->sinks["pid " + std::to_string(config.pid)] = sink;
                }
                // Without "recordsFrom" the client joins the world now. "recording": false adds it
                // without starting it, and the continue skips the timed part below.
                if (!from) {
                    const bool recording = boolAt(p, "recording", true, where);
                    const AudioObjectID process = world.addRecordingClient(config, byUID[uid], sink);
                    if (recording)
                        world.startRecordingClient(process);
                    continue;
                }
                if (member(p, "recording"))
                    fail(where + ".recording", "a process with \"recordsFrom\" starts recording then");
                const double fromSeconds = numberAt(p, "recordsFrom", 0, where);
                // Zero is refused: a recording that runs from the very beginning is written by
                // leaving "recordsFrom" out.
                if (!(fromSeconds > 0 && fromSeconds <= 3600))
                    fail(where + ".recordsFrom", "must lie between 0 and 3600 seconds");
                ScenarioWorld::TimedRecording timed;
                timed.config = config;
                timed.deviceUID = uid;
                // Rounded to the nearest nanosecond, not cut: 1.5 s becomes 1500000000. Events are
                // compared with the world's clock in this unit.
                timed.fromNanos = std::uint64_t(std::llround(fromSeconds * 1e9));
                if (until) {
                    const double untilSeconds = numberAt(p, "recordsUntil", 0, where);
                    if (!(untilSeconds > fromSeconds && untilSeconds <= 3600))
                        fail(where + ".recordsUntil", "must lie after \"recordsFrom\" and within 3600 seconds");
                    timed.untilNanos = std::uint64_t(std::llround(untilSeconds * 1e9));
                }
                // The wrapper puts the leading silence into the same MemorySink that sinks and
                // files_ hold, so the saved file starts with the world. That silence uses up the
                // sink's length: with the default 60 s and a start at 50 s, about 10 s remain for
                // the recording.
                if (sink)
                    timed.sink = std::make_shared<TimelineSink>(sink, world, sink->sampleRate());
                // Nothing is added to the world yet; runDueEvents() does that when the start falls
                // due.
                result->timeline_.push_back(std::move(timed));
            } else {
                world.addProcess(std::move(config));
            }
        }
    }
    if (const json* seconds = member(root, "seconds")) {
        if (!seconds->is_number())
            fail("seconds", "must be a number" + notA(*seconds));
        if (!(seconds->get<double>() > 0 && seconds->get<double>() <= 3600))
            fail("seconds", "must lie between 0 and 3600");
        result->seconds = seconds->get<double>();
    }
    return result;
}

std::unique_ptr<ScenarioWorld> loadScenario(const std::filesystem::path& file, AudioWorldMode mode)
{
    std::string text;
    try {
        const std::vector<std::uint8_t> bytes = readInputFile(file);
        text.assign(bytes.begin(), bytes.end());
    } catch (const InputFileError& e) {
        // Rethrown as a ScenarioError, so callers deal with one kind of exception whether the file
        // cannot be read or its content is refused.
        throw ScenarioError(std::string("scenario: ") + e.what());
    }
    return buildScenario(text, file.parent_path(), mode);
}

} // namespace platform
