#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

// Hidden message windows: a handle, a replaceable procedure and a posted-message
// queue per thread. Enough of a window system for a device to notify the window
// thread, and for the message hook to route a window's messages; nothing is drawn.
//
// Threads: a window belongs to the thread that created it. Only that thread may
// send to it, replace or read its procedure, pump it or destroy it. IsWindow,
// GetWindowProcessId and PostMessage are safe from any thread.
namespace tarvendo::win {

// A window handle. The null handle names no window; handles are not reused
// within a run, so a stale handle never reaches a newer window.
enum class Hwnd : std::int32_t {};
inline constexpr Hwnd NullHwnd{};

inline constexpr std::uint32_t WM_NULL = 0x0000;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_NCDESTROY = 0x0082;
inline constexpr std::uint32_t WM_USER = 0x0400;

// A window procedure. Held by shared pointer: a procedure stays alive while any
// call into it is running, even when the window drops it meanwhile.
class WindowProcedure {
public:
    virtual ~WindowProcedure() = default;
    virtual std::intptr_t call(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam) = 0;
};
using WndProc = std::shared_ptr<WindowProcedure>;
using WndProcFunction = std::function<std::intptr_t(Hwnd, std::uint32_t, std::intptr_t, std::intptr_t)>;

WndProc MakeWindowProc(WndProcFunction fn);

// Creates a hidden window of the class "STATIC" (the only class there is; the
// name is compared without case), whose procedure answers every message with 0.
// NullHwnd for any other class.
Hwnd CreateWindowEx(std::string_view className, std::string_view windowName);

// Sends WM_DESTROY and then WM_NCDESTROY through the window's current procedure,
// then forgets the window; messages still queued for it are dropped.
bool DestroyWindow(Hwnd hWnd);

// True from creation until DestroyWindow has sent its last message.
bool IsWindow(Hwnd hWnd);

// The first window of this process with that class and title, or NullHwnd.
Hwnd FindWindow(std::string_view className, std::string_view windowName);

pid_t GetCurrentProcessId();
// The process that owns the window; 0 when there is no such window.
pid_t GetWindowProcessId(Hwnd hWnd);

// The window's current procedure; null on failure.
WndProc GetWindowProc(Hwnd hWnd);
// Makes proc the window's procedure and returns the one it replaces; null on failure
// (no such window, another process's or another thread's window, null proc).
WndProc SetWindowProc(Hwnd hWnd, WndProc proc);
// Calls proc directly; 0 when proc is null.
std::intptr_t CallWindowProc(WndProc proc, Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam);

// Runs the message through the window's current procedure now, on the calling
// thread, which must be the window's own; 0 on failure.
std::intptr_t SendMessage(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam);

// Queues the message for the window's thread and returns at once; any thread may
// post. wParam and lParam are pointer-sized, so an address can travel in them.
// When a QCoreApplication exists, its event loop on the window's thread
// dispatches the message; otherwise PumpMessages does. False when the window is
// gone (the message is not queued).
bool PostMessage(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam);

// Dispatches the messages queued for the calling thread's windows, in the order
// they were posted, including ones posted meanwhile, until none is left.
// Returns how many were dispatched.
int PumpMessages();
// The same, after waiting up to maxWait for a first message to arrive.
int PumpMessages(std::chrono::milliseconds maxWait);
// Dispatches only the messages queued for one window, in order.
int PumpMessages(Hwnd hWnd);

// Why the calling thread's last failed call failed, as an errno value:
// EBADF no such window, EPERM a window of another process, EACCES a window of
// another thread (or a window being destroyed again), EINVAL a bad argument.
int LastWindowError();

// A handle standing for a window that another process owns. It exists here only
// as a handle: it has no procedure this process may call or replace and takes no
// posted messages. DestroyWindow forgets it.
Hwnd CreateForeignWindow(pid_t ownerProcess);

} // namespace tarvendo::win
