// A recording tick takes no memory once warm: every operator new of this executable is
// counted while a tick runs, with plain surfaces and with the window's real picture boxes.
#include "CountingNew.h"
#include "DisplayRefresh.h"
#include "PictureBox.h"
#include "TestSeed.h"
#include "clsDraw.h"
#include "clsSmooth.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <unistd.h>
#include <vector>

namespace tarvendo {
namespace {

namespace allocations = testing::allocations;

// Draws nowhere, remembers nothing: only the display's own code runs.
class NullSurface : public DrawSurface {
public:
    NullSurface(std::int32_t outerW, std::int32_t outerH) : m_outerW(outerW), m_outerH(outerH) {}
    std::int32_t innerWidth() const override { return m_outerW - 4; }
    std::int32_t innerHeight() const override { return m_outerH - 4; }
    std::int32_t outerWidth() const override { return m_outerW; }
    std::int32_t outerHeight() const override { return m_outerH; }
    void clear() override { ++calls; }
    void setPenColor(Colour) override { ++calls; }
    void fillRect(std::int32_t, std::int32_t, std::int32_t, std::int32_t, Colour) override { ++calls; }
    void rectangle(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { ++calls; }
    void moveTo(std::int32_t, std::int32_t) override { ++calls; }
    void lineTo(std::int32_t, std::int32_t) override { ++calls; }
    long calls = 0;

private:
    std::int32_t m_outerW;
    std::int32_t m_outerH;
};

// The output file grows as a take's does, so the size text runs through bytes, KB and MB.
class GrowingFile {
public:
    GrowingFile() : m_path(std::filesystem::temp_directory_path() / ("tick_alloc_" + std::to_string(::getpid()))) {}
    ~GrowingFile() { std::filesystem::remove(m_path); }
    const std::filesystem::path& path() const { return m_path; }
    void resize(std::uintmax_t bytes) { std::filesystem::resize_file(m_path, bytes); }
    void create() { std::ofstream(m_path, std::ios::binary).put('\0'); }

private:
    std::filesystem::path m_path;
};

struct Take {
    std::vector<std::int16_t> buffer = std::vector<std::int16_t>(5120);
    std::mt19937 random{testing::testSeed(0x71C4'A110)};

    // Noise, with a full-scale sample now and then so that the clip lights and held peaks move.
    void next(std::int32_t tick)
    {
        std::uniform_int_distribution<int> sample(-20000, 20000);
        for (std::int16_t& s : buffer)
            s = static_cast<std::int16_t>(sample(random) * (tick % 7 + 1) / 7);
        if (tick % 50 == 0)
            buffer[std::size_t(tick) % buffer.size()] = -32768;
    }
};

// Ticks a take of `ticks` ticks and counts what the ticks after the first `warm` allocate.
template <typename Surface> long newsInTicks(Surface& freq, Surface& ampl, Surface& vuL, Surface& vuR,
                                             std::int32_t channels, int warm, int ticks, void (*between)() = nullptr)
{
    clsDraw visual;
    clsSmooth smoothL;
    clsSmooth smoothR;
    smoothL.SmoothNew(3);
    smoothR.SmoothNew(3);
    DisplayRefresh refresh(freq, ampl, vuL, vuR, visual, smoothL, smoothR);
    GrowingFile file;
    file.create();
    Take take;
    long news = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        take.next(tick);
        // About 176 KB a second in 25 ms ticks, and a jump past a megabyte half way.
        file.resize(std::uintmax_t(tick) * 4410 + (tick > ticks / 2 ? 1u << 21 : 0u));
        const bool counted = tick >= warm;
        allocations::news = 0;
        allocations::counting = counted;
        refresh.recordingTick(take.buffer, channels, file.path(), std::int64_t(tick) * 25);
        allocations::counting = false;
        if (counted)
            news += allocations::news;
        if (between)
            between();
    }
    return news;
}

TEST(DisplayTickAllocations, TheCountingSeesAnAllocation)
{
    allocations::news = 0;
    allocations::counting = true;
    auto* kept = new std::vector<int>(16, 1);
    allocations::counting = false;
    delete kept;
    EXPECT_GE(allocations::news.load(), 1);
}

class PlainSurfaces : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(PlainSurfaces, RecordingTicksTakeNoMemoryOnceWarm)
{
    NullSurface freq(103, 22), ampl(103, 22), vuL(246, 13), vuR(246, 13);
    // Warm: the transform made and the texts grown to their longest ("文件大小: 1000 KB").
    EXPECT_EQ(newsInTicks(freq, ampl, vuL, vuR, GetParam(), 5, 400), 0);
    EXPECT_GT(freq.calls + ampl.calls + vuL.calls + vuR.calls, 400 * 4) << "the ticks drew nothing";
}

INSTANTIATE_TEST_SUITE_P(Channels, PlainSurfaces, ::testing::Values(1, 2),
                         [](const auto& row) { return row.param == 1 ? "Mono" : "Stereo"; });

// The real boxes paint between ticks as the window's do; only the ticks are counted.
TEST(DisplayTickAllocations, PictureBoxTicksTakeNoMemoryOnceWarm)
{
    static int argc = 1;
    static char name[] = "display_alloc_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance())
        new QApplication(argc, argv);
    QWidget window;
    auto* freq = new PictureBox(&window);
    auto* ampl = new PictureBox(&window);
    auto* vuL = new PictureBox(&window);
    auto* vuR = new PictureBox(&window);
    freq->setGeometry(0, 0, 103, 22);
    ampl->setGeometry(110, 0, 103, 22);
    vuL->setGeometry(0, 30, 246, 13);
    vuR->setGeometry(0, 45, 246, 13);
    for (PictureBox* box : {freq, ampl})
        box->setBackColor(0x000000);
    window.resize(260, 70);
    window.show();
    QApplication::processEvents();
    // Asking Qt to repaint a box takes memory inside Qt (its dirty region and update
    // event); a tick asks once per box, and may take nothing beyond that.
    static std::array<PictureBox*, 4> boxes;
    boxes = {freq, ampl, vuL, vuR};
    static long requestNews = 0;
    const long news = newsInTicks<DrawSurface>(*freq, *ampl, *vuL, *vuR, 2, 5, 200, [] {
        QApplication::processEvents();
        allocations::news = 0;
        allocations::counting = true;
        for (PictureBox* box : boxes)
            box->update(box->contentsRect());
        allocations::counting = false;
        requestNews += allocations::news;
        QApplication::processEvents();
    });
    EXPECT_LE(news, requestNews * 195 / 200) << "repaint requests alone took " << requestNews;
    EXPECT_NE(vuL->image().pixel(1, vuL->image().height() / 2), vuL->image().pixel(vuL->image().width() - 2, 0))
        << "the meter shows no bar";
}

} // namespace
} // namespace tarvendo
