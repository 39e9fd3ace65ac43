// The catalogue's offers, their format blocks as readers expect them, and the
// streams' block-aligned conversion with the end completing the last block.
#include "acm/AcmStream.h"
#include "acm/CodecFormats.h"
#include "acm/FormatCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace tarvendo::platform {
namespace {

std::vector<FormatChoice> family(const std::vector<FormatChoice>& all, const std::string& tag)
{
    std::vector<FormatChoice> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& f) { return f.formatTag == tag; });
    return out;
}

uint16_t extra16(const FormatChoice& f, size_t offset) { return readLe16(f.block.data() + 18 + offset); }

TEST(FormatCatalogue, FamiliesInTheirOrderAndEachTogether)
{
    const auto all = formatsFor(44100, 2);
    std::vector<std::string> order;
    for (const auto& f : all)
        if (order.empty() || order.back() != f.formatTag)
            order.push_back(f.formatTag);
    const std::vector<std::string> want = {"PCM",       "CCITT A-Law",     "CCITT u-Law",
                                           "IMA ADPCM", "Microsoft ADPCM", "MPEG Layer-3"};
    EXPECT_EQ(order, want) << "GSM 6.10 is for mono sources only";
    EXPECT_TRUE(formatsFor(0, 2).empty());
    EXPECT_TRUE(formatsFor(44100, 0).empty());
}

TEST(FormatCatalogue, PcmAtTheStandardRatesAndTheSourceRate)
{
    for (int32_t rate : {44100, 12345}) {
        std::set<uint32_t> rates;
        for (const auto& f : family(formatsFor(rate, 1), "PCM")) {
            WaveFormatEx h;
            ASSERT_TRUE(WaveFormatEx::parse(f.block, h));
            EXPECT_EQ(f.block.size(), 18u);
            rates.insert(h.nSamplesPerSec);
        }
        std::set<uint32_t> want = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
        want.insert(uint32_t(rate));
        EXPECT_EQ(rates, want) << rate;
        EXPECT_EQ(family(formatsFor(rate, 1), "PCM").size(), want.size() * 4) << "8 and 16 bits, mono and stereo";
    }
}

// The blocks that standard readers expect, field by field.
TEST(FormatCatalogue, CompressedBlocks)
{
    struct Case {
        int32_t rate;
        int16_t channels;
        std::string tag, id;
        uint16_t formatTag, blockAlign, bits;
        uint32_t avgBytes;
        std::vector<uint16_t> extra; // the cbSize bytes as 16-bit words
    };
    const std::vector<Case> cases = {
        {44100, 2, "CCITT A-Law", "44.100 kHz, 8 Bit, Stereo", 6, 2, 8, 88200, {}},
        {8000, 1, "CCITT u-Law", "8.000 kHz, 8 Bit, Mono", 7, 1, 8, 8000, {}},
        {44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo", 0x11, 2048, 4, 44100 * 2048 / 2041, {2041}},
        {8000, 1, "IMA ADPCM", "8.000 kHz, 4 Bit, Mono", 0x11, 256, 4, 8000 * 256 / 505, {505}},
        {22050, 1, "Microsoft ADPCM", "22.050 kHz, 4 Bit, Mono", 2, 512, 4, 22050 * 512 / 1012,
         {1012, 7, 256, 0, 512, 0xFF00, 0, 0, 192, 64, 240, 0, 460, 0xFF30, 392, 0xFF18}},
        {44100, 2, "Microsoft ADPCM", "44.100 kHz, 4 Bit, Stereo", 2, 2048, 4, 44100 * 2048 / 2036,
         {2036, 7, 256, 0, 512, 0xFF00, 0, 0, 192, 64, 240, 0, 460, 0xFF30, 392, 0xFF18}},
        {8000, 1, "GSM 6.10", "8.000 kHz, Mono", 0x31, 65, 0, 1625, {320}},
        {11025, 1, "GSM 6.10", "11.025 kHz, Mono", 0x31, 65, 0, 11025 * 65 / 320, {320}},
        // wID 1, fdwFlags 0 (ISO padding), nBlockSize, nFramesPerBlock 1, nCodecDelay
        {44100, 2, "MPEG Layer-3", "128 kBit/s, 44.100 kHz, Stereo", 0x55, 1, 0, 16000, {1, 0, 0, 417, 1, 1105}},
        {22050, 1, "MPEG Layer-3", "32 kBit/s, 22.050 kHz, Mono", 0x55, 1, 0, 4000, {1, 0, 0, 104, 1, 1105}},
    };
    for (const auto& c : cases) {
        const auto all = formatsFor(c.rate, c.channels);
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const auto& f) { return f.formatTag == c.tag && f.formatId == c.id; });
        ASSERT_NE(it, all.end()) << c.tag << " " << c.id;
        WaveFormatEx h;
        ASSERT_TRUE(WaveFormatEx::parse(it->block, h));
        EXPECT_EQ(h.wFormatTag, c.formatTag) << c.id;
        EXPECT_EQ(h.nChannels, uint16_t(c.channels)) << c.id;
        EXPECT_EQ(h.nSamplesPerSec, uint32_t(c.rate)) << c.id;
        EXPECT_EQ(h.nAvgBytesPerSec, c.avgBytes) << c.tag << " " << c.id;
        EXPECT_EQ(h.nBlockAlign, c.blockAlign) << c.tag << " " << c.id;
        EXPECT_EQ(h.wBitsPerSample, c.bits) << c.id;
        ASSERT_EQ(h.cbSize, c.extra.size() * 2) << c.tag;
        ASSERT_EQ(it->block.size(), 18u + h.cbSize);
        for (size_t i = 0; i < c.extra.size(); ++i)
            EXPECT_EQ(extra16(*it, 2 * i), c.extra[i]) << c.tag << " " << c.id << " word " << i;
    }
}

TEST(FormatCatalogue, GsmOnlyForMonoAtItsRates)
{
    const std::map<std::pair<int32_t, int16_t>, bool> offered = {
        {{8000, 1}, true},   {{11025, 1}, true},  {{22050, 1}, true}, {{44100, 1}, true},
        {{16000, 1}, false}, {{48000, 1}, false}, {{8000, 2}, false}, {{44100, 2}, false}};
    for (const auto& [source, want] : offered)
        EXPECT_EQ(family(formatsFor(source.first, source.second), "GSM 6.10").size(), want ? 1u : 0u)
            << source.first << " Hz, " << source.second << " channels";
}

TEST(FormatCatalogue, Mp3AtItsRatesWithConstantBitRates)
{
    for (int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        const auto mp3 = family(formatsFor(rate, 2), "MPEG Layer-3");
        ASSERT_FALSE(mp3.empty()) << rate;
        for (const auto& f : mp3) {
            WaveFormatEx h;
            WaveFormatEx::parse(f.block, h);
            const uint32_t kbps = h.nAvgBytesPerSec * 8 / 1000;
            EXPECT_LE(kbps, rate >= 32000 ? 320u : 160u) << rate;
            EXPECT_GE(kbps, rate >= 32000 ? 32u : 8u) << rate;
        }
    }
    for (int32_t rate : {7999, 20000, 96000})
        EXPECT_TRUE(family(formatsFor(rate, 2), "MPEG Layer-3").empty()) << rate;
}

// A stored block is reached again only when its encoder can keep every promise in it.
TEST(FormatCatalogue, BlocksTheEncodersCannotKeepAreRefused)
{
    const auto source = makePcmFormat(44100, 2, 16);
    const auto all = formatsFor(44100, 2);
    for (const auto& f : all)
        EXPECT_NE(makeConverter(source, f.block), nullptr) << f.formatTag << " " << f.formatId;

    const auto ima = family(all, "IMA ADPCM").front().block;
    const auto ms = family(all, "Microsoft ADPCM").front().block;
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        size_t offset;
        uint16_t value;
    } cases[] = {
        {"IMA samples per block off by one", ima, 18, 2040},
        {"IMA block not a power of two", ima, 12, 2000},
        {"IMA at another rate than the source", ima, 4, 22050},
        {"MS coefficient changed", ms, 18 + 4, 255},
        {"MS with six coefficient pairs", ms, 18 + 2, 6},
        {"unknown tag", ima, 0, 0x1234},
    };
    for (auto& c : cases) {
        c.block[c.offset] = uint8_t(c.value & 0xFF);
        c.block[c.offset + 1] = uint8_t(c.value >> 8);
        EXPECT_EQ(makeConverter(source, c.block), nullptr) << c.what;
    }
    EXPECT_EQ(makeConverter(makePcmFormat(22050, 2, 16), ima), nullptr) << "a codec keeps the source's rate";
    EXPECT_EQ(makeConverter(makePcmFormat(44100, 1, 16), ima), nullptr) << "and its channels";
}

// BLOCKALIGN takes whole blocks only and says so; END takes the rest and completes its block.
TEST(AcmStreamConvert, WholeBlocksThenTheEndCompletesTheLastOne)
{
    const auto source = makePcmFormat(44100, 2, 16);
    const auto ima = family(formatsFor(44100, 2), "IMA ADPCM").front().block;
    std::unique_ptr<AcmStream> stream;
    ASSERT_EQ(AcmStream::open(stream, source, ima), 0);
    EXPECT_EQ(stream->sourceBlockBytes(), 2041u * 4);

    std::vector<uint8_t> src(10240, 0x11), dst(0);
    uint32_t dstBytes = 0;
    ASSERT_EQ(stream->size(uint32_t(src.size()), dstBytes), 0);
    dst.resize(dstBytes);
    AcmStreamHeader h;
    h.pbSrc = src.data();
    h.cbSrcLength = uint32_t(src.size());
    h.pbDst = dst.data();
    h.cbDstLength = dstBytes;
    EXPECT_EQ(stream->convert(h, ACM_STREAMCONVERTF_BLOCKALIGN), ACMERR_UNPREPARED);
    ASSERT_EQ(stream->prepareHeader(h), 0);

    ASSERT_EQ(stream->convert(h, ACM_STREAMCONVERTF_BLOCKALIGN), 0);
    EXPECT_EQ(h.cbSrcLengthUsed, 8164u) << "one block of 2041 frames; 519 frames left unused";
    EXPECT_EQ(h.cbDstLengthUsed, 2048u);

    h.cbSrcLength = 10240 - 8164;
    ASSERT_EQ(stream->convert(h, ACM_STREAMCONVERTF_END), 0);
    EXPECT_EQ(h.cbSrcLengthUsed, 10240u - 8164u);
    EXPECT_EQ(h.cbDstLengthUsed, 2048u) << "the 519 frames fill a whole block, completed with silence";

    h.cbSrcLength = uint32_t(src.size()) + 1;
    EXPECT_EQ(stream->convert(h, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_INVALPARAM) << "more than prepared";
    EXPECT_EQ(stream->unprepareHeader(h), 0);
}

} // namespace
} // namespace tarvendo::platform
