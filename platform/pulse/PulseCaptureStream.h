#pragma once
#include "wavein/CaptureStream.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pollfd;

namespace tarvendo::platform::pulse {

// A record stream on a sound server (PulseAudio, or PipeWire's PulseAudio server),
// read straight from the server's memory blocks on the capture thread: its own
// connection and a main loop of its own that the capture thread runs, so there is no
// thread in between and nothing is copied twice.
//
// Fragments of kFragment: each buffer the capture engine queues (58 ms at 44.1 kHz
// stereo) is filled from one or two of them as they arrive, so the window's 25 ms
// meters see every buffer in time. No less: PipeWire runs its graph in quanta of up to
// 2048 frames (43 ms at 48 kHz), and a stream that asks for less latency than the
// graph runs at makes it shrink the quantum as the take starts, which skips one (1024
// frames lost after the first 1024, in most takes from a remap source). The
// server's own buffer (its default, about 4 MB) holds a stalled reader's audio for
// many seconds; what it cannot hold it drops, which the wave input finds on the steady
// clock. A hole the server leaves in the stream counts as lost, with its frames.
//
// A server that stops answering: the opening and each start or stop wait at most
// kOperationTimeout, longer than the wave input's own patience, so the input is given
// up first, and the stream then ends by itself.
class PulseCaptureStream final : public CaptureStream {
public:
    static constexpr std::chrono::milliseconds kFragment{50};
    static constexpr std::chrono::milliseconds kOperationTimeout{5000};

    // Records `source` (empty: the server's default source, following it when it
    // changes) at rateHz and channels; the server converts. serverAddress empty: where
    // libpulse looks by default. Never starts a server.
    static WaveResult open(const std::string& serverAddress, const std::string& source, uint32_t rateHz,
                           uint32_t channels, std::unique_ptr<CaptureStream>& stream);
    ~PulseCaptureStream() override;

    // Test seam: the server's buffer for streams opened from now on (0: its default),
    // so a test can make the server drop audio after a short stall.
    static void setServerBufferForTest(uint32_t bytes);
    PulseCaptureStream(const PulseCaptureStream&) = delete;
    PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

    uint32_t bufferFrames() const override { return m_bufferFrames; }
    uint32_t periodFrames() const override { return m_periodFrames; }
    WaveResult start(CaptureStreamEvents& events) override;
    void stop() override;
    // Stops the server sending (a cork), then counts what it sent before.
    long available() override;
    long leftAfterRead() override;
    long read(void* buffer, long frames, CaptureStreamEvents& events) override;
    bool wait(int wakeFd, uint32_t wantFrames, CaptureStreamEvents& events) override;
    std::string failureText() const override { return m_failure; }
    std::optional<std::chrono::microseconds> latency() override;
    // Under PipeWire the source's own latency: the rest of the stream's figure (the
    // server's transport estimate, its write index between timing updates) wanders there
    // by tens of milliseconds from one stream to the next, and the time the audio reached
    // this program already counts it. PulseAudio's whole figure holds (nullopt).
    std::optional<std::chrono::microseconds> heldBeforeReady() override;

private:
    using Clock = std::chrono::steady_clock;

    PulseCaptureStream();
    // Runs the main loop until done() holds, the stream fails or the deadline passes.
    template <typename Done>
    bool runUntil(Done done, Clock::time_point deadline);
    // Runs the operation to its end; false when it did not end in time. Takes op's reference.
    bool finish(pa_operation* op);
    bool cork(bool corked);
    size_t readableBytes() const;
    void releasePeeked();
    bool streamFailed();

    static int pollWithWakeUp(pollfd* fds, unsigned long count, int timeout, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);

    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    uint32_t m_bytesPerFrame = 0;
    uint32_t m_rateHz = 0;
    uint32_t m_bufferFrames = 0;
    uint32_t m_periodFrames = 0;
    // What the main loop's poll also waits on, and until when; -1 / none outside a wait.
    int m_wakeFd = -1;
    bool m_woken = false;
    Clock::time_point m_pollDeadline = Clock::time_point::max();
    std::vector<pollfd> m_pollFds; // the main loop's descriptors and the wake-up; grows only
    // The fragment being read: peeked, not yet dropped.
    const char* m_peeked = nullptr;
    size_t m_peekedSize = 0;
    size_t m_peekedOffset = 0;
    bool m_hasPeeked = false;
    bool m_failed = false;
    bool m_sourceLatencyOnly = false; // the server is PipeWire's
    std::string m_failure;
};

} // namespace tarvendo::platform::pulse
