#include "MessageHook.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tarvendo;
using win::Hwnd;

namespace {

constexpr std::uint32_t MM_WIM_DATA = 960;
constexpr std::uint32_t WM_USER = win::WM_USER;

struct Report {
    std::string line;
    std::string text;
    std::string title;
    bool operator==(const Report&) const = default;
};

// Report for the routine and text, as the event log and the box get it.
Report expected(const std::string& routine, const std::string& text)
{
    return {"WaveInRecorder." + routine + ": " + text, text + ".", "Error in WaveInRecorder." + routine};
}

// Catches every report for its own life and restores the sinks afterwards.
class ReportCatcher {
public:
    ReportCatcher()
    {
        m_prevLog = setHookEventLog([this](const std::string& line) { m_lines.push_back(line); });
        m_prevBox = setHookMessageBox([this](const std::string& text, const std::string& title) {
            reports.push_back({m_lines.empty() ? std::string() : m_lines.back(), text, title});
        });
    }
    ~ReportCatcher()
    {
        setHookEventLog(m_prevLog);
        setHookMessageBox(m_prevBox);
    }
    ReportCatcher(const ReportCatcher&) = delete;
    ReportCatcher& operator=(const ReportCatcher&) = delete;

    std::vector<Report> take() { return std::exchange(reports, {}); }

    std::vector<Report> reports;

private:
    std::vector<std::string> m_lines;
    HookEventLog m_prevLog;
    HookMessageBox m_prevBox;
};

struct Call {
    bool bBefore;
    Hwnd hWnd;
    std::uint32_t uMsg;
    std::intptr_t wParam;
    std::intptr_t lParam;
    bool bHandledOnArrival;
    std::intptr_t lReturnOnArrival;
    std::int32_t lParamUserOnArrival;
};

// Records every callback and then lets the test react.
class TestOwner final : public HookOwner {
public:
    using Reaction = std::function<void(bool bBefore, bool& bHandled, std::intptr_t& lReturn, std::uint32_t uMsg,
                                        std::int32_t& lParamUser)>;

    void OnHookMessage(bool bBefore, bool& bHandled, std::intptr_t& lReturn, Hwnd hWnd, std::uint32_t uMsg,
                       std::intptr_t wParam, std::intptr_t lParam, std::int32_t& lParamUser) override
    {
        calls.push_back({bBefore, hWnd, uMsg, wParam, lParam, bHandled, lReturn, lParamUser});
        if (react)
            react(bBefore, bHandled, lReturn, uMsg, lParamUser);
    }

    std::vector<std::uint32_t> messages() const
    {
        std::vector<std::uint32_t> out;
        for (const Call& c : calls)
            out.push_back(c.uMsg);
        return out;
    }

    std::vector<Call> calls;
    Reaction react;
};

// A window whose own procedure records what reaches it and answers `answer`.
class TestWindow {
public:
    TestWindow() : hWnd(win::CreateWindowEx("STATIC", "hooked"))
    {
        ownProc = win::MakeWindowProc([this](Hwnd, std::uint32_t uMsg, std::intptr_t, std::intptr_t) {
            seen.push_back(uMsg);
            if (onMessage)
                onMessage(uMsg);
            return answer;
        });
        win::SetWindowProc(hWnd, ownProc);
    }
    ~TestWindow()
    {
        onMessage = nullptr;
        if (win::IsWindow(hWnd))
            win::DestroyWindow(hWnd);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    std::intptr_t send(std::uint32_t uMsg, std::intptr_t wParam = 0, std::intptr_t lParam = 0)
    {
        return win::SendMessage(hWnd, uMsg, wParam, lParam);
    }
    bool ownProcIsBack() const { return win::GetWindowProc(hWnd) == ownProc; }

    Hwnd hWnd;
    win::WndProc ownProc;
    std::vector<std::uint32_t> seen;
    std::function<void(std::uint32_t)> onMessage;
    std::intptr_t answer = 7;
};

class hook_facility : public ::testing::Test {
protected:
    // Reactions may refer to the test body's locals, which are gone by now.
    void TearDown() override { owner.react = nullptr; }

    ReportCatcher reports;
    TestOwner owner;
    TestWindow wnd;
    MessageHook hook{&owner};  // ends first: the window is unhooked before it goes
};

// Sends each message and returns those that reached the owner.
std::vector<std::uint32_t> routed(TestWindow& wnd, TestOwner& owner, const std::vector<std::uint32_t>& messages)
{
    owner.calls.clear();
    for (std::uint32_t m : messages)
        wnd.send(m);
    return owner.messages();
}

} // namespace

// --- installation ---------------------------------------------------------------

TEST_F(hook_facility, FailedInstallationsReportAndAllocateNothing)
{
    const Hwnd destroyed = win::CreateWindowEx("STATIC", "gone");
    win::DestroyWindow(destroyed);
    const Hwnd foreign = win::CreateForeignWindow(win::GetCurrentProcessId() + 1);

    const struct {
        const char* name;
        Hwnd hWnd;
        HookOwner* host;
        const char* text;
    } cases[] = {
        {"null window", win::NullHwnd, &owner, "Invalid window handle"},
        {"destroyed window", destroyed, &owner, "Invalid window handle"},
        {"window of another process", foreign, &owner, "Window handle belongs to another process"},
        {"no owner and no host", wnd.hWnd, nullptr, "Callback method not found"},
    };
    for (const auto& c : cases) {
        MessageHook fresh(c.host);
        EXPECT_FALSE(fresh.sc_Subclass(c.hWnd, 0, nullptr)) << c.name;
        EXPECT_EQ(reports.take(), std::vector<Report>{expected("sc_Subclass", c.text)}) << c.name;
        // No registry was made for it.
        EXPECT_EQ(fresh.sc_UserValue(c.hWnd), 0);
        EXPECT_EQ(reports.take(), std::vector<Report>{expected("zMap_hWnd", "Subclassing hasn't been started")}) << c.name;
    }
    EXPECT_TRUE(wnd.ownProcIsBack());
    win::DestroyWindow(foreign);
}

TEST_F(hook_facility, AnOwnerGivenToTheInstallationIsCalledInsteadOfTheHost)
{
    TestOwner other;
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 0, &other));
    hook.sc_WatchMsg(wnd.hWnd, WM_USER, MSG_AFTER);
    wnd.send(WM_USER);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_EQ(other.messages(), std::vector<std::uint32_t>{WM_USER});
    hook.sc_UnSubclass(wnd.hWnd);
}

TEST_F(hook_facility, HookingTheSameWindowTwiceIsRefusedAndTheFirstHookKeepsRouting)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 1));
    hook.sc_WatchMsg(wnd.hWnd, WM_USER, MSG_AFTER);

    EXPECT_FALSE(hook.sc_Subclass(wnd.hWnd, 2));
    EXPECT_EQ(reports.take(), std::vector<Report>{expected("sc_Subclass", "Window handle is already subclassed")});

    EXPECT_EQ(routed(wnd, owner, {WM_USER}), std::vector<std::uint32_t>{WM_USER});
    EXPECT_EQ(owner.calls[0].lParamUserOnArrival, 1);
    EXPECT_EQ(wnd.seen, std::vector<std::uint32_t>{WM_USER});
}

TEST_F(hook_facility, AFailedProcedureReplacementReportsAndWithdrawsTheKey)
{
    // Only the window's own thread may replace its procedure.
    bool installed = true;
    std::thread other([&] { installed = hook.sc_Subclass(wnd.hWnd); });
    other.join();
    EXPECT_FALSE(installed);
    EXPECT_EQ(reports.take(),
              std::vector<Report>{expected("sc_Subclass", "SetWindowLong failed, error #" + std::to_string(EACCES))});
    EXPECT_TRUE(wnd.ownProcIsBack());

    EXPECT_TRUE(hook.sc_Subclass(wnd.hWnd));
    EXPECT_TRUE(reports.take().empty());
    hook.sc_WatchMsg(wnd.hWnd, WM_USER, MSG_AFTER);
    EXPECT_EQ(routed(wnd, owner, {WM_USER}), std::vector<std::uint32_t>{WM_USER});
}

// --- message tables -------------------------------------------------------------

TEST_F(hook_facility, ThirtyTwoMessagesFitAPhaseAndTheThirtyThirdOverflows)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < 33; ++i)
        all.push_back(WM_USER + i);
    for (std::uint32_t i = 0; i < 32; ++i)
        hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(all[i]), MSG_AFTER);
    EXPECT_TRUE(reports.take().empty());

    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(all[32]), MSG_AFTER);
    EXPECT_EQ(reports.take(),
              std::vector<Report>{expected("zAddMsg", "Message table overflow. Either increase the value of Const "
                                                      "MSG_ENTRIES or use ALL_MESSAGES instead of specific message values")});
    EXPECT_EQ(routed(wnd, owner, all), std::vector<std::uint32_t>(all.begin(), all.begin() + 32));
}

TEST_F(hook_facility, AFullTableStillTakesAWatchedMessageAndAFreedSlot)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    for (std::int32_t i = 0; i < 32; ++i)
        hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + i, MSG_BEFORE);

    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + 5, MSG_BEFORE);
    EXPECT_TRUE(reports.take().empty()) << "already watched: nothing to add";

    hook.sc_UnwatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + 5, MSG_BEFORE);
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + 100, MSG_BEFORE);
    EXPECT_TRUE(reports.take().empty()) << "the freed slot takes it";
    EXPECT_EQ(routed(wnd, owner, {WM_USER + 5, WM_USER + 100}), std::vector<std::uint32_t>{WM_USER + 100});

    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + 101, MSG_BEFORE);
    EXPECT_EQ(reports.take().size(), 1u) << "no free slot left, the count did not grow";
}

TEST_F(hook_facility, AMessageIsWatchedOnceWhereverItsEntryIs)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    const auto a = static_cast<std::int32_t>(WM_USER);
    const auto b = a + 1;

    const struct {
        const char* name;
        std::vector<std::int32_t> watches;
        std::vector<std::int32_t> unwatches;
    } cases[] = {
        {"watched twice", {a, a}, {}},
        {"watched again behind a free slot", {b, a}, {b}},
    };
    for (const auto& c : cases) {
        hook.sc_UnwatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
        for (std::int32_t m : c.watches)
            hook.sc_WatchMsg(wnd.hWnd, m, MSG_AFTER);
        for (std::int32_t m : c.unwatches)
            hook.sc_UnwatchMsg(wnd.hWnd, m, MSG_AFTER);
        hook.sc_WatchMsg(wnd.hWnd, a, MSG_AFTER);

        hook.sc_UnwatchMsg(wnd.hWnd, a, MSG_AFTER);
        EXPECT_TRUE(routed(wnd, owner, {WM_USER}).empty()) << c.name << ": one unwatch ends it";
        EXPECT_TRUE(reports.take().empty()) << c.name;
        hook.sc_UnwatchMsg(wnd.hWnd, a, MSG_AFTER);
        EXPECT_EQ(reports.take(), std::vector<Report>{expected("zDelMsg", "Message &H400 not found in table")}) << c.name;
    }
}

TEST_F(hook_facility, AFreeSlotSelectsNoMessage)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_BEFORE_AND_AFTER);
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER) + 1, MSG_BEFORE_AND_AFTER);
    hook.sc_UnwatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_BEFORE_AND_AFTER);
    EXPECT_EQ(routed(wnd, owner, {win::WM_NULL, WM_USER, WM_USER + 1}), (std::vector<std::uint32_t>{WM_USER + 1, WM_USER + 1}));

    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(win::WM_NULL), MSG_AFTER);
    EXPECT_EQ(routed(wnd, owner, {win::WM_NULL}), std::vector<std::uint32_t>{win::WM_NULL}) << "message 0 can be watched";
}

TEST_F(hook_facility, AllMessagesThenNoneThenOne)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    const std::vector<std::uint32_t> probe{WM_USER, 0x1234, MM_WIM_DATA};

    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    EXPECT_EQ(routed(wnd, owner, probe), probe);

    hook.sc_UnwatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_AFTER);
    EXPECT_EQ(reports.take(), std::vector<Report>{expected("zDelMsg", "Message &H400 not found in table")});
    EXPECT_EQ(routed(wnd, owner, probe), probe) << "a specific unwatch leaves all-messages mode alone";

    hook.sc_UnwatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    EXPECT_TRUE(routed(wnd, owner, probe).empty());

    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(MM_WIM_DATA), MSG_AFTER);
    EXPECT_EQ(routed(wnd, owner, probe), std::vector<std::uint32_t>{MM_WIM_DATA});
    EXPECT_TRUE(reports.take().empty());
}

TEST_F(hook_facility, UnwatchingAMessageNotWatchedNamesItInHexadecimal)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, 0x10, MSG_BEFORE);
    const struct {
        std::int32_t lMsg;
        std::int32_t phases;
        const char* hex;
    } cases[] = {
        {960, MSG_AFTER, "3C0"},
        {0x10, MSG_AFTER, "10"},  // watched before, not after
        {0xF, MSG_BEFORE, "F"},
        {0x7FFFABCD, MSG_BEFORE, "7FFFABCD"},
        {-2, MSG_BEFORE, "FFFFFFFE"},
    };
    for (const auto& c : cases) {
        hook.sc_UnwatchMsg(wnd.hWnd, c.lMsg, c.phases);
        EXPECT_EQ(reports.take(),
                  std::vector<Report>{expected("zDelMsg", std::string("Message &H") + c.hex + " not found in table")})
            << c.hex;
    }
    EXPECT_EQ(routed(wnd, owner, {0x10}), std::vector<std::uint32_t>{0x10});
}

TEST_F(hook_facility, PhaseBitsChooseTheTables)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    const struct {
        std::int32_t phases;
        std::vector<bool> calls;  // bBefore of each callback
    } cases[] = {
        {0, {}},
        {MSG_BEFORE, {true}},
        {MSG_AFTER, {false}},
        {MSG_BEFORE_AND_AFTER, {true, false}},
    };
    for (const auto& c : cases) {
        hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), c.phases);
        owner.calls.clear();
        wnd.send(WM_USER);
        std::vector<bool> phases;
        for (const Call& call : owner.calls)
            phases.push_back(call.bBefore);
        EXPECT_EQ(phases, c.calls) << "phases " << c.phases;
        hook.sc_UnwatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_BEFORE_AND_AFTER);
    }
}

// --- dispatch -------------------------------------------------------------------

TEST_F(hook_facility, HandledFlagAndResultDecideWhatTheMessageReturns)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_BEFORE_AND_AFTER);

    struct Phase {
        bool setHandled;
        std::optional<std::intptr_t> setResult;
    };
    const struct {
        const char* name;
        Phase before;
        Phase after;
        std::intptr_t returns;
        bool ownProcRuns;
        std::vector<bool> phasesCalled;
        std::intptr_t afterSees;  // lReturn on arrival in the after phase
    } cases[] = {
        {"nothing changed", {false, {}}, {false, {}}, 7, true, {true, false}, 7},
        {"consumed before with 5", {true, 5}, {false, {}}, 5, false, {true}, 0},
        {"result set before but not consumed", {false, 5}, {false, {}}, 7, true, {true, false}, 7},
        {"after replaces the result", {false, {}}, {false, 9}, 9, true, {true, false}, 7},
        {"handled in the after phase means nothing", {false, {}}, {true, {}}, 7, true, {true, false}, 7},
    };
    for (const auto& c : cases) {
        owner.calls.clear();
        wnd.seen.clear();
        owner.react = [&](bool bBefore, bool& bHandled, std::intptr_t& lReturn, std::uint32_t, std::int32_t&) {
            const Phase& p = bBefore ? c.before : c.after;
            if (p.setHandled)
                bHandled = true;
            if (p.setResult)
                lReturn = *p.setResult;
        };
        EXPECT_EQ(wnd.send(WM_USER), c.returns) << c.name;
        EXPECT_EQ(wnd.seen.size(), c.ownProcRuns ? 1u : 0u) << c.name;
        std::vector<bool> phases;
        for (const Call& call : owner.calls) {
            phases.push_back(call.bBefore);
            EXPECT_FALSE(call.bHandledOnArrival) << c.name;
            EXPECT_EQ(call.lReturnOnArrival, call.bBefore ? 0 : c.afterSees) << c.name;
        }
        EXPECT_EQ(phases, c.phasesCalled) << c.name;
    }
}

TEST_F(hook_facility, TheOwnerGetsTheMessageAndAUserValueThatPersists)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 77));
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(MM_WIM_DATA), MSG_AFTER);
    owner.react = [](bool, bool&, std::intptr_t&, std::uint32_t, std::int32_t& lParamUser) { ++lParamUser; };
    int header = 0;

    wnd.send(MM_WIM_DATA, 3, reinterpret_cast<std::intptr_t>(&header));
    ASSERT_EQ(owner.calls.size(), 1u);
    const Call& call = owner.calls[0];
    EXPECT_EQ(call.hWnd, wnd.hWnd);
    EXPECT_EQ(call.uMsg, MM_WIM_DATA);
    EXPECT_EQ(call.wParam, 3);
    EXPECT_EQ(call.lParam, reinterpret_cast<std::intptr_t>(&header));
    EXPECT_EQ(call.lParamUserOnArrival, 77);
    EXPECT_EQ(hook.sc_UserValue(wnd.hWnd), 78);

    hook.setSc_UserValue(wnd.hWnd, -5);
    wnd.send(MM_WIM_DATA);
    EXPECT_EQ(owner.calls.back().lParamUserOnArrival, -5);
    EXPECT_EQ(hook.sc_UserValue(wnd.hWnd), -4);
    EXPECT_TRUE(reports.take().empty());
}

TEST_F(hook_facility, CallPrevProcBypassesTheOwner)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_BEFORE_AND_AFTER);
    EXPECT_EQ(hook.sc_CallPrevProc(wnd.hWnd, WM_USER, 0, 0), 7);
    EXPECT_EQ(wnd.seen, std::vector<std::uint32_t>{WM_USER});
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(hook_facility, OperationsOnAWindowThatIsNotHookedReportAndGiveZero)
{
    TestWindow other;
    const struct {
        const char* name;
        bool registryExists;
        const char* text;
    } cases[] = {
        {"before any installation", false, "Subclassing hasn't been started"},
        {"while another window is hooked", true, "Window handle isn't subclassed"},
    };
    for (const auto& c : cases) {
        if (c.registryExists) {
            ASSERT_TRUE(hook.sc_Subclass(other.hWnd));
        }
        const std::vector<Report> one{expected("zMap_hWnd", c.text)};

        EXPECT_EQ(hook.sc_CallPrevProc(wnd.hWnd, WM_USER, 0, 0), 0) << c.name;
        EXPECT_EQ(reports.take(), one) << c.name;
        EXPECT_EQ(hook.sc_UserValue(wnd.hWnd), 0) << c.name;
        EXPECT_EQ(reports.take(), one) << c.name;
        hook.setSc_UserValue(wnd.hWnd, 3);
        EXPECT_EQ(reports.take(), one) << c.name;
        hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_AFTER);
        EXPECT_EQ(reports.take(), one) << c.name;
        hook.sc_UnwatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_AFTER);
        EXPECT_EQ(reports.take(), one) << c.name;
        EXPECT_TRUE(wnd.seen.empty()) << c.name;
        EXPECT_TRUE(wnd.ownProcIsBack()) << c.name;
    }
    EXPECT_EQ(hook.sc_UserValue(other.hWnd), 0);
    EXPECT_TRUE(reports.take().empty());
}

// --- removal --------------------------------------------------------------------

TEST_F(hook_facility, RemovalBeforeAnyInstallationAndTwiceIsReported)
{
    hook.sc_UnSubclass(wnd.hWnd);
    EXPECT_EQ(reports.take(), std::vector<Report>{expected("sc_UnSubclass", "Window handle isn't subclassed")});

    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_UnSubclass(wnd.hWnd);
    EXPECT_TRUE(reports.take().empty());
    hook.sc_UnSubclass(wnd.hWnd);
    EXPECT_EQ(reports.take(), std::vector<Report>{expected("zMap_hWnd", "Window handle isn't subclassed")});
}

TEST_F(hook_facility, ARemovedHookForwardsUntilTheNextMessagePutsThePreviousProcedureBack)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_BEFORE_AND_AFTER);
    std::weak_ptr<win::WindowProcedure> record = win::GetWindowProc(wnd.hWnd);

    hook.sc_UnSubclass(wnd.hWnd);
    EXPECT_FALSE(wnd.ownProcIsBack()) << "removal leaves the hook in place";
    EXPECT_FALSE(record.expired());

    EXPECT_EQ(wnd.send(WM_USER), 7);
    EXPECT_EQ(wnd.seen, std::vector<std::uint32_t>{WM_USER});
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(wnd.ownProcIsBack());
    EXPECT_TRUE(record.expired()) << "the record is released";
}

TEST_F(hook_facility, RemovalDuringAForwardIsCompletedByTheOutermostForward)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    bool stillHookedAfterNestedSend = false;
    wnd.onMessage = [&](std::uint32_t uMsg) {
        if (uMsg != WM_USER)
            return;
        hook.sc_UnSubclass(wnd.hWnd);
        wnd.send(WM_USER + 1);  // passes through the same record, which must not go yet
        stillHookedAfterNestedSend = !wnd.ownProcIsBack();
    };
    EXPECT_EQ(wnd.send(WM_USER), 7);
    EXPECT_TRUE(stillHookedAfterNestedSend);
    EXPECT_TRUE(wnd.ownProcIsBack());
    EXPECT_EQ(wnd.seen, (std::vector<std::uint32_t>{WM_USER, WM_USER + 1}));
    EXPECT_TRUE(owner.calls.empty()) << "nothing is routed once removed";
}

TEST_F(hook_facility, NestedMessagesPassThroughTheSameRecord)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    wnd.onMessage = [&](std::uint32_t uMsg) {
        if (uMsg == WM_USER)
            wnd.send(WM_USER + 1);
    };
    wnd.send(WM_USER);
    EXPECT_EQ(owner.messages(), (std::vector<std::uint32_t>{WM_USER + 1, WM_USER}));
}

TEST_F(hook_facility, HookingAgainRightAfterRemovalKeepsTheNewHook)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 1));
    hook.sc_UnSubclass(wnd.hWnd);
    // No message in between: the first record is still the window's procedure.
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 2));
    hook.sc_WatchMsg(wnd.hWnd, static_cast<std::int32_t>(WM_USER), MSG_AFTER);

    EXPECT_EQ(routed(wnd, owner, {WM_USER, WM_USER, WM_USER}), (std::vector<std::uint32_t>{WM_USER, WM_USER, WM_USER}));
    EXPECT_EQ(owner.calls.back().lParamUserOnArrival, 2);
    EXPECT_EQ(wnd.seen.size(), 3u);

    hook.sc_UnSubclass(wnd.hWnd);
    wnd.send(WM_USER + 1);  // the second record steps out, the first is on top again
    wnd.send(WM_USER + 1);  // and steps out too
    EXPECT_TRUE(wnd.ownProcIsBack());
    EXPECT_TRUE(reports.take().empty());
}

TEST_F(hook_facility, UnSubclassAllUnhooksEveryWindowAndDropsTheRegistry)
{
    TestWindow second;
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    ASSERT_TRUE(hook.sc_Subclass(second.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    hook.sc_WatchMsg(second.hWnd, ALL_MESSAGES, MSG_AFTER);

    hook.sc_UnSubclassAll();
    EXPECT_TRUE(reports.take().empty());
    wnd.send(WM_USER);
    second.send(WM_USER);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(wnd.ownProcIsBack());
    EXPECT_TRUE(second.ownProcIsBack());

    EXPECT_EQ(hook.sc_UserValue(wnd.hWnd), 0);
    EXPECT_EQ(reports.take(), std::vector<Report>{expected("zMap_hWnd", "Subclassing hasn't been started")});
    EXPECT_TRUE(hook.sc_Subclass(wnd.hWnd)) << "a new registry is built";
}

TEST_F(hook_facility, TheFacilityUnhooksItsWindowsWhenItEnds)
{
    {
        MessageHook shortLived(&owner);
        ASSERT_TRUE(shortLived.sc_Subclass(wnd.hWnd));
        shortLived.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    }
    wnd.send(WM_USER);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(wnd.ownProcIsBack());
}

TEST_F(hook_facility, AnOwnerThatEndedIsNoLongerCalled)
{
    auto shortLived = std::make_unique<TestOwner>();
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd, 0, shortLived.get()));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_BEFORE_AND_AFTER);
    shortLived.reset();
    EXPECT_EQ(wnd.send(WM_USER), 7);
    EXPECT_EQ(wnd.seen, std::vector<std::uint32_t>{WM_USER});
}

TEST_F(hook_facility, AWindowDestroyedWhileHookedCanStillBeRemoved)
{
    ASSERT_TRUE(hook.sc_Subclass(wnd.hWnd));
    hook.sc_WatchMsg(wnd.hWnd, ALL_MESSAGES, MSG_AFTER);
    win::DestroyWindow(wnd.hWnd);
    EXPECT_EQ(owner.messages(), (std::vector<std::uint32_t>{win::WM_DESTROY, win::WM_NCDESTROY}));
    hook.sc_UnSubclass(wnd.hWnd);
    EXPECT_TRUE(reports.take().empty());
    TestWindow next;
    EXPECT_TRUE(hook.sc_Subclass(next.hWnd));
}

// --- a recording stopped from inside its own buffer-done callback ---------------

TEST_F(hook_facility, AStopFromInsideTheCallbackRemovesTheHookAndDestroysTheWindowUnderIt)
{
    const struct {
        const char* name;
        std::int32_t phase;
        bool consume;
        std::vector<std::uint32_t> ownSees;  // the window's own procedure, in order
    } cases[] = {
        {"after phase", MSG_AFTER, false, {MM_WIM_DATA, MM_WIM_DATA, win::WM_DESTROY, win::WM_NCDESTROY}},
        {"before phase, consumed", MSG_BEFORE, true, {MM_WIM_DATA, win::WM_DESTROY, win::WM_NCDESTROY}},
        {"before phase, passed on", MSG_BEFORE, false,
         {MM_WIM_DATA, win::WM_DESTROY, win::WM_NCDESTROY, MM_WIM_DATA}},
    };
    for (const auto& c : cases) {
        TestWindow notify;
        ASSERT_TRUE(hook.sc_Subclass(notify.hWnd));
        hook.sc_WatchMsg(notify.hWnd, static_cast<std::int32_t>(MM_WIM_DATA), c.phase);
        std::weak_ptr<win::WindowProcedure> record = win::GetWindowProc(notify.hWnd);

        int headers[3] = {0, 1, 2};
        std::thread device([&] {
            for (int& h : headers)
                win::PostMessage(notify.hWnd, MM_WIM_DATA, 0, reinterpret_cast<std::intptr_t>(&h));
        });
        device.join();

        std::vector<int> delivered;
        owner.calls.clear();
        owner.react = [&](bool, bool& bHandled, std::intptr_t& lReturn, std::uint32_t, std::int32_t& lParamUser) {
            const int header = *reinterpret_cast<const int*>(owner.calls.back().lParam);
            delivered.push_back(header);
            if (header != 1)
                return;
            // The write error: stop, which unhooks and destroys the notification window.
            hook.sc_UnSubclass(notify.hWnd);
            win::DestroyWindow(notify.hWnd);
            // Everything the dispatch hands out must still be usable.
            lParamUser = 99;
            lReturn = 1;
            bHandled = c.consume;
        };

        EXPECT_EQ(win::PumpMessages(), 2) << c.name << ": the third buffer's message is dropped";
        EXPECT_EQ(delivered, (std::vector<int>{0, 1})) << c.name;
        EXPECT_FALSE(win::IsWindow(notify.hWnd)) << c.name;
        EXPECT_EQ(notify.seen, c.ownSees) << c.name;
        EXPECT_TRUE(record.expired()) << c.name << ": nothing holds the record any more";
        EXPECT_TRUE(reports.take().empty()) << c.name;
        owner.react = nullptr;
    }
}
