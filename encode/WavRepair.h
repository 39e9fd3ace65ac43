#pragma once
#include "acm/WaveFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvendo {

// Where the parts of a RIFF WAVE header are: "RIFF" size "WAVE", then chunks up to
// "data" size, the audio after it.
struct WaveLayout {
    platform::WaveFormatEx format;
    uint32_t samplesPerBlock = 0; // frames per block of the ADPCM and GSM codecs (from their extra bytes), else 0
    int64_t factOffset = -1;      // the fact chunk's sample count field; -1 without a fact chunk
    int64_t dataOffset = 0;       // the first byte of audio
    uint32_t riffSize = 0;        // as the header says
    uint32_t dataSize = 0;
};

// The layout of a file's first bytes (`head`, up to at least its first audio byte);
// nullopt, with `why` for the user, when they are no RIFF WAVE header with a format
// and a data chunk.
std::optional<WaveLayout> readWaveLayout(std::span<const uint8_t> head, std::string& why);

enum class RepairOutcome {
    Repaired,     // the header was made to describe the audio on disk
    AlreadyWhole, // it did already; nothing was written
    Changed,      // not the take's header any more: left alone
    NotWave,      // no WAV file: left alone
    Missing,      // no file at the path
    Failed,       // a read or write failed
};

struct WaveRepair {
    RepairOutcome outcome = RepairOutcome::Failed;
    int64_t dataBytes = 0;  // audio the header describes afterwards: whole blocks
    int64_t cutBytes = 0;   // a part of a block dropped from the end
    int64_t durationMs = 0; // of dataBytes
    std::string reason;     // for the outcomes that are no success, in words for the user
    bool ok() const { return outcome == RepairOutcome::Repaired || outcome == RepairOutcome::AlreadyWhole; }
};

// Mends the header of the WAV file at `path` to describe the whole blocks of audio on
// the disk (nBlockAlign bytes each): the RIFF and data sizes and a fact chunk's sample
// count; a part of a block at the end, which no reader can decode, is cut off. The
// audio runs from the data chunk to the end of the file, as a take writes it.
//
// With `takeHeader` (the header a take wrote, as EncoderWAV::takeHeader gives it), the
// file must still begin with those bytes, sizes aside: a file another program has
// written since is left alone (Changed). Without it the file's own header is read, and
// a file whose header already describes it exactly is left alone (AlreadyWhole).
// A symbolic link, a device or a FIFO at `path` is never opened.
WaveRepair repairWave(const std::string& path, std::span<const uint8_t> takeHeader = {});

} // namespace tarvendo
