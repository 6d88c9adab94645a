/*
 * Plays or captures interleaved 32-bit float audio through one PipeWire stream. create checks the
 * config, describes the node and its one format, then connects with the object itself as listener
 * data. From then on PipeWire drives it: onStateChanged publishes the state and node id, and
 * onProcess hands each buffer to the caller's callback on the data thread. Calls that create,
 * change or end the stream hold the connection's lock, while onProcess takes none.
 */
#include "platform/audio/pipewire/PipeWireStream.h"

#include "platform/audio/SlowCallbackTimer.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>

namespace platform {

struct PipeWireStream::Native {
    pw_stream* stream = nullptr;
    spa_hook listener{};

    static void onProcess(void* data);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
};

namespace {

void setChannelPositions(spa_audio_info_raw& info)
{
    if (info.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (info.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        // Beyond stereo no speaker layout is assumed: three channels become AUX0, AUX1 and AUX2.
        // The second bound keeps the writes inside the position array.
        for (std::uint32_t c = 0; c < info.channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
            info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
    }
}

} // namespace

PipeWireStream::PipeWireStream(PipeWireConnection& connection, PipeWireStreamConfig config, Process process)
    : connection_(connection), config_(std::move(config)), process_(std::move(process)), native_(std::make_unique<Native>())
{
}

std::unique_ptr<PipeWireStream> PipeWireStream::create(
    PipeWireConnection& connection, PipeWireStreamConfig config, Process process, std::string& error)
{
    // Later code relies on this check: the channel count fits the position array, and onProcess
    // divides by a stride that is never zero.
    if (config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS || config.rate == 0) {
        error = "a stream needs 1 to 64 channels and a rate";
        return nullptr;
    }
    std::unique_ptr<PipeWireStream> s(new PipeWireStream(connection, std::move(config), std::move(process)));
    const PipeWireStreamConfig& c = s->config_;

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", nullptr);
    if (!c.name.empty())
        pw_properties_set(props, PW_KEY_NODE_NAME, c.name.c_str());
    if (!c.description.empty())
        pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, c.description.c_str());
    // A media class given by the caller decides what the node is; only without one is it described
    // as an ordinary capture or playback stream.
    if (!c.mediaClass.empty())
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, c.mediaClass.c_str());
    else
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, c.capture ? "Capture" : "Playback");
    if (!c.target.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, c.target.c_str());
    // Written as a fraction of a second, so 512 frames at 48000 Hz become "512/48000". Zero leaves
    // the latency unset.
    if (c.latencyFrames > 0)
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", c.latencyFrames, c.rate);
    // Applied last, so a caller's property replaces one set above under the same key.
    for (const auto& [key, value] : c.properties)
        pw_properties_set(props, key.c_str(), value.c_str());

    // PipeWire keeps a pointer to this table rather than a copy, so it must outlive every stream;
    // hence static.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Native::onStateChanged;
        e.process = &Native::onProcess;
        return e;
    }();

    // The built format lives in this stack buffer, which has to last until pw_stream_connect
    // returns.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    // The only format offered, which is why onProcess can treat the first data block as
    // interleaved floats.
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = c.rate;
    info.channels = c.channels;
    setChannelPositions(info);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    PipeWireConnection::Lock lock(connection);
    // pw_stream_new takes ownership of props, even when it fails, so they are not freed here.
    s->native_->stream = pw_stream_new(connection.core(), c.name.empty() ? "Hushcaster" : c.name.c_str(), props);
    if (!s->native_->stream) {
        error = std::string("PipeWire refused the stream: ") + std::strerror(errno);
        return nullptr;
    }
    // The listener holds the object's raw address. It stays valid when the unique_ptr is moved to
    // the caller, but the object itself must not move.
    pw_stream_add_listener(s->native_->stream, &s->native_->listener, &events, s.get());
    // MAP_BUFFERS makes the sample memory readable through d.data; RT_PROCESS runs onProcess
    // directly on the data thread.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS
        | (c.autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : PW_STREAM_FLAG_NONE));
    if (int res = pw_stream_connect(s->native_->stream, c.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
            PW_ID_ANY, flags, params, 1);
        res < 0) {
        error = std::string("PipeWire could not connect the stream: ") + std::strerror(-res);
        spa_hook_remove(&s->native_->listener);
        pw_stream_destroy(s->native_->stream);
        // Cleared so that the destructor, which runs as s goes out of scope, returns early instead
        // of destroying the stream again.
        s->native_->stream = nullptr;
        return nullptr;
    }
    return s;
}

PipeWireStream::~PipeWireStream()
{
    if (!native_->stream)
        return;
    PipeWireConnection::Lock lock(connection_);
    // Disconnecting waits for the data thread: no process call follows.
    pw_stream_disconnect(native_->stream);
    spa_hook_remove(&native_->listener);
    pw_stream_destroy(native_->stream);
}

void PipeWireStream::setActive(bool active)
{
    if (!native_->stream)
        return;
    PipeWireConnection::Lock lock(connection_);
    pw_stream_set_active(native_->stream, active);
}

void PipeWireStream::Native::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<PipeWireStream*>(data);
    self->streaming_.store(state == PW_STREAM_STATE_STREAMING);
    // The node id is read only in states where the node exists; other states leave the last stored
    // id in place.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        self->nodeID_.store(pw_stream_get_node_id(self->native_->stream));
}

void PipeWireStream::Native::onProcess(void* data)
{
    auto* self = static_cast<PipeWireStream*>(data);
    pw_stream* stream = self->native_->stream;
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b)
        return;
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    const std::uint32_t stride = std::uint32_t(sizeof(float)) * self->config_.channels;
    pw_time time{};
    pw_stream_get_time_n(stream, &time, sizeof time);
    if (d.data != nullptr) {
        auto* samples = static_cast<float*>(d.data);
        if (self->config_.capture) {
            // Offset and size come from the producer, so both are clamped to the mapped block.
            // With maxsize 4096, offset 1024 and size 4096, 3072 bytes remain, or 768 mono frames.
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const std::uint32_t frames = size / stride;
            if (frames > 0) {
                const SlowCallbackTimer timing(self->slowCycles_, self->slowCyclesOnProcessor_, frames,
                    self->config_.rate);
                self->process_(reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset), frames, time);
            }
        } else {
            std::uint32_t frames = d.maxsize / stride;
            // A request of 0 means no suggestion, so the whole buffer is filled. In stereo, 8192
            // bytes hold 1024 frames; a request for 256 lowers that to 256, and the chunk size
            // becomes 2048 bytes.
            if (b->requested > 0)
                frames = std::min<std::uint32_t>(frames, std::uint32_t(b->requested));
            {
                const SlowCallbackTimer timing(self->slowCycles_, self->slowCyclesOnProcessor_, frames,
                    self->config_.rate);
                self->process_(samples, frames, time);
            }
            d.chunk->offset = 0;
            d.chunk->stride = std::int32_t(stride);
            d.chunk->size = frames * stride;
        }
        self->cycles_.fetch_add(1, std::memory_order_relaxed);
    }
    // Reached with unmapped data too: each dequeued buffer must go back, or the stream runs out of
    // them.
    pw_stream_queue_buffer(stream, b);
}

} // namespace platform
