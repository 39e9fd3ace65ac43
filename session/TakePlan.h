#pragma once
#include "FileType.h"
#include "SoundGate.h"
#include "TakeSchedule.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvendo {

// What one take is asked to be.
struct TakeSettings {
    std::string outputPath; // "-": standard output
    // WAV goes through the WAV encoder and its chosen format; the others are written
    // at `quality` through the media encoder.
    FileType type = FileType::Wav;
    FileQuality quality;
    int32_t samplerateHz = 44100;
    int16_t channels = 2;
    // Replace an existing non-empty output file; without it such a file stops the start.
    bool overwrite = false;
};

// A take and everything around it that the session runs by itself: when it starts
// and stops, whether it waits for sound, and the mixer the terminal recorder sets.
struct TakePlan {
    TakeSettings settings;
    // The list entry to record, selected at the start when another is; none: the
    // session's selection (RecordingSession::selectDevice). -1: none chosen.
    std::optional<int32_t> device;

    // A timed start: this long after `countedFrom` (the arming when absent) on the
    // steady clock, or at a time of day by the wall clock (today, or tomorrow when
    // past). The device opens a second early, so the take begins on its time.
    std::optional<std::chrono::milliseconds> startAfter;
    std::optional<std::chrono::steady_clock::time_point> countedFrom;
    std::optional<ClockTime> startAt;
    // When the clock time was asked for (the arming when absent): a time that had not
    // passed then is today's, even if it passed while the program got ready.
    std::optional<std::chrono::system_clock::time_point> startAtAskedAt;

    // The take's length in recorded time: the file holds exactly this many frames at
    // the take's rate (rounded), then the session ends the take.
    std::optional<double> stopAfterSeconds;
    // The take ends when the wall clock next shows this after its start.
    std::optional<ClockTime> stopAt;

    // A sound-started take; none: every buffer is written.
    std::optional<VoiceStart> voice;

    // Set on the device just before it opens, the user's own put back when the start
    // is refused. None: left as it is.
    std::optional<int32_t> mixerLine;
    std::optional<int32_t> mixerVolume; // 0 to 65535

    // A stream to standard output that is a terminal is refused.
    bool outputIsTerminal = false;

    bool timedStart() const { return startAfter.has_value() || startAt.has_value(); }
    // Frames the take lasts, at its rate; none without a length.
    std::optional<int64_t> lengthFrames() const;
};

// Why a plan did not begin (or arm) a take. Every step before DeviceFailed leaves the
// disk and the device untouched; DeviceFailed and EncoderFailed leave the output
// file as it was unless the encoder had already created it (then it is removed
// only when it was new).
enum class StartStep {
    Ok,
    AlreadyRecording, // a take runs or is armed
    StillSaving,      // the last take's file is still being completed
    NoOutputFile,
    NoDevice,
    BadRate,
    BadLength,        // a length of no frame at all
    OutputIsTerminal, // audio to standard output on a terminal
    OutputExists,     // a non-empty file is there and overwrite was not asked for
    OutputUnusable,   // not a regular file, or a folder that is not there
    DeviceFailed,
    EncoderFailed,
};

struct StartOutcome {
    StartStep step = StartStep::Ok;
    std::string reason; // for the user; empty when there is nothing more to say
    bool ok() const { return step == StartStep::Ok; }
};

// The checks that need neither the device nor the disk changed: a plan that passes
// may still fail at the device or the encoder. `deviceChosen`: the session has an
// entry selected (the plan's own device, when it names one, decides instead).
StartOutcome checkPlan(const TakePlan& plan, bool deviceChosen);

// The typed rate as Hz: a whole number from the lowest to the highest accepted rate.
bool parseRate(const std::string& text, int32_t& rateHz);
// A non-empty regular file is there: starting on it would replace a take.
bool holdsTake(const std::string& path);

} // namespace tarvendo
