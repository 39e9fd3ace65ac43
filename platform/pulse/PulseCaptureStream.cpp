/*
 * Records from a sound server on the caller's thread: libpulse's main loop advances only inside
 * calls of this class. open() connects, queries the server and the source, and creates a corked
 * stream; start() flushes and uncorks it, wait() runs the loop until enough audio is in, and
 * read() copies it out of the fragment peeked from libpulse. That fragment can outlive one read(),
 * so starting and stopping release it before they flush. Failures seen by the callbacks or the
 * loop go into m_failed and m_failure, which later calls turn into their own results.
 */
#include "pulse/PulseCaptureStream.h"

#include "pulse/AppContext.h"

#include <pulse/pulseaudio.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tarvendo::platform::pulse {
namespace {

// What one read moves at most; the server's own buffer holds far more.
constexpr std::chrono::milliseconds kReadSpan{500};
// Dispatches of what already came in before a read says the stream is empty.
constexpr int kDispatchesPerRead = 16;
// Below this a wait just follows the server's sends.
constexpr std::chrono::microseconds kShortestSleep{4000};

// Read once in each open(), so a change leaves streams already open alone; atomic because the
// setter and an open() may run on different threads.
std::atomic<uint32_t> g_serverBufferForTest{0};

WaveResult failure(int code, std::string text)
{
    return {code, std::move(text)};
}

// Whatever is not listed, a dropped connection among them, falls to the general code.
int openErrorCode(int paError)
{
    switch (paError) {
    case PA_ERR_NOENTITY:
        return kWaveBadDeviceId;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
        return kWaveBadFormat;
    case PA_ERR_BUSY:
        return kWaveAllocated;
    default:
        return kWaveError;
    }
}

} // namespace

void PulseCaptureStream::setServerBufferForTest(uint32_t bytes)
{
    g_serverBufferForTest.store(bytes);
}

PulseCaptureStream::PulseCaptureStream()
{
    // Up to 15 loop descriptors and the wake-up fit before a poll has to allocate.
    m_pollFds.reserve(16);
}

// Also cleans up after an open() that returned early, hence the null checks. The order is stream,
// context, loop, since each was made on the next. The state callbacks come off first, because
// disconnecting changes the state and would call back into an object being destroyed.
PulseCaptureStream::~PulseCaptureStream()
{
    // Nothing here waits for the server: a frozen one costs no time.
    if (m_stream) {
        releasePeeked();
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop)
        pa_mainloop_free(m_loop);
}

// Stands in for the main loop's poll(2), so that a blocking iteration also ends at m_pollDeadline
// and on the wake-up descriptor.
int PulseCaptureStream::pollWithWakeUp(pollfd* fds, unsigned long count, int timeout, void* self)
{
    auto* s = static_cast<PulseCaptureStream*>(self);
    if (s->m_pollDeadline != Clock::time_point::max()) {
        // Rounded up: with 0.3 ms left it polls for 1 ms, where 0 would spin until the deadline. A
        // passed deadline gives 0. The cap of 60 s keeps the value within an int, and runUntil()
        // simply iterates again after it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(s->m_pollDeadline - Clock::now()).count();
        const int bounded = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        // A negative timeout means no limit, so the deadline alone counts then; otherwise the
        // nearer one wins: 200 ms asked with 50 ms left polls for 50.
        timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
    }
    if (s->m_wakeFd < 0)
        return ::poll(fds, count, timeout);
    // The loop's array has no room for one more entry, so the poll runs on a copy and the results
    // are copied back.
    s->m_pollFds.assign(fds, fds + count);
    s->m_pollFds.push_back({s->m_wakeFd, POLLIN, 0});
    const int ready = ::poll(s->m_pollFds.data(), count + 1, timeout);
    if (ready <= 0)
        return ready;
    std::copy_n(s->m_pollFds.begin(), count, fds);
    int mine = 0;
    for (unsigned long i = 0; i < count; ++i)
        mine += fds[i].revents != 0;
    // The pending wake-up is read off, or the next poll would return at once for it; m_woken
    // carries the news to wait().
    if (s->m_pollFds[count].revents) {
        uint64_t wakes;
        [[maybe_unused]] ssize_t got = ::read(s->m_wakeFd, &wakes, sizeof wakes);
        s->m_woken = true;
    }
    // Counts the loop's own descriptors only. With just the wake-up ready this is 0, and the
    // iteration ends with no I/O to dispatch.
    return mine;
}

// Runs inside libpulse calls. Only the first failure keeps its text, so a stream that ends because
// the connection was lost does not overwrite the cause.
void PulseCaptureStream::onContextState(pa_context* context, void* self)
{
    auto* s = static_cast<PulseCaptureStream*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !s->m_failed) {
        s->m_failed = true;
        s->m_failure = std::string("声音服务器已断开：") + pa_strerror(pa_context_errno(context));
    }
}

// TERMINATED counts as a failure just like FAILED: no more audio can come from such a stream.
void PulseCaptureStream::onStreamState(pa_stream* stream, void* self)
{
    auto* s = static_cast<PulseCaptureStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !s->m_failed) {
        s->m_failed = true;
        s->m_failure =
            std::string("声音服务器结束了录音：") + pa_strerror(pa_context_errno(s->m_context));
    }
}

// done() is tested before the failure and the deadline, so an answer that came with the last
// iteration still counts. After a false result m_failed tells the cause: set for a failure, clear
// for a timeout.
template <typename Done>
bool PulseCaptureStream::runUntil(Done done, Clock::time_point deadline)
{
    m_pollDeadline = deadline;
    bool reached = false;
    for (;;) {
        if (done()) {
            reached = true;
            break;
        }
        if (m_failed || Clock::now() >= deadline)
            break;
        if (pa_mainloop_iterate(m_loop, 1, nullptr) < 0) {
            m_failed = true;
            m_failure = "与声音服务器的连接中断";
            break;
        }
    }
    // Left in place, a deadline that has passed would turn the blocking iterations of a later
    // wait() into polls of 0 ms.
    m_pollDeadline = Clock::time_point::max();
    return reached;
}

// A null operation is a request libpulse did not take, so there is nothing to wait for. True means
// only that the operation is no longer running.
bool PulseCaptureStream::finish(pa_operation* op)
{
    if (!op)
        return false;
    const bool ended = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                Clock::now() + kOperationTimeout);
    if (!ended)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ended;
}

// The object is handed over only on full success; an early return destroys it, and the destructor
// drops whatever exists by then. Connecting, both queries and the stream's setup share one
// deadline, so a silent server costs one kOperationTimeout, not one per step.
WaveResult PulseCaptureStream::open(const std::string& serverAddress, const std::string& source, uint32_t rateHz,
                                    uint32_t channels, std::unique_ptr<CaptureStream>& stream)
{
    std::unique_ptr<PulseCaptureStream> s(new PulseCaptureStream);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rateHz, static_cast<uint8_t>(channels)};
    // The spec holds the channel count in 8 bits, where 258 would become a valid 2; comparing the
    // full value catches that.
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
        return failure(kWaveBadFormat, std::to_string(rateHz) + " Hz、" + std::to_string(channels) +
                                           " 声道：声音服务器不能以这种格式录音");
    s->m_bytesPerFrame = static_cast<uint32_t>(pa_frame_size(&spec));
    s->m_rateHz = rateHz;
    s->m_loop = pa_mainloop_new();
    if (!s->m_loop)
        return failure(kWaveNoMemory, "无法建立声音服务器的主循环");
    // Callbacks keep this raw pointer. It stays right when the unique_ptr is moved to the caller,
    // as the object itself does not move.
    pa_mainloop_set_poll_func(s->m_loop, &PulseCaptureStream::pollWithWakeUp, s.get());
    s->m_context = newAppContext(pa_mainloop_get_api(s->m_loop));
    if (!s->m_context)
        return failure(kWaveNoMemory, "无法建立与声音服务器的连接");
    pa_context_set_state_callback(s->m_context, &PulseCaptureStream::onContextState, s.get());
    const auto deadline = Clock::now() + kOperationTimeout;
    if (pa_context_connect(s->m_context, serverAddress.empty() ? nullptr : serverAddress.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return failure(kWaveBadDeviceId, std::string("没有声音服务器：") + pa_strerror(pa_context_errno(s->m_context)));
    pa_context* context = s->m_context;
    // m_failed separates the two errors: set when the connection was refused or lost, clear when
    // the deadline passed in silence.
    if (!s->runUntil([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline))
        return failure(s->m_failed ? kWaveBadDeviceId : kWaveNoAnswer,
                       s->m_failed ? "没有声音服务器：" + s->m_failure : "声音服务器没有响应");

    // Waits for a query's answer; false (the query cancelled) when none came in time.
    const auto answered = [&s, deadline](pa_operation* op, const bool& done) {
        const bool came = s->runUntil([&done] { return done; }, deadline);
        // The query's callback writes to a local of open(); left pending, it could write there
        // after open() has returned.
        if (!came)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return came;
    };
    const auto noAnswer = [&s] {
        return failure(s->m_failed ? kWaveError : kWaveNoAnswer,
                       s->m_failed ? s->m_failure : std::string("声音服务器没有响应"));
    };

    // PipeWire's figures for a record stream's delay (its transport estimate, a write index
    // between timing updates) wander by tens of milliseconds from one stream to the next;
    // there only the source's own latency is worth going by.
    struct Server {
        bool answered = false;
        bool pipeWire = false;
    } server;
    pa_operation* serverOp = pa_context_get_server_info(
        s->m_context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* found = static_cast<Server*>(data);
            // A failed query brings a null info: it still counts as answered, so the wait ends,
            // and the server is taken as not PipeWire.
            found->pipeWire = info && info->server_name && std::strstr(info->server_name, "PipeWire");
            found->answered = true;
        },
        &server);
    if (!serverOp)
        return failure(kWaveError, std::string("无法查询声音服务器：") + pa_strerror(pa_context_errno(s->m_context)));
    if (!answered(serverOp, server.answered))
        return noAnswer();
    s->m_sourceLatencyOnly = server.pipeWire;

    // PipeWire records a stream whose source does not exist from the default one instead:
    // a source gone since the list was made must fail the start, not record another.
    if (!source.empty()) {
        struct Lookup {
            bool answered = false;
            bool found = false;
        } lookup;
        pa_operation* op = pa_context_get_source_info_by_name(
            s->m_context, source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* l = static_cast<Lookup*>(data);
                // The callback comes with eol 0 for a match and then once more with a nonzero eol,
                // negative on an error. Only that last call ends the wait, so a failed lookup ends
                // as "not found".
                if (eol == 0 && info)
                    l->found = true;
                else
                    l->answered = true;
            },
            &lookup);
        if (!op)
            return failure(kWaveError, std::string("无法查询录音源：") +
                                           pa_strerror(pa_context_errno(s->m_context)));
        if (!answered(op, lookup.answered))
            return noAnswer();
        if (!lookup.found)
            return failure(kWaveBadDeviceId, "无法从“" + source + "”录音：没有这个录音源");
    }

    pa_channel_map map;
    // Where no default layout exists for this channel count, libpulse fills the rest with
    // auxiliary positions instead of failing.
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    s->m_stream = pa_stream_new(s->m_context, "录音", &spec, &map);
    if (!s->m_stream)
        return failure(kWaveBadFormat, std::string("声音服务器拒绝了这种格式：") +
                                           pa_strerror(pa_context_errno(s->m_context)));
    pa_stream_set_state_callback(s->m_stream, &PulseCaptureStream::onStreamState, s.get());
    // At 44.1 kHz stereo a frame is 4 bytes, so 50 ms are 2205 frames or 8820 bytes.
    const auto fragmentBytes = static_cast<uint32_t>(pa_usec_to_bytes(
        std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec));
    pa_buffer_attr attr{};
    const uint32_t testBuffer = g_serverBufferForTest.load();
    // The server's default: many seconds of slack for a stalled reader.
    attr.maxlength = testBuffer ? testBuffer : static_cast<uint32_t>(-1);
    // At least one frame, even at a rate so low that the span rounds down to nothing.
    attr.fragsize = std::max(fragmentBytes, s->m_bytesPerFrame);
    // These three matter to playback streams only; -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Corked, so no audio flows before start(). ADJUST_LATENCY lets the server fit the source's
    // latency to fragsize, and the two timing flags keep the figures for latency() current without
    // a round trip for each call.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(s->m_stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0)
        return failure(openErrorCode(pa_context_errno(s->m_context)),
                       "无法从“" + source + "”录音：" + pa_strerror(pa_context_errno(s->m_context)));
    pa_stream* st = s->m_stream;
    s->m_failed = false;
    // A refusal by the server shows up only here, as a failed stream; the connect call above
    // reports just what went wrong in sending the request.
    if (!s->runUntil([st] { return pa_stream_get_state(st) == PA_STREAM_READY; }, deadline)) {
        const std::string name = source.empty() ? std::string("默认录音源") : "“" + source + "”";
        if (!s->m_failed)
            return failure(kWaveNoAnswer, "声音服务器没有响应");
        return failure(openErrorCode(pa_context_errno(s->m_context)),
                       "无法从" + name + "录音：" + pa_strerror(pa_context_errno(s->m_context)));
    }
    // The server may grant another fragment size than the one asked for, so the period follows the
    // granted one: 8820 bytes at 4 bytes a frame are 2205 frames.
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s->m_stream);
    const uint32_t fragment = granted ? granted->fragsize : attr.fragsize;
    s->m_periodFrames = std::max<uint32_t>(fragment / s->m_bytesPerFrame, 1);
    const auto readSpan = static_cast<uint32_t>(static_cast<uint64_t>(rateHz) * kReadSpan.count() / 1000);
    // At 44.1 kHz the span gives 22050 frames, more than two periods of 2205. Larger fragments
    // raise the figure, so that half of it, the most wait() asks for, still holds a whole period.
    s->m_bufferFrames = std::max(readSpan, 2 * s->m_periodFrames);
    stream = std::move(s);
    return {};
}

// Can be true with m_failure still empty, when the stream is not ready but no callback recorded a
// reason; callers then supply a text.
bool PulseCaptureStream::streamFailed()
{
    return m_failed || !m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY;
}

bool PulseCaptureStream::cork(bool corked)
{
    return finish(pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr));
}

WaveResult PulseCaptureStream::start(CaptureStreamEvents&)
{
    if (streamFailed())
        return failure(kWaveError, m_failure.empty() ? std::string("录音流已不存在") : m_failure);
    // Whatever came before a stop is not this take's.
    releasePeeked();
    // Flushed while still corked: the other way round, the flush could throw away the first audio
    // of the new take.
    if (!finish(pa_stream_flush(m_stream, nullptr, nullptr)) || !cork(false))
        return failure(m_failed ? kWaveError : kWaveNoAnswer,
                       m_failed ? m_failure : std::string("声音服务器没有响应开始录音的请求"));
    return {};
}

void PulseCaptureStream::stop()
{
    if (streamFailed())
        return;
    releasePeeked();
    // Corked first, or new audio would keep coming in behind the flush. Its result can be ignored,
    // as start() flushes again.
    if (cork(true))
        finish(pa_stream_flush(m_stream, nullptr, nullptr));
}

// Leaves the stream corked: audio flows again only after the next start(). May wait up to
// kOperationTimeout for the server's answer.
long PulseCaptureStream::available()
{
    if (streamFailed())
        return 0;
    // The server answers the cork after everything it sent before it.
    cork(true);
    size_t bytes = readableBytes();
    if (m_hasPeeked)
        bytes += m_peekedSize - m_peekedOffset;
    return static_cast<long>(bytes / m_bytesPerFrame);
}

// Unlike available() it neither corks nor waits for the server, so recording goes on; -1 tells a
// dead stream from an empty one.
long PulseCaptureStream::leftAfterRead()
{
    if (streamFailed())
        return -1;
    size_t bytes = readableBytes();
    if (m_hasPeeked)
        bytes += m_peekedSize - m_peekedOffset;
    return static_cast<long>(bytes / m_bytesPerFrame);
}

size_t PulseCaptureStream::readableBytes() const
{
    const size_t bytes = pa_stream_readable_size(m_stream);
    // libpulse reports an error as the largest size_t, which would otherwise pass for an enormous
    // amount of audio.
    return bytes == static_cast<size_t>(-1) ? 0 : bytes;
}

// May be called with nothing held: the drop is due only after a peek. The pointer is cleared
// because the memory belongs to libpulse and is not ours after the drop.
void PulseCaptureStream::releasePeeked()
{
    if (m_hasPeeked)
        pa_stream_drop(m_stream);
    m_hasPeeked = false;
    m_peeked = nullptr;
    m_peekedSize = m_peekedOffset = 0;
}

// Does not block. Fewer frames than asked, 0 included, mean that no more is there for now; -1
// means the stream is dead and nothing was copied.
long PulseCaptureStream::read(void* buffer, long frames, CaptureStreamEvents& events)
{
    if (m_failed)
        return -1;
    const size_t wanted = static_cast<size_t>(frames) * m_bytesPerFrame;
    // Take in what the socket holds before saying the stream is empty.
    for (int i = 0; i < kDispatchesPerRead && readableBytes() + (m_peekedSize - m_peekedOffset) < wanted; ++i) {
        // A non-blocking pass; 0 says that nothing was pending. The cap on passes keeps a busy
        // server from holding the thread here.
        if (pa_mainloop_iterate(m_loop, 0, nullptr) <= 0)
            break;
    }
    if (streamFailed()) {
        if (m_failure.empty())
            m_failure = "录音流已不存在";
        // Makes the failure stick, so the next read() returns at its first check.
        m_failed = true;
        return -1;
    }
    size_t copied = 0;
    auto* out = static_cast<char*>(buffer);
    while (copied < wanted) {
        if (!m_hasPeeked) {
            const void* data = nullptr;
            size_t size = 0;
            if (pa_stream_peek(m_stream, &data, &size) < 0) {
                m_failed = true;
                m_failure = std::string("无法读取录音：") + pa_strerror(pa_context_errno(m_context));
                // Frames already copied still reach the caller; the next call returns -1 through
                // m_failed.
                return copied > 0 ? static_cast<long>(copied / m_bytesPerFrame) : -1;
            }
            // Tested before the hole, since the data pointer is null in both cases. An empty
            // buffer has nothing to drop.
            if (size == 0)
                break;
            // A hole has to be dropped like a fragment, or the next peek would return it again.
            // Its frames go to events.lost() and are not part of the count returned.
            if (!data) {
                // A hole: the server skipped this much of the stream.
                pa_stream_drop(m_stream);
                events.lost(size / m_bytesPerFrame);
                continue;
            }
            m_peeked = static_cast<const char*>(data);
            m_peekedSize = size;
            m_peekedOffset = 0;
            m_hasPeeked = true;
        }
        // Whole frames only: of 10 bytes left at 4 bytes a frame, 8 can be taken.
        const size_t whole = (m_peekedSize - m_peekedOffset) / m_bytesPerFrame * m_bytesPerFrame;
        const size_t take = std::min(wanted - copied, whole);
        std::memcpy(out + copied, m_peeked + m_peekedOffset, take);
        copied += take;
        m_peekedOffset += take;
        // A fragment with a frame or more left stays peeked, and the next read() goes on at
        // m_peekedOffset.
        if (m_peekedSize - m_peekedOffset < m_bytesPerFrame)
            releasePeeked();
    }
    return static_cast<long>(copied / m_bytesPerFrame);
}

// Returns true for enough audio and for a wake-up alike, so true does not promise data; false
// means the stream has failed. It has no time limit of its own.
bool PulseCaptureStream::wait(int wakeFd, uint32_t wantFrames, CaptureStreamEvents&)
{
    if (streamFailed()) {
        if (m_failure.empty())
            m_failure = "录音流已不存在";
        m_failed = true;
        return false;
    }
    // With a period of 2205 frames and a buffer of 22050, a request for 1000 becomes 2205 and one
    // for 20000 becomes 11025. The inner max keeps the upper bound from falling below the lower
    // one, which std::clamp requires.
    const uint32_t want = std::clamp(wantFrames, m_periodFrames, std::max(m_bufferFrames / 2, m_periodFrames));
    const size_t wantBytes = static_cast<size_t>(want) * m_bytesPerFrame;
    m_wakeFd = wakeFd;
    m_woken = false;
    // A sleep that brought nothing: the server sends in larger pieces than what is missing.
    bool sleptInVain = false;
    for (;;) {
        const size_t have = readableBytes() + (m_peekedSize - m_peekedOffset);
        if (m_failed || m_woken || have >= wantBytes || pa_stream_get_state(m_stream) != PA_STREAM_READY)
            break;
        // The server sends as its source produces, often in a few milliseconds' worth:
        // sleep through what is still missing, then take in all of it in one go. Where it
        // sends fragments, the rest comes with the next one: waiting for that wakes once,
        // where sleeping again and again through the short rest would wake many times.
        const auto missing = std::chrono::microseconds(static_cast<long long>((wantBytes - have) / m_bytesPerFrame) *
                                                       1000000 / m_rateHz);
        // 2205 missing frames at 44.1 kHz are 50 ms and give a sleep of 48 ms. As the gap is over
        // 4 ms here, the sleep is at least 2 ms and cannot turn negative, which poll(2) would take
        // as no limit.
        if (missing > kShortestSleep && !sleptInVain) {
            pollfd wake{wakeFd, POLLIN, 0};
            const auto sleepMs = std::chrono::duration_cast<std::chrono::milliseconds>(missing - kShortestSleep / 2);
            // Only the wake-up is polled: the server's socket is left out, so its small sends do
            // not end the sleep.
            if (::poll(&wake, 1, static_cast<int>(sleepMs.count())) > 0 && wake.revents) {
                uint64_t wakes;
                [[maybe_unused]] ssize_t got = ::read(wakeFd, &wakes, sizeof wakes);
                m_woken = true;
            }
            // Takes in what piled up during the sleep, without blocking; the call in the condition
            // does all the work.
            for (int i = 0; i < kDispatchesPerRead && pa_mainloop_iterate(m_loop, 0, nullptr) > 0; ++i) {
            }
            sleptInVain = readableBytes() + (m_peekedSize - m_peekedOffset) == have;
            continue;
        }
        // One blocking pass follows a vain sleep; after it, sleeping is allowed again.
        sleptInVain = false;
        // Polls through pollWithWakeUp() with no deadline set, so the server, a timer of libpulse
        // or the wake-up ends it.
        if (pa_mainloop_iterate(m_loop, 1, nullptr) < 0) {
            m_failed = true;
            m_failure = "与声音服务器的连接中断";
        }
    }
    // Otherwise a later cork or flush would poll this descriptor too and use up a wake-up meant
    // for the next wait().
    m_wakeFd = -1;
    if (!m_failed && pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        m_failed = true;
        if (m_failure.empty())
            m_failure = "录音流已不存在";
    }
    return !m_failed;
}

// Also empty before the first timing update, when libpulse has no figure to give and returns an
// error.
std::optional<std::chrono::microseconds> PulseCaptureStream::latency()
{
    pa_usec_t usec = 0;
    int negative = 0;
    // Right after a read the interpolated time may trail the read index: no reading then.
    if (streamFailed() || pa_stream_get_latency(m_stream, &usec, &negative) < 0 || negative)
        return std::nullopt;
    return std::chrono::microseconds(static_cast<long long>(usec));
}

std::optional<std::chrono::microseconds> PulseCaptureStream::heldBeforeReady()
{
    if (!m_sourceLatencyOnly)
        return std::nullopt;
    // Null both for a dead stream and for one that has had no timing update yet; otherwise the
    // figure is as old as the last update.
    const pa_timing_info* timing = streamFailed() ? nullptr : pa_stream_get_timing_info(m_stream);
    if (!timing)
        return std::nullopt;
    return std::chrono::microseconds(static_cast<long long>(timing->source_usec));
}

} // namespace tarvendo::platform::pulse
