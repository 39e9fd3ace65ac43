#include "DisplayRefresh.h"
#include "RecordingSurface.h"
#include "clsDraw.h"
#include "clsSmooth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvendo;
using tarvendo::test::Op;
using tarvendo::test::RecordingSurface;
using tarvendo::test::rgb;

namespace {

// The main window's display objects with boxes that write down what is drawn.
struct Window {
    std::vector<Op> log;
    RecordingSurface picFreq{"picFreq", 103, 22, 2, &log};
    RecordingSurface picAmpl{"picAmpl", 103, 22, 2, &log};
    RecordingSurface picVUL{"picVUL", 246, 13, 2, &log};
    RecordingSurface picVUR{"picVUR", 246, 13, 2, &log};
    clsDraw clsVisual;
    clsSmooth clsSmoothL;
    clsSmooth clsSmoothR;
    DisplayRefresh refresh{picFreq, picAmpl, picVUL, picVUR, clsVisual, clsSmoothL, clsSmoothR};
    std::optional<std::uintmax_t> fileSize = 0;

    Window()
    {
        clsSmoothL.SmoothNew(3);
        clsSmoothR.SmoothNew(3);
        refresh.setFileSizeReader([this](const std::filesystem::path&) { return fileSize; });
    }

    const StatusTexts& record(const std::vector<int16_t>& buffer, int32_t channels = 2, int64_t ms = 0)
    {
        return refresh.recordingTick(buffer, channels, "out.wav", ms);
    }

    // The meter bar's right edge and colour of the last tick.
    std::pair<int32_t, Colour> meter(const RecordingSurface& box) const
    {
        const auto fills = box.ops(Op::Fill);
        return fills.empty() ? std::pair<int32_t, Colour>{-1, 0} : std::pair{fills.back().c, fills.back().colour};
    }
};

} // namespace

TEST(DisplayRefresh, IdleTickWritesTheZeroTextsAndDrawsNothing)
{
    Window w;
    w.fileSize = 12345;
    w.record(std::vector<int16_t>(1024, 1000), 2, 9000);
    w.log.clear();
    const StatusTexts& texts = w.refresh.tick(false, std::vector<int16_t>(1024, 1000), 2, "out.wav", 9000);
    EXPECT_EQ(texts.fileSize, "文件大小: 0 Bytes");
    EXPECT_EQ(texts.length, "长度: 0:00");
    EXPECT_TRUE(w.log.empty());
}

TEST(DisplayRefresh, RecordingTickDrawsInOrder)
{
    Window w;
    w.record(std::vector<int16_t>(5120, 1000));
    std::vector<std::string> order;
    for (const Op& op : w.log)
        if (order.empty() || order.back() != op.surface)
            order.push_back(op.surface);
    EXPECT_EQ(order, (std::vector<std::string>{"picAmpl", "picFreq", "picVUL", "picVUR"}));
}

TEST(DisplayRefresh, StatusTextsWhileRecording)
{
    Window w;
    w.fileSize = 5000000;
    const StatusTexts& texts = w.record(std::vector<int16_t>(1024), 2, 61500);
    EXPECT_EQ(texts.fileSize, "文件大小: 4.8 MB");
    EXPECT_EQ(texts.length, "长度: 1:02");
    w.fileSize = 44;
    w.record(std::vector<int16_t>(1024), 2, 2500);
    EXPECT_EQ(w.refresh.texts().fileSize, "文件大小: 44 bytes");
    EXPECT_EQ(w.refresh.texts().length, "长度: 0:02");
}

TEST(DisplayRefresh, UnreadableSizeShowsTheLastKnownOne)
{
    Window w;
    w.fileSize = 2048;
    w.record(std::vector<int16_t>(1024));
    w.fileSize.reset();
    EXPECT_EQ(w.record(std::vector<int16_t>(1024)).fileSize, "文件大小: 2 KB");
    // A new recording does not inherit the old file's size.
    w.refresh.idleTick();
    EXPECT_EQ(w.record(std::vector<int16_t>(1024)).fileSize, "文件大小: 0 bytes");
}

TEST(DisplayRefresh, ReadsTheSizeOfTheFileOnDisk)
{
    Window w;
    w.refresh.setFileSizeReader({}); // back to the file system
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvendo-display-" + std::to_string(::getpid()) + ".wav");
    {
        std::ofstream file(path, std::ios::binary);
        file << std::string(3000, 'x');
    }
    EXPECT_EQ(w.refresh.recordingTick(std::vector<int16_t>(1024), 2, path, 0).fileSize, "文件大小: 3 KB");
    std::filesystem::remove(path);
    EXPECT_EQ(w.refresh.recordingTick(std::vector<int16_t>(1024), 2, path, 0).fileSize, "文件大小: 3 KB");
}

TEST(DisplayRefresh, StereoMetersReadTheirOwnChannel)
{
    Window w;
    std::vector<int16_t> buffer(1024);
    for (std::size_t i = 0; i < buffer.size(); i += 2) {
        buffer[i] = 16384;      // left: level 0.5
        buffer[i + 1] = -32768; // right: level 1
    }
    w.record(buffer, 2);
    EXPECT_EQ(w.meter(w.picVUL), std::pair(123, rgb(225, 168, 34)));
    EXPECT_EQ(w.meter(w.picVUR), std::pair(246, rgb(255, 0, 0)));
}

TEST(DisplayRefresh, MonoMetersShowTheSameLevel)
{
    Window w;
    std::vector<int16_t> buffer(1024);
    buffer[1] = 16384; // an odd index: the right channel in stereo
    w.record(buffer, 1);
    EXPECT_EQ(w.meter(w.picVUL), std::pair(123, rgb(225, 168, 34)));
    EXPECT_EQ(w.meter(w.picVUR), w.meter(w.picVUL));
}

TEST(DisplayRefresh, SilenceGivesEmptyMeters)
{
    Window w;
    w.record(std::vector<int16_t>(1024, 0));
    EXPECT_EQ(w.meter(w.picVUL).first, 0);
    EXPECT_EQ(w.meter(w.picVUR).first, 0);
}

TEST(DisplayRefresh, MetersAverageTheLastThreeTicks)
{
    Window w;
    const std::vector<int16_t> silence(1024, 0);
    const std::vector<int16_t> loudest(1024, -32768);
    w.record(silence);
    w.record(silence);
    w.record(loudest);
    // (1 + 1 + 32768) / 3 / 32768 of 246 pixels.
    EXPECT_EQ(w.meter(w.picVUL).first, 82);
    w.record(loudest);
    EXPECT_EQ(w.meter(w.picVUL).first, 164);
    w.record(loudest);
    EXPECT_EQ(w.meter(w.picVUL), std::pair(246, rgb(255, 0, 0)));
    EXPECT_EQ(w.meter(w.picVUR), std::pair(246, rgb(255, 0, 0)));
}
