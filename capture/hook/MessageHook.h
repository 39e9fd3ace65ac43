#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HookOwner.h"
#include "MessageWindow.h"

namespace tarvendo {

// Watch every message of a phase (sc_WatchMsg), or none (sc_UnwatchMsg).
inline constexpr std::int32_t ALL_MESSAGES = -1;
// Specific messages one phase can watch.
inline constexpr int MSG_ENTRIES = 32;
// Phase bits of sc_WatchMsg and sc_UnwatchMsg.
inline constexpr std::int32_t MSG_BEFORE = 1;
inline constexpr std::int32_t MSG_AFTER = 2;
inline constexpr std::int32_t MSG_BEFORE_AND_AFTER = 3;

// Where the hook's error reports go. Process-wide; set them on the window thread
// before any hook is installed. Each setter returns the one it replaces; an
// empty function restores the default (event log: syslog at LOG_ERR; message
// box: a line on stderr). The application installs a modal box.
using HookMessageBox = std::function<void(const std::string& strText, const std::string& strTitle)>;
using HookEventLog = std::function<void(const std::string& strLine)>;
HookMessageBox setHookMessageBox(HookMessageBox fn);
HookEventLog setHookEventLog(HookEventLog fn);

struct MessageTable;
class HookRecord;

// Takes over the procedure of windows of this process and routes chosen messages
// to an owner's OnHookMessage, before the previous procedure, after it, or both.
// Everything runs on the windows' thread; nothing is locked.
//
// Removing a hook never puts the previous procedure back itself: the hooked
// procedure does that when the next message it forwards completes with no other
// forward in progress (or when the window is destroyed), so a hook can be removed
// from inside its own callback. A record lives while the window or any dispatch
// still uses it.
class MessageHook {
public:
    // host: the owner when sc_Subclass is given none; may be null. strHostName
    // names the host in error reports.
    explicit MessageHook(HookOwner* host, std::string strHostName = "WaveInRecorder");
    // Removes every hook still installed (sc_UnSubclassAll).
    ~MessageHook();
    MessageHook(const MessageHook&) = delete;
    MessageHook& operator=(const MessageHook&) = delete;

    // Hooks a window of this process with nothing watched yet. owner null: the host.
    // False, after a report, when the window does not exist, belongs to another
    // process, has no owner to call, is already hooked here, or its procedure
    // cannot be replaced (as on a window of another thread).
    bool sc_Subclass(win::Hwnd hWnd, std::int32_t lParamUser = 0, HookOwner* owner = nullptr);
    // Stops routing at once; the window keeps answering through the previous
    // procedure, which becomes its procedure again at its next message.
    void sc_UnSubclass(win::Hwnd hWnd);
    // lMsg: a message number or ALL_MESSAGES; phases: MSG_BEFORE, MSG_AFTER or both.
    void sc_WatchMsg(win::Hwnd hWnd, std::int32_t lMsg, std::int32_t phases);
    void sc_UnwatchMsg(win::Hwnd hWnd, std::int32_t lMsg, std::int32_t phases);
    // The previous procedure's answer to the message, bypassing the owner; 0 when not hooked.
    std::intptr_t sc_CallPrevProc(win::Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam);
    // The value handed to the owner as lParamUser; 0 (read) or ignored (write) when not hooked.
    std::int32_t sc_UserValue(win::Hwnd hWnd);
    void setSc_UserValue(win::Hwnd hWnd, std::int32_t lParamUser);
    void sc_UnSubclassAll();

private:
    using Registry = std::vector<std::pair<std::string, std::shared_ptr<HookRecord>>>;

    static std::string zKey(win::Hwnd hWnd);
    Registry::iterator zFind(const std::string& strKey);
    std::shared_ptr<HookRecord> zMap_hWnd(win::Hwnd hWnd);
    void zAddMsg(std::int32_t lMsg, MessageTable& table);
    void zDelMsg(std::int32_t lMsg, MessageTable& table);
    static std::weak_ptr<HookOwner*> zCallbackAddr(HookOwner* owner);
    void zReport(std::string_view strRoutine, const std::string& strText) const;

    HookOwner* m_host;
    std::string m_strHostName;
    // Window key ("h" + handle) to record, in installation order; absent until
    // the first installation and again after sc_UnSubclassAll.
    std::optional<Registry> colHooks;
};

} // namespace tarvendo
