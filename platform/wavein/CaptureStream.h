#pragma once
#include "wavein/WaveResult.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvendo::platform {

// What a stream tells the wave input that reads it; called on the capture thread.
class CaptureStreamEvents {
public:
    // Audio the stream knows it lost (an overrun it recovered from, a hole the server
    // left in the stream): counted once, with its frames. The stream records on from now.
    virtual void lost(uint64_t frames) = 0;
    // A caller waits for the capture thread: a wait of the stream's own should end soon.
    virtual bool commandWaiting() = 0;

protected:
    ~CaptureStreamEvents() = default;
};

// One open capture stream of 16-bit little-endian interleaved frames, read by a wave
// input's capture thread (an ALSA PCM, a sound server's record stream). Every call
// after the opening comes from that one thread. The destructor closes the stream and
// may wait for a device that does not answer: nobody waits for the thread then.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;

    // The most one read moves (a device's ring: also the most a stop can still collect);
    // a wait asks for at most half of it.
    virtual uint32_t bufferFrames() const = 0;
    // The unit the stream delivers in; a wait asks for at least this much.
    virtual uint32_t periodFrames() const = 0;

    // Starts capturing (again, after a stop): what was captured before is gone.
    virtual WaveResult start(CaptureStreamEvents& events) = 0;
    // Stops capturing; what was not read is discarded.
    virtual void stop() = 0;
    // Frames ready to read now, without waiting; 0 when the stream cannot tell.
    virtual long available() = 0;
    // Frames ready to read right after a read, with the stream running on: what the
    // read left behind. -1 when the stream cannot tell.
    virtual long leftAfterRead() = 0;
    // Reads what is ready, up to `frames`, into buffer: the frames read, 0 when none
    // are ready (the reader has caught up), -1 when the stream failed for good
    // (failureText() says why). Trouble it recovers from is told through events.
    virtual long read(void* buffer, long frames, CaptureStreamEvents& events) = 0;
    // Sleeps until about wantFrames are ready, wakeFd (an eventfd, drained here) is
    // readable, or the stream needs reading. False when the stream failed for good.
    virtual bool wait(int wakeFd, uint32_t wantFrames, CaptureStreamEvents& events) = 0;
    virtual std::string failureText() const = 0;
    // How long ago the first frame still to be read was captured; nullopt when unknown.
    virtual std::optional<std::chrono::microseconds> latency() = 0;
    // Of that, how long the audio was held before it could be read here (by the device,
    // and by a server where it knows); nullopt: the latency without what the last read
    // left behind.
    virtual std::optional<std::chrono::microseconds> heldBeforeReady() { return std::nullopt; }
};

// Opens a stream; on success sets stream. Runs on a thread of its own, so it may wait
// for a device; a result that comes too late is destroyed there.
using CaptureStreamOpener = std::function<WaveResult(std::unique_ptr<CaptureStream>& stream)>;

} // namespace tarvendo::platform
