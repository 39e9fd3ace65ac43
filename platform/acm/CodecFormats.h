#pragma once
#include "acm/WaveFormat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvendo::platform {

// The compressed families the compression manager offers besides PCM.
enum class CodecFamily { ALaw, MuLaw, ImaAdpcm, MsAdpcm, Gsm610, MpegLayer3 };

constexpr std::array<CodecFamily, 6> kCodecFamilies = {CodecFamily::ALaw,    CodecFamily::MuLaw,
                                                       CodecFamily::ImaAdpcm, CodecFamily::MsAdpcm,
                                                       CodecFamily::Gsm610,  CodecFamily::MpegLayer3};

// One compressed format: what its block says and what its encoder needs.
struct CodecFormat {
    CodecFamily family = CodecFamily::ALaw;
    uint32_t rate = 0;            // Hz, the same as the source's
    uint16_t channels = 0;        // the same as the source's
    uint16_t blockBytes = 0;      // nBlockAlign; 1 for MPEG Layer-3, whose frames vary by a padding byte
    uint32_t samplesPerBlock = 1; // source frames per coded block; 1 when any count goes
    uint32_t bitRate = 0;         // bits per second, MPEG Layer-3 only
};

// LAME's 576-frame encoder delay plus the 529 frames of a decoder's filter bank:
// where the input starts in the decoded audio.
constexpr uint32_t kMp3CodecDelayFrames = 1105;

// "IMA ADPCM": the family's name in the chooser and in FormatTag.
const char* codecFamilyName(CodecFamily family);
// The libavcodec encoder behind the family.
const char* codecEncoderName(CodecFamily family);
uint16_t codecFormatTag(CodecFamily family);
// Whether the installed libavcodec has the family's encoder.
bool codecAvailable(CodecFamily family);

// The format the catalogue offers for this family at 16-bit PCM `rate` Hz, `channels`
// channels (and `bitRate` for MPEG Layer-3), or nothing when the family has none there.
std::optional<CodecFormat> offeredCodecFormat(CodecFamily family, int32_t rate, int16_t channels, uint32_t bitRate = 0);
// MPEG Layer-3 constant bit rates offered at `rate` Hz (bits per second); empty where MP3 has no such rate.
std::vector<uint32_t> mp3OfferedBitRates(int32_t rate);

// The whole format block readers expect for the tag, extra bytes included.
std::vector<uint8_t> makeCodecBlock(const CodecFormat& format);
// A block this layer can write audio for; nothing for PCM, unknown tags and
// parameters the encoders cannot meet.
std::optional<CodecFormat> parseCodecBlock(std::span<const uint8_t> block);

// The channel count in the words messages to the user use: 单声道, 立体声, "6 声道".
std::string channelsText(uint32_t channels);

// "44.100 kHz, 4 Bit, Stereo", "8.000 kHz, Mono", "128 kBit/s, 44.100 kHz, Stereo".
std::string describeCodecFormat(const CodecFormat& format);

} // namespace tarvendo::platform
