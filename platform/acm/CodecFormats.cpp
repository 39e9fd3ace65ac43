/*
 * Translates between a codec family, the parameters its encoder needs and the raw format block
 * that describes the result. Going out, offeredCodecFormat() fills a CodecFormat from the source's
 * rate and channel count, and makeCodecBlock() turns that into a header plus extra bytes. Coming
 * back, parseCodecBlock() accepts such bytes where they agree with the same constants and size
 * formulas. Both directions share the helpers in the unnamed namespace, so changing a formula
 * there changes what is written and what is accepted together. Nothing here keeps state between
 * calls.
 */
#include "acm/CodecFormats.h"
#include "acm/FormatCatalogue.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

namespace tarvendo::platform {
namespace {

// Block size and sample count are fixed for GSM, so the byte rate follows from the sample rate
// alone: 8000 * 65 / 320 = 1625 bytes per second.
constexpr uint32_t kGsmBlockBytes = 65;
constexpr uint32_t kGsmSamplesPerBlock = 320;
constexpr std::array<uint32_t, 4> kGsmRates = {8000, 11025, 22050, 44100};

// The seven predictor pairs every Microsoft ADPCM block carries (scaled by 256).
constexpr std::array<std::array<int16_t, 2>, 7> kMsAdpcmCoefficients = {
    {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}}};

constexpr uint16_t MPEGLAYER3_ID_MPEG = 1;
constexpr uint32_t MPEGLAYER3_FLAG_PADDING_ISO = 0; // LAME pads frames the ISO way

// MPEG-1 rates code 1152 frames per audio frame; MPEG-2 and 2.5 code 576.
enum class MpegVersion { None, Mpeg1, Mpeg2 };

// Matches exact rates without rounding to a neighbour: 44100 gives Mpeg1, 22050 gives Mpeg2, 96000
// gives None. The bit rate functions turn None into a refusal or an empty list.
MpegVersion mpegVersion(uint32_t rate)
{
    switch (rate) {
    case 32000: case 44100: case 48000:
        return MpegVersion::Mpeg1;
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000:
        return MpegVersion::Mpeg2;
    default:
        return MpegVersion::None;
    }
}

// Takes kbit/s, while CodecFormat holds bits per second. These tables are wider than the lists in
// mp3OfferedBitRates(), so a block with 40 kbit/s at 44100 Hz passes here although the catalogue
// does not list it.
bool mp3BitRateAllowed(MpegVersion version, uint32_t kbps)
{
    static constexpr std::array<uint32_t, 14> mpeg1 = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr std::array<uint32_t, 14> mpeg2 = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    const auto& table = version == MpegVersion::Mpeg1 ? mpeg1 : mpeg2;
    return version != MpegVersion::None && std::find(table.begin(), table.end(), kbps) != table.end();
}

// Bytes of one MP3 frame without its padding byte.
uint32_t mp3FrameBytes(uint32_t rate, uint32_t bitRate)
{
    // The division drops the fraction: 128000 bit/s at 44100 Hz gives 144 * 128000 / 44100 = 417.
    const uint32_t perFrame = mpegVersion(rate) == MpegVersion::Mpeg1 ? 144 : 72;
    return perFrame * bitRate / rate;
}

// 256 bytes per channel per 11.025 kHz, as the system codecs choose; the encoder
// wants a power of two.
uint16_t adpcmBlockBytes(uint32_t rate, uint16_t channels)
{
    // The rate step is a whole number of at least 1, so 8000 Hz mono wants 256 bytes, and 44100 Hz
    // stereo wants 256 * 2 * 4 = 2048.
    const uint32_t wanted = 256u * channels * std::max<uint32_t>(1, rate / 11025);
    uint32_t bytes = 32;
    // Doubles while the next power of two still fits, which rounds down to a power of two. The cap
    // of 8192 matches the upper limit in validAdpcmBlock(), so sizes chosen here pass that check.
    while (bytes * 2 <= std::min<uint32_t>(wanted, 8192))
        bytes *= 2;
    return static_cast<uint16_t>(bytes);
}

// Frames per block: a header of 4 (IMA) or 7 (MS) bytes per channel holds the
// first one (IMA) or two (MS) samples; the rest are nibbles.
uint32_t imaSamplesPerBlock(uint32_t blockBytes, uint16_t channels)
{
    // Two nibbles per byte, shared among the channels: 2048 bytes in stereo give (2048 - 8) * 2 /
    // 2 + 1 = 2041. The block must be larger than its headers, or the unsigned subtraction wraps.
    return (blockBytes - 4u * channels) * 2 / channels + 1;
}
uint32_t msSamplesPerBlock(uint32_t blockBytes, uint16_t channels)
{
    // Same rule with the larger header: 2048 bytes in stereo give (2048 - 14) * 2 / 2 + 2 = 2036.
    return (blockBytes - 7u * channels) * 2 / channels + 2;
}

// Run this before the samples-per-block formulas on a block size read from outside: the last test
// keeps their subtraction above zero. A power of two shares no bit with the number below it, so
// 2048 & 2047 is 0 and passes, while 3000 fails.
bool validAdpcmBlock(uint32_t blockBytes, uint16_t channels, uint32_t headerBytesPerChannel)
{
    return blockBytes >= 32 && blockBytes <= 8192 && (blockBytes & (blockBytes - 1)) == 0 &&
           blockBytes > headerBytesPerChannel * channels;
}

uint32_t averageBytesPerSecond(const CodecFormat& f)
{
    switch (f.family) {
    case CodecFamily::ALaw:
    case CodecFamily::MuLaw:
        return f.rate * f.channels;
    case CodecFamily::MpegLayer3:
        return f.bitRate / 8;
    default:
        // The product is taken in 64 bits because a high rate times an 8192-byte block can exceed
        // 32 bits. IMA at 44100 Hz stereo gives 44100 * 2048 / 2041 = 44251, rounded down.
        // samplesPerBlock must not be zero; its default of 1 covers a format that leaves it unset.
        return static_cast<uint32_t>(uint64_t{f.rate} * f.blockBytes / f.samplesPerBlock);
    }
}

uint16_t bitsPerSample(CodecFamily family)
{
    switch (family) {
    case CodecFamily::ALaw:
    case CodecFamily::MuLaw:
        return 8;
    case CodecFamily::ImaAdpcm:
    case CodecFamily::MsAdpcm:
        return 4;
    default:
        return 0; // no fixed bits per sample
    }
}

} // namespace

const char* codecFamilyName(CodecFamily family)
{
    switch (family) {
    case CodecFamily::ALaw: return "CCITT A-Law";
    case CodecFamily::MuLaw: return "CCITT u-Law";
    case CodecFamily::ImaAdpcm: return "IMA ADPCM";
    case CodecFamily::MsAdpcm: return "Microsoft ADPCM";
    case CodecFamily::Gsm610: return "GSM 6.10";
    case CodecFamily::MpegLayer3: return "MPEG Layer-3";
    }
    return "";
}

const char* codecEncoderName(CodecFamily family)
{
    switch (family) {
    case CodecFamily::ALaw: return "pcm_alaw";
    case CodecFamily::MuLaw: return "pcm_mulaw";
    case CodecFamily::ImaAdpcm: return "adpcm_ima_wav";
    case CodecFamily::MsAdpcm: return "adpcm_ms";
    case CodecFamily::Gsm610: return "libgsm_ms";
    case CodecFamily::MpegLayer3: return "libmp3lame";
    }
    return "";
}

uint16_t codecFormatTag(CodecFamily family)
{
    switch (family) {
    case CodecFamily::ALaw: return WAVE_FORMAT_ALAW;
    case CodecFamily::MuLaw: return WAVE_FORMAT_MULAW;
    case CodecFamily::ImaAdpcm: return WAVE_FORMAT_IMA_ADPCM;
    case CodecFamily::MsAdpcm: return WAVE_FORMAT_ADPCM;
    case CodecFamily::Gsm610: return WAVE_FORMAT_GSM610;
    case CodecFamily::MpegLayer3: return WAVE_FORMAT_MPEGLAYER3;
    }
    return 0;
}

bool codecAvailable(CodecFamily family)
{
    // Asked by name at run time, because some of these encoders wrap external libraries that a
    // libavcodec build may lack. A missing one makes offeredCodecFormat() return nothing, so the
    // family drops out of the catalogue.
    return avcodec_find_encoder_by_name(codecEncoderName(family)) != nullptr;
}

std::vector<uint32_t> mp3OfferedBitRates(int32_t rate)
{
    // Has to come before the cast below, which would turn a negative rate into a large positive
    // one.
    if (rate < 1)
        return {};
    switch (mpegVersion(static_cast<uint32_t>(rate))) {
    case MpegVersion::Mpeg1:
        return {64000, 96000, 128000, 160000, 192000, 256000, 320000};
    case MpegVersion::Mpeg2:
        // Mpeg2 covers two groups of rates: 16000 Hz and up get the higher list, while 8000, 11025
        // and 12000 Hz stop at 64000 bit/s. Keep each entry within the tables of
        // mp3BitRateAllowed(), or parseCodecBlock() will refuse a block the catalogue offers.
        if (rate >= 16000)
            return {32000, 48000, 64000, 96000, 128000, 160000};
        return {8000, 16000, 24000, 32000, 48000, 64000};
    case MpegVersion::None:
        break;
    }
    return {};
}

std::optional<CodecFormat> offeredCodecFormat(CodecFamily family, int32_t rate, int16_t channels, uint32_t bitRate)
{
    // Rate and channels are signed here, so this check also makes the casts below lossless.
    if (rate < 1 || channels < 1 || channels > 2 || !codecAvailable(family))
        return std::nullopt;
    CodecFormat f;
    f.family = family;
    f.rate = static_cast<uint32_t>(rate);
    f.channels = static_cast<uint16_t>(channels);
    switch (family) {
    case CodecFamily::ALaw:
    case CodecFamily::MuLaw:
        // One byte per sample, so a block is a single frame and samplesPerBlock keeps its default
        // of 1.
        f.blockBytes = f.channels;
        break;
    case CodecFamily::ImaAdpcm:
        f.blockBytes = adpcmBlockBytes(f.rate, f.channels);
        f.samplesPerBlock = imaSamplesPerBlock(f.blockBytes, f.channels);
        break;
    case CodecFamily::MsAdpcm:
        f.blockBytes = adpcmBlockBytes(f.rate, f.channels);
        f.samplesPerBlock = msSamplesPerBlock(f.blockBytes, f.channels);
        break;
    case CodecFamily::Gsm610:
        // Mono only, and only at the listed rates; stereo sources get no GSM entry rather than a
        // downmix.
        if (channels != 1 || std::find(kGsmRates.begin(), kGsmRates.end(), f.rate) == kGsmRates.end())
            return std::nullopt;
        f.blockBytes = kGsmBlockBytes;
        f.samplesPerBlock = kGsmSamplesPerBlock;
        break;
    case CodecFamily::MpegLayer3: {
        const auto offered = mp3OfferedBitRates(rate);
        // The bit rate has to be one of the offered values exactly. The default argument of 0 is
        // not among them, so MPEG Layer-3 needs an explicit rate.
        if (std::find(offered.begin(), offered.end(), bitRate) == offered.end())
            return std::nullopt;
        f.blockBytes = 1;
        f.samplesPerBlock = mpegVersion(f.rate) == MpegVersion::Mpeg1 ? 1152 : 576;
        f.bitRate = bitRate;
        break;
    }
    }
    return f;
}

std::vector<uint8_t> makeCodecBlock(const CodecFormat& f)
{
    WaveFormatEx head;
    head.wFormatTag = codecFormatTag(f.family);
    head.nChannels = f.channels;
    head.nSamplesPerSec = f.rate;
    head.nAvgBytesPerSec = averageBytesPerSecond(f);
    head.nBlockAlign = f.blockBytes;
    head.wBitsPerSample = bitsPerSample(f.family);
    std::vector<uint8_t> extra;
    switch (f.family) {
    case CodecFamily::ALaw:
    case CodecFamily::MuLaw:
        break;
    case CodecFamily::ImaAdpcm:
    case CodecFamily::Gsm610:
        // The extra bytes are just the samples per block. The largest IMA count, 8192 bytes in
        // mono, is 16377, so the cast to 16 bits loses nothing.
        appendLe16(extra, static_cast<uint16_t>(f.samplesPerBlock));
        break;
    case CodecFamily::MsAdpcm:
        appendLe16(extra, static_cast<uint16_t>(f.samplesPerBlock));
        // The pair count precedes the pairs, making 2 + 2 + 7 * 4 = 32 extra bytes, the minimum
        // parseCodecBlock() demands. Negative coefficients go out as two's complement, -256 as
        // 0xFF00.
        appendLe16(extra, static_cast<uint16_t>(kMsAdpcmCoefficients.size()));
        for (const auto& pair : kMsAdpcmCoefficients) {
            appendLe16(extra, static_cast<uint16_t>(pair[0]));
            appendLe16(extra, static_cast<uint16_t>(pair[1]));
        }
        break;
    case CodecFamily::MpegLayer3:
        // These five fields add up to 2 + 4 + 2 + 2 + 2 = 12 bytes, the size parseCodecBlock()
        // requires. Their order is the layout, so none may be moved.
        appendLe16(extra, MPEGLAYER3_ID_MPEG);
        appendLe32(extra, MPEGLAYER3_FLAG_PADDING_ISO);
        appendLe16(extra, static_cast<uint16_t>(mp3FrameBytes(f.rate, f.bitRate)));
        appendLe16(extra, 1); // frames per block
        appendLe16(extra, static_cast<uint16_t>(kMp3CodecDelayFrames));
        break;
    }
    // Must be set after the extra bytes are complete and before bytes() serialises the header,
    // since readers rely on it to know how much follows.
    head.cbSize = static_cast<uint16_t>(extra.size());
    std::vector<uint8_t> block = head.bytes();
    block.insert(block.end(), extra.begin(), extra.end());
    return block;
}

std::optional<CodecFormat> parseCodecBlock(std::span<const uint8_t> block)
{
    WaveFormatEx head;
    // parse() fails on fewer than 18 bytes, so the subspan below stays inside the block.
    if (!WaveFormatEx::parse(block, head) || head.nChannels < 1 || head.nChannels > 2 || head.nSamplesPerSec < 1)
        return std::nullopt;
    const auto extra = block.subspan(kWaveFormatExBytes);
    // From here on a cbSize test is also a bounds test: the cases below check cbSize before they
    // read from extra. Bytes beyond cbSize are tolerated and ignored.
    if (extra.size() < head.cbSize)
        return std::nullopt;
    CodecFormat f;
    f.rate = head.nSamplesPerSec;
    f.channels = head.nChannels;
    f.blockBytes = head.nBlockAlign;
    switch (head.wFormatTag) {
    case WAVE_FORMAT_ALAW:
    case WAVE_FORMAT_MULAW:
        f.family = head.wFormatTag == WAVE_FORMAT_ALAW ? CodecFamily::ALaw : CodecFamily::MuLaw;
        if (head.wBitsPerSample != 8 || head.nBlockAlign != head.nChannels)
            return std::nullopt;
        break;
    case WAVE_FORMAT_IMA_ADPCM:
        f.family = CodecFamily::ImaAdpcm;
        if (head.wBitsPerSample != 4 || head.cbSize < 2 || !validAdpcmBlock(f.blockBytes, f.channels, 4))
            return std::nullopt;
        f.samplesPerBlock = readLe16(extra.data());
        // The stored count must equal what the block size implies; 2048 bytes in stereo pass only
        // with 2041.
        if (f.samplesPerBlock != imaSamplesPerBlock(f.blockBytes, f.channels))
            return std::nullopt;
        break;
    case WAVE_FORMAT_ADPCM: {
        f.family = CodecFamily::MsAdpcm;
        if (head.wBitsPerSample != 4 || head.cbSize < 32 || !validAdpcmBlock(f.blockBytes, f.channels, 7))
            return std::nullopt;
        f.samplesPerBlock = readLe16(extra.data());
        if (f.samplesPerBlock != msSamplesPerBlock(f.blockBytes, f.channels) ||
            readLe16(extra.data() + 2) != kMsAdpcmCoefficients.size())
            return std::nullopt;
        // The encoder predicts with the standard pairs only.
        for (size_t i = 0; i < kMsAdpcmCoefficients.size(); ++i) {
            // Pair i sits at offset 4 + 4 * i, after the two counts. The last one ends at byte 32,
            // which the cbSize test above covers. The cast back to int16_t restores the sign
            // before comparing.
            if (static_cast<int16_t>(readLe16(extra.data() + 4 + 4 * i)) != kMsAdpcmCoefficients[i][0] ||
                static_cast<int16_t>(readLe16(extra.data() + 6 + 4 * i)) != kMsAdpcmCoefficients[i][1])
                return std::nullopt;
        }
        break;
    }
    case WAVE_FORMAT_GSM610:
        f.family = CodecFamily::Gsm610;
        if (head.nChannels != 1 || head.nBlockAlign != kGsmBlockBytes || head.cbSize < 2 ||
            readLe16(extra.data()) != kGsmSamplesPerBlock)
            return std::nullopt;
        f.samplesPerBlock = kGsmSamplesPerBlock;
        break;
    case WAVE_FORMAT_MPEGLAYER3: {
        f.family = CodecFamily::MpegLayer3;
        const MpegVersion version = mpegVersion(f.rate);
        // The header carries bytes per second, so 16000 becomes 128000 bit/s. The test below wants
        // whole kbit/s before dividing by 1000, as a remainder would otherwise vanish unnoticed.
        f.bitRate = head.nAvgBytesPerSec * 8;
        if (head.cbSize < 12 || readLe16(extra.data()) != MPEGLAYER3_ID_MPEG || f.bitRate % 1000 != 0 ||
            !mp3BitRateAllowed(version, f.bitRate / 1000))
            return std::nullopt;
        // An unsupported rate was already refused by mp3BitRateAllowed(), so anything not Mpeg1 is
        // Mpeg2 here.
        f.samplesPerBlock = version == MpegVersion::Mpeg1 ? 1152 : 576;
        break;
    }
    default:
        return std::nullopt;
    }
    return f;
}

std::string channelsText(uint32_t channels)
{
    if (channels == 1)
        return "单声道";
    if (channels == 2)
        return "立体声";
    return std::to_string(channels) + " 声道";
}

std::string describeCodecFormat(const CodecFormat& format)
{
    WaveFormatEx head;
    // Going through the serialised block keeps this text identical to what describeFormat() says
    // for the same bytes. The result needs no check, since makeCodecBlock() writes at least the 18
    // header bytes.
    WaveFormatEx::parse(makeCodecBlock(format), head);
    return describeFormat(head);
}

} // namespace tarvendo::platform
