// A warm Encode takes no memory from operator new: every buffer of a take after the
// first few is counted, for plain PCM, a resampled PCM and a codec format. Nor does
// handing a buffer to the take's writer thread.
#include "CountingNew.h"
#include "EncoderWAV.h"
#include "OfferedFormat.h"
#include "TakeWriter.h"
#include "acm/FormatCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvendo {
namespace {

namespace allocations = testing::allocations;

struct Row {
    const char* name;
    const char* formatTag; // empty: the encoder's default PCM
    const char* formatId;
};

class EncodeAllocations : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override { std::filesystem::remove(m_path); }
    std::string m_path = (std::filesystem::temp_directory_path() / ("encode_alloc_" + std::to_string(::getpid()) + ".wav")).string();
};

TEST(EncodeAllocationsCounting, TheCountingSeesAnAllocation)
{
    allocations::news = 0;
    allocations::counting = true;
    auto* kept = new std::string(64, 'x');
    allocations::counting = false;
    delete kept;
    EXPECT_GE(allocations::news.load(), 1);
}

TEST_P(EncodeAllocations, WarmBuffersTakeNoMemory)
{
    const Row row = GetParam();
    EncoderWAV enc;
    if (*row.formatTag) {
        const auto format = testing::offeredFormat(44100, 2, row.formatTag, row.formatId);
        enc.SetFormat(format.block.data(), int32_t(format.block.size()), format.formatId, format.formatTag);
    }
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, m_path), EncoderWAV::kOk);
    // The capture engine's buffers: 10240 bytes of stereo noise.
    std::vector<int16_t> buffer(5120);
    std::mt19937 random(0xE4C0DE);
    std::uniform_int_distribution<int> sample(-30000, 30000);
    long news = 0;
    for (int n = 0; n < 300; ++n) {
        for (int16_t& s : buffer)
            s = static_cast<int16_t>(sample(random));
        int32_t used = 0;
        allocations::news = 0;
        allocations::counting = n >= 20;
        const int32_t result = enc.Encoder_Encode(buffer.data(), int32_t(buffer.size() * 2), used);
        allocations::counting = false;
        news += allocations::news;
        ASSERT_EQ(result, EncoderWAV::kOk);
        ASSERT_EQ(used, int32_t(buffer.size() * 2));
    }
    EXPECT_EQ(news, 0);
    EXPECT_EQ(enc.Encoder_EncoderClose(), EncoderWAV::kOk);
    EXPECT_GT(std::filesystem::file_size(m_path), 300u * 1000u / (*row.formatTag ? 8u : 1u)) << "nothing was written";
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeAllocations,
                         ::testing::Values(Row{"Pcm", "", ""},
                                           Row{"ResampledPcm", "PCM", "22.050 kHz, 16 Bit, Mono"},
                                           Row{"ImaAdpcm", "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo"}),
                         [](const auto& row) { return std::string(row.param.name); });

// The producer's side of the writer copies into a ring allocated at begin(): pushing
// takes no memory on the producer's thread, whatever the writer thread does meanwhile.
TEST(TakeWriterAllocations, PushTakesNoMemory)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("take_writer_alloc_" + std::to_string(::getpid()) + ".wav")).string();
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path), EncoderWAV::kOk);
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(enc, 44100, 2, [](WriterNotice) {}));
    std::vector<int16_t> buffer(882 * 2); // 20 ms
    std::mt19937 random(0x7A4E);
    std::uniform_int_distribution<int> sample(-30000, 30000);
    allocations::news = 0;
    allocations::offMainThread = 0;
    for (int n = 0; n < 200; ++n) {
        for (int16_t& s : buffer)
            s = static_cast<int16_t>(sample(random));
        allocations::counting = true;
        const TakeWriter::PushResult result = writer.push(buffer);
        allocations::counting = false;
        ASSERT_EQ(result, TakeWriter::PushResult::Ok);
    }
    writer.finish();
    ASSERT_TRUE(writer.waitFinished(std::chrono::seconds(30)));
    // Read once the writer's threads are joined: what they counted meanwhile is all in.
    EXPECT_EQ(allocations::news - allocations::offMainThread, 0);
    EXPECT_EQ(enc.framesInFile(), 200 * 882);
    std::filesystem::remove(path);
}

} // namespace
} // namespace tarvendo
