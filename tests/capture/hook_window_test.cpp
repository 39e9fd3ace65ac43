/*
 * Tests the window emulation: windows with a procedure, a message queue served by PumpMessages or
 * a Qt event loop, and direct sends. Posts from any thread wait in the queue until the window's
 * own thread pumps, whereas SendMessage runs the procedure before it returns. Most cases use
 * RecordingWindow, which logs what its procedure receives and can run a hook for each message.
 * Failures are read from LastWindowError right after the refused call: EBADF for a dead handle,
 * EPERM for a window of another process, EACCES for the wrong thread. PumpMessages without a
 * window serves them all, so its exact counts need an otherwise empty queue.
 */
#include "MessageWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tarvendo::win;

namespace {

// One message as the procedure received it. `thread` is the thread the procedure ran on, which
// tells dispatch by the window's thread from a run on the poster's.
struct Seen {
    std::uint32_t uMsg;
    std::intptr_t wParam;
    std::intptr_t lParam;
    std::thread::id thread;
};

// A window whose procedure records every message and answers with `answer`.
class RecordingWindow {
public:
    // The procedure captures `this`, so the object must stay at its address while the window
    // lives. The members declared after hWnd are already constructed when the body installs the
    // procedure.
    RecordingWindow() : hWnd(CreateWindowEx("STATIC", "test"))
    {
        SetWindowProc(hWnd, MakeWindowProc([this](Hwnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam) {
            seen.push_back({uMsg, wParam, lParam, std::this_thread::get_id()});
            // The entry is stored before the hook runs, so a message sent from inside the hook
            // lands behind its parent in `seen`.
            if (onMessage)
                onMessage(uMsg);
            return answer;
        }));
    }
    // A test may have destroyed the window itself, hence the check. Otherwise DestroyWindow still
    // runs the hook with WM_DESTROY and WM_NCDESTROY, when test locals declared after the window
    // are already gone, so hooks must test uMsg before they touch such locals.
    ~RecordingWindow()
    {
        if (IsWindow(hWnd))
            DestroyWindow(hWnd);
    }
    // A copy would share the handle, and the procedure would go on recording into the original
    // object.
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    // Reads only the log, so it also works after the window has been destroyed.
    std::vector<std::uint32_t> messages() const
    {
        std::vector<std::uint32_t> out;
        for (const Seen& s : seen)
            out.push_back(s.uMsg);
        return out;
    }

    Hwnd hWnd;
    std::vector<Seen> seen;
    std::function<void(std::uint32_t)> onMessage;
    std::intptr_t answer = 0;
};

// The join comes before the return, so `fn` may capture the caller's locals by reference, and the
// caller sees everything the worker wrote without a lock.
void onOtherThread(const std::function<void()>& fn)
{
    std::thread worker(fn);
    worker.join();
}

} // namespace

TEST(hook_window, PostFromAnotherThreadIsDispatchedInOrderOnTheWindowThreadByThePump)
{
    RecordingWindow wnd;
    std::vector<int> payload(100);
    onOtherThread([&] {
        for (int i = 0; i < 100; ++i) {
            // lParam carries the address of this element. The vector is never resized, so the
            // address stays valid until the pump; i = 7 travels as WM_USER + 7 with a pointer to
            // 21.
            payload[static_cast<std::size_t>(i)] = i * 3;
            ASSERT_TRUE(PostMessage(wnd.hWnd, WM_USER + static_cast<std::uint32_t>(i), i,
                                    reinterpret_cast<std::intptr_t>(&payload[static_cast<std::size_t>(i)])));
        }
    });
    EXPECT_TRUE(wnd.seen.empty()) << "a post must not run the procedure";

    EXPECT_EQ(PumpMessages(), 100);
    ASSERT_EQ(wnd.seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        const Seen& s = wnd.seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(s.uMsg, WM_USER + static_cast<std::uint32_t>(i));
        EXPECT_EQ(s.wParam, i);
        EXPECT_EQ(*reinterpret_cast<const int*>(s.lParam), i * 3);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
    // Without a timeout, an empty queue gives 0 at once instead of waiting.
    EXPECT_EQ(PumpMessages(), 0);
}

TEST(hook_window, PumpWaitsForAMessageFromAnotherThread)
{
    RecordingWindow wnd;
    // The post may come before or after the pump starts, and both orders must end in one dispatch.
    std::thread worker([&] { PostMessage(wnd.hWnd, WM_USER, 1, 2); });
    const int dispatched = PumpMessages(std::chrono::seconds(20));
    worker.join();
    EXPECT_EQ(dispatched, 1);
    EXPECT_EQ(wnd.messages(), std::vector<std::uint32_t>{WM_USER});
}

TEST(hook_window, MessagesPostedDuringThePumpAreDispatchedByTheSamePump)
{
    RecordingWindow wnd;
    // Each message posts its successor until WM_USER + 3, which posts nothing. One queued message
    // therefore becomes four dispatches in a single pump.
    wnd.onMessage = [&](std::uint32_t uMsg) {
        if (uMsg < WM_USER + 3)
            PostMessage(wnd.hWnd, uMsg + 1, 0, 0);
    };
    PostMessage(wnd.hWnd, WM_USER, 0, 0);
    EXPECT_EQ(PumpMessages(), 4);
    EXPECT_EQ(wnd.messages(), (std::vector<std::uint32_t>{WM_USER, WM_USER + 1, WM_USER + 2, WM_USER + 3}));
}

TEST(hook_window, DestroyDropsTheMessagesStillQueuedForTheWindowOnly)
{
    RecordingWindow doomed;
    RecordingWindow other;
    PostMessage(doomed.hWnd, WM_USER, 0, 0);
    PostMessage(other.hWnd, WM_USER + 1, 0, 0);
    // Posts from both threads now wait for the doomed window, so the drop has to cover each kind
    // of poster.
    onOtherThread([&] { PostMessage(doomed.hWnd, WM_USER + 2, 0, 0); });

    ASSERT_TRUE(DestroyWindow(doomed.hWnd));
    EXPECT_EQ(doomed.messages(), (std::vector<std::uint32_t>{WM_DESTROY, WM_NCDESTROY}));
    // Three messages were posted, but the two for the destroyed window are gone and only the one
    // for `other` is counted.
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_EQ(doomed.messages(), (std::vector<std::uint32_t>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_EQ(other.messages(), std::vector<std::uint32_t>{WM_USER + 1});

    EXPECT_FALSE(PostMessage(doomed.hWnd, WM_USER, 0, 0));
    EXPECT_EQ(LastWindowError(), EBADF);
    EXPECT_EQ(PumpMessages(), 0);
}

TEST(hook_window, DestroyPassesItsMessagesThroughTheCurrentProcedure)
{
    RecordingWindow wnd;
    std::vector<std::pair<std::uint32_t, bool>> late;  // message, IsWindow while it ran
    // Copied so that the hook and the checks after the destruction use a plain handle.
    const Hwnd hWnd = wnd.hWnd;
    wnd.onMessage = [&](std::uint32_t uMsg) {
        if (uMsg != WM_DESTROY)
            return;
        EXPECT_TRUE(IsWindow(hWnd));
        // Replaced while the first destroy message runs: the second goes to the new one.
        SetWindowProc(hWnd, MakeWindowProc([&](Hwnd h, std::uint32_t m, std::intptr_t, std::intptr_t) -> std::intptr_t {
            late.emplace_back(m, IsWindow(h));
            return 0;
        }));
    };
    ASSERT_TRUE(DestroyWindow(hWnd));
    // The recorder misses WM_NCDESTROY because the procedure is looked up anew for each of the two
    // destroy messages.
    EXPECT_EQ(wnd.messages(), std::vector<std::uint32_t>{WM_DESTROY});
    EXPECT_EQ(late, (std::vector<std::pair<std::uint32_t, bool>>{{WM_NCDESTROY, true}}));
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_FALSE(DestroyWindow(hWnd));
    EXPECT_EQ(LastWindowError(), EBADF);
}

TEST(hook_window, SendRunsNowAndReturnsTheProcedureAnswerAlsoWhenNested)
{
    RecordingWindow wnd;
    wnd.answer = 42;
    // -1 differs from the answer 42 and from a failed send's 0, so a nested send that never ran is
    // noticed.
    std::intptr_t nested = -1;
    wnd.onMessage = [&](std::uint32_t uMsg) {
        if (uMsg == WM_USER)
            nested = SendMessage(wnd.hWnd, WM_USER + 1, 0, 0);
    };
    EXPECT_EQ(SendMessage(wnd.hWnd, WM_USER, 5, 6), 42);
    EXPECT_EQ(nested, 42);
    EXPECT_EQ(wnd.messages(), (std::vector<std::uint32_t>{WM_USER, WM_USER + 1}));
    EXPECT_EQ(wnd.seen[0].wParam, 5);
    EXPECT_EQ(wnd.seen[0].lParam, 6);
    EXPECT_EQ(PumpMessages(), 0) << "a send does not queue";
}

TEST(hook_window, IsWindowFollowsTheWindowLife)
{
    const Hwnd destroyed = CreateWindowEx("STATIC", "gone");
    DestroyWindow(destroyed);
    // The id only has to differ from this process's own; the test does not make sure that such a
    // process exists.
    const Hwnd foreign = CreateForeignWindow(GetCurrentProcessId() + 1);
    RecordingWindow live;

    const struct {
        const char* name;
        Hwnd hWnd;
        bool expected;
    } cases[] = {
        {"null", NullHwnd, false},
        {"never made", Hwnd{-12345}, false},
        {"destroyed", destroyed, false},
        {"live", live.hWnd, true},
        {"of another process", foreign, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsWindow(c.hWnd), c.expected) << c.name;
    DestroyWindow(foreign);
    EXPECT_FALSE(IsWindow(foreign));
}

TEST(hook_window, OnlyTheStaticClassExistsAndFindWindowFindsByClassAndTitle)
{
    // The lower-case class name is accepted and later found as "STATIC", so classes compare
    // without case. Titles compare exactly: "wave_in_window" finds nothing.
    const Hwnd made = CreateWindowEx("static", "WAVE_IN_WINDOW");
    ASSERT_NE(made, NullHwnd);
    EXPECT_EQ(GetWindowProcessId(made), GetCurrentProcessId());
    EXPECT_EQ(SendMessage(made, WM_USER, 0, 0), 0) << "the class procedure answers 0";
    EXPECT_EQ(FindWindow("STATIC", "WAVE_IN_WINDOW"), made);
    EXPECT_EQ(FindWindow("STATIC", "wave_in_window"), NullHwnd);

    EXPECT_EQ(CreateWindowEx("BUTTON", "x"), NullHwnd);
    EXPECT_EQ(LastWindowError(), EINVAL);

    DestroyWindow(made);
    EXPECT_EQ(FindWindow("STATIC", "WAVE_IN_WINDOW"), NullHwnd);
}

TEST(hook_window, AWindowOfAnotherProcessIsOnlyAHandle)
{
    const pid_t other = GetCurrentProcessId() + 1;
    const Hwnd foreign = CreateForeignWindow(other);
    EXPECT_EQ(GetWindowProcessId(foreign), other);

    EXPECT_EQ(SetWindowProc(foreign, MakeWindowProc([](Hwnd, std::uint32_t, std::intptr_t, std::intptr_t) -> std::intptr_t { return 1; })),
              nullptr);
    EXPECT_EQ(LastWindowError(), EPERM);
    EXPECT_EQ(GetWindowProc(foreign), nullptr);
    EXPECT_EQ(LastWindowError(), EPERM);
    EXPECT_FALSE(PostMessage(foreign, WM_USER, 0, 0));
    EXPECT_EQ(LastWindowError(), EPERM);
    // 0 is also a legal answer of a procedure, so only the error code shows that the send was
    // refused.
    EXPECT_EQ(SendMessage(foreign, WM_USER, 0, 0), 0);
    EXPECT_EQ(LastWindowError(), EPERM);
    EXPECT_EQ(FindWindow("", ""), NullHwnd);
    EXPECT_TRUE(DestroyWindow(foreign));
    EXPECT_EQ(GetWindowProcessId(foreign), 0);
}

TEST(hook_window, AnotherThreadMayPostButNotDriveTheWindow)
{
    RecordingWindow wnd;
    const WndProc own = GetWindowProc(wnd.hWnd);
    const WndProc replacement = MakeWindowProc([](Hwnd, std::uint32_t, std::intptr_t, std::intptr_t) -> std::intptr_t { return 0; });

    const struct {
        const char* name;
        std::function<bool()> op;  // true when the call succeeded
    } refused[] = {
        {"SetWindowProc", [&] { return SetWindowProc(wnd.hWnd, replacement) != nullptr; }},
        {"GetWindowProc", [&] { return GetWindowProc(wnd.hWnd) != nullptr; }},
        {"SendMessage", [&] { return SendMessage(wnd.hWnd, WM_USER, 0, 0) != 0 || LastWindowError() != EACCES; }},
        {"DestroyWindow", [&] { return DestroyWindow(wnd.hWnd); }},
    };
    // A send that got through would now return 1, so it could not pass for the 0 of a refused one.
    wnd.answer = 1;
    for (const auto& c : refused) {
        // Both start at values the checks reject, so an operation that never ran cannot pass.
        bool succeeded = true;
        int error = 0;
        onOtherThread([&] {
            succeeded = c.op();
            // Read on the worker, where the call failed. The SendMessage row has already read the
            // code once, so reading must not clear it.
            error = LastWindowError();
        });
        EXPECT_FALSE(succeeded) << c.name;
        EXPECT_EQ(error, EACCES) << c.name;
    }
    EXPECT_TRUE(IsWindow(wnd.hWnd));
    EXPECT_EQ(GetWindowProc(wnd.hWnd), own);
    // No destroy message may have arrived either, although DestroyWindow was among the refused
    // calls.
    EXPECT_TRUE(wnd.seen.empty());

    bool posted = false;
    onOtherThread([&] { posted = PostMessage(wnd.hWnd, WM_USER, 0, 0); });
    EXPECT_TRUE(posted);
    EXPECT_EQ(PumpMessages(), 1);
}

TEST(hook_window, AProcedureOutlivesItsWindowWhileItRuns)
{
    const Hwnd hWnd = CreateWindowEx("STATIC", "self-destroying");
    std::vector<std::string> trail;
    // A hundred characters exceed the small-string buffer of the common standard libraries, so
    // `label` sits on the heap and depends on the procedure object staying alive.
    SetWindowProc(hWnd, MakeWindowProc([&, label = std::string(100, 'x')](Hwnd h, std::uint32_t uMsg, std::intptr_t, std::intptr_t) -> std::intptr_t {
        if (uMsg == WM_USER) {
            // Drops this procedure's last owner other than the running call.
            SetWindowProc(h, MakeWindowProc([](Hwnd, std::uint32_t, std::intptr_t, std::intptr_t) -> std::intptr_t { return 0; }));
            // The destroy messages go to the replacement, so this procedure runs once, and its 3
            // still reaches the sender after the window is gone.
            DestroyWindow(h);
            trail.push_back(label);  // reads the captured state after both
        }
        return 3;
    }));
    EXPECT_EQ(SendMessage(hWnd, WM_USER, 0, 0), 3);
    EXPECT_EQ(trail, std::vector<std::string>{std::string(100, 'x')});
    EXPECT_FALSE(IsWindow(hWnd));
}

TEST(hook_window, PumpingOneWindowLeavesTheOthersQueued)
{
    RecordingWindow first;
    RecordingWindow second;
    PostMessage(first.hWnd, WM_USER, 0, 0);
    PostMessage(second.hWnd, WM_USER + 1, 0, 0);
    PostMessage(first.hWnd, WM_USER + 2, 0, 0);

    // Only the first window's two messages are taken, in their order, although the other window's
    // message stands between them.
    EXPECT_EQ(PumpMessages(first.hWnd), 2);
    EXPECT_EQ(first.messages(), (std::vector<std::uint32_t>{WM_USER, WM_USER + 2}));
    EXPECT_TRUE(second.seen.empty());
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_EQ(second.messages(), std::vector<std::uint32_t>{WM_USER + 1});
}

TEST(hook_window_qt, TheEventLoopDispatchesPostsFromAnotherThreadAlsoInsideANestedLoop)
{
    // QCoreApplication keeps references to argc and argv, so they are locals that outlive it.
    int argc = 1;
    char arg0[] = "hook_window_test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    RecordingWindow wnd;
    constexpr int kCount = 50;
    QEventLoop outer;
    QEventLoop* nested = nullptr;
    bool nestedRan = false;
    wnd.onMessage = [&](std::uint32_t uMsg) {
        // WM_USER opens the nested loop and WM_USER + 1, dispatched inside it, ends it. `nested`
        // is set only while that loop exists.
        if (uMsg == WM_USER + 1 && nested)
            nested->quit();
        if (uMsg == WM_USER + kCount - 1)
            outer.quit();
        // A handler that opens a nested loop (a message box does) still sees the
        // messages behind its own, in order, before it returns.
        if (uMsg == WM_USER) {
            QEventLoop loop;
            nested = &loop;
            loop.exec();
            nested = nullptr;
            // Two entries at this point mean that the second message ran while the first one's
            // handler had not yet returned.
            nestedRan = wnd.seen.size() >= 2;
        }
    };
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i)
            PostMessage(wnd.hWnd, WM_USER + static_cast<std::uint32_t>(i), i, 0);
    });
    QTimer::singleShot(20000, &outer, &QEventLoop::quit);  // only a failure waits this long
    outer.exec();
    worker.join();
    // One more pass after the worker has ended, so a surplus dispatch would show up in the size
    // check below.
    QCoreApplication::processEvents();

    EXPECT_TRUE(nestedRan);
    ASSERT_EQ(wnd.seen.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(wnd.seen[static_cast<std::size_t>(i)].uMsg, WM_USER + static_cast<std::uint32_t>(i));
        EXPECT_EQ(wnd.seen[static_cast<std::size_t>(i)].thread, std::this_thread::get_id());
    }
}
