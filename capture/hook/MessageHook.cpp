#include "MessageHook.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <new>

namespace tarvendo {

namespace {

void defaultEventLog(const std::string& strLine)
{
    syslog(LOG_ERR, "%s", strLine.c_str());
}

void defaultMessageBox(const std::string& strText, const std::string& strTitle)
{
    std::fprintf(stderr, "%s: %s\n", strTitle.c_str(), strText.c_str());
}

HookEventLog& eventLog()
{
    static HookEventLog fn = defaultEventLog;
    return fn;
}

HookMessageBox& messageBox()
{
    static HookMessageBox fn = defaultMessageBox;
    return fn;
}

// Counts a forward to the previous procedure for as long as it runs.
class Forwarding {
public:
    explicit Forwarding(std::int32_t& inUse) : m_inUse(inUse) { ++m_inUse; }
    ~Forwarding() { --m_inUse; }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

private:
    std::int32_t& m_inUse;
};

} // namespace

HookMessageBox setHookMessageBox(HookMessageBox fn)
{
    if (!fn)
        fn = defaultMessageBox;
    return std::exchange(messageBox(), std::move(fn));
}

HookEventLog setHookEventLog(HookEventLog fn)
{
    if (!fn)
        fn = defaultEventLog;
    return std::exchange(eventLog(), std::move(fn));
}

// The messages one phase watches.
struct MessageTable {
    // 0: none; ALL_MESSAGES: every message; otherwise the first count entries are examined.
    std::int32_t count = 0;
    // An empty entry inside the examined ones is a free slot; it selects no message.
    std::array<std::optional<std::int32_t>, MSG_ENTRIES> entries{};

    auto examined() { return std::pair(entries.begin(), entries.begin() + std::max(count, 0)); }

    bool selects(std::uint32_t uMsg) const
    {
        if (count == ALL_MESSAGES)
            return true;
        const auto lMsg = static_cast<std::int32_t>(uMsg);
        return std::find(entries.begin(), entries.begin() + std::max(count, 0), lMsg)
               != entries.begin() + std::max(count, 0);
    }
};

// One hooked window: the procedure the window calls instead of its previous one.
class HookRecord final : public win::WindowProcedure {
public:
    std::intptr_t call(win::Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam) override
    {
        std::intptr_t lReturn = 0;
        bool bHandled = false;

        if (m_before.selects(uMsg))
            callOwner(true, bHandled, lReturn, uMsg, wParam, lParam);
        if (bHandled)
            return lReturn;

        {
            Forwarding forwarding(m_inUse);
            lReturn = win::CallWindowProc(m_prevProc, hWnd, uMsg, wParam, lParam);
        }
        // Once removed, the tables are empty: nothing is left to do but to step
        // out of the window's way when no outer forward still runs through here.
        if (m_removed) {
            if (m_inUse == 0 && !m_released)
                release();
            return lReturn;
        }

        if (m_after.selects(uMsg))
            callOwner(false, bHandled, lReturn, uMsg, wParam, lParam);
        return lReturn;
    }

    // False once the record no longer serves its window.
    bool isCode() const { return !m_released; }

    std::int32_t m_inUse = 0;
    bool m_removed = false;
    bool m_released = false;
    win::Hwnd m_hWnd{};
    std::weak_ptr<HookOwner*> m_callback;
    win::WndProc m_prevProc;
    MessageTable m_before;
    MessageTable m_after;
    std::int32_t m_userValue = 0;

private:
    void callOwner(bool bBefore, bool& bHandled, std::intptr_t& lReturn, std::uint32_t uMsg, std::intptr_t wParam,
                   std::intptr_t lParam)
    {
        if (std::shared_ptr<HookOwner*> owner = m_callback.lock())
            (*owner)->OnHookMessage(bBefore, bHandled, lReturn, m_hWnd, uMsg, wParam, lParam, m_userValue);
    }

    // Puts the previous procedure back, but only while this record is the
    // window's procedure: a hook installed on top since then would be lost. In
    // that case the record stays a plain forwarder until it is on top again.
    void release()
    {
        win::WndProc current = win::GetWindowProc(m_hWnd);
        if (current.get() == this) {
            win::SetWindowProc(m_hWnd, m_prevProc);
            m_released = true;
        } else if (!win::IsWindow(m_hWnd)) {
            m_released = true;
        }
    }
};

MessageHook::MessageHook(HookOwner* host, std::string strHostName)
    : m_host(host), m_strHostName(std::move(strHostName))
{
}

MessageHook::~MessageHook()
{
    sc_UnSubclassAll();
}

bool MessageHook::sc_Subclass(win::Hwnd hWnd, std::int32_t lParamUser, HookOwner* owner)
{
    constexpr std::string_view kRoutine = "sc_Subclass";
    if (!win::IsWindow(hWnd)) {
        zReport(kRoutine, "Invalid window handle");
        return false;
    }
    if (win::GetWindowProcessId(hWnd) != win::GetCurrentProcessId()) {
        zReport(kRoutine, "Window handle belongs to another process");
        return false;
    }
    std::weak_ptr<HookOwner*> callback = zCallbackAddr(owner ? owner : m_host);
    if (callback.expired()) {
        zReport(kRoutine, "Callback method not found");
        return false;
    }
    if (!colHooks)
        colHooks.emplace();

    std::shared_ptr<HookRecord> record;
    try {
        record = std::make_shared<HookRecord>();
    } catch (const std::bad_alloc&) {
        zReport(kRoutine, "VirtualAlloc failed, error: " + std::to_string(ENOMEM));
        return false;
    }

    const std::string strKey = zKey(hWnd);
    if (zFind(strKey) != colHooks->end()) {
        zReport(kRoutine, "Window handle is already subclassed");
        return false;
    }
    colHooks->emplace_back(strKey, record);

    record->m_hWnd = hWnd;
    record->m_callback = std::move(callback);
    record->m_userValue = lParamUser;
    win::WndProc prevProc = win::SetWindowProc(hWnd, record);
    if (!prevProc) {
        const int error = win::LastWindowError();
        // Withdraw the key too, or the window could never be hooked again.
        if (auto it = zFind(strKey); it != colHooks->end())
            colHooks->erase(it);
        zReport(kRoutine, "SetWindowLong failed, error #" + std::to_string(error));
        return false;
    }
    record->m_prevProc = std::move(prevProc);
    return true;
}

void MessageHook::sc_UnSubclass(win::Hwnd hWnd)
{
    if (!colHooks) {
        zReport("sc_UnSubclass", "Window handle isn't subclassed");
        return;
    }
    std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd);
    if (!record)
        return;
    if (record->isCode()) {
        record->m_removed = true;
        zDelMsg(ALL_MESSAGES, record->m_before);
        zDelMsg(ALL_MESSAGES, record->m_after);
    }
    if (colHooks) {
        if (auto it = zFind(zKey(hWnd)); it != colHooks->end())
            colHooks->erase(it);
    }
}

void MessageHook::sc_WatchMsg(win::Hwnd hWnd, std::int32_t lMsg, std::int32_t phases)
{
    std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd);
    if (!record || !record->isCode())
        return;
    if (phases & MSG_BEFORE)
        zAddMsg(lMsg, record->m_before);
    if (phases & MSG_AFTER)
        zAddMsg(lMsg, record->m_after);
}

void MessageHook::sc_UnwatchMsg(win::Hwnd hWnd, std::int32_t lMsg, std::int32_t phases)
{
    std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd);
    if (!record || !record->isCode())
        return;
    if (phases & MSG_BEFORE)
        zDelMsg(lMsg, record->m_before);
    if (phases & MSG_AFTER)
        zDelMsg(lMsg, record->m_after);
}

std::intptr_t MessageHook::sc_CallPrevProc(win::Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam,
                                           std::intptr_t lParam)
{
    std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd);
    if (!record || !record->isCode())
        return 0;
    return win::CallWindowProc(record->m_prevProc, hWnd, uMsg, wParam, lParam);
}

std::int32_t MessageHook::sc_UserValue(win::Hwnd hWnd)
{
    std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd);
    return record ? record->m_userValue : 0;
}

void MessageHook::setSc_UserValue(win::Hwnd hWnd, std::int32_t lParamUser)
{
    if (std::shared_ptr<HookRecord> record = zMap_hWnd(hWnd))
        record->m_userValue = lParamUser;
}

void MessageHook::sc_UnSubclassAll()
{
    if (!colHooks)
        return;
    // A copy: every removal edits the registry.
    const Registry hooks = *colHooks;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        if (it->second->isCode())
            sc_UnSubclass(it->second->m_hWnd);
    }
    colHooks.reset();
}

std::string MessageHook::zKey(win::Hwnd hWnd)
{
    return "h" + std::to_string(static_cast<std::int32_t>(hWnd));
}

MessageHook::Registry::iterator MessageHook::zFind(const std::string& strKey)
{
    return std::find_if(colHooks->begin(), colHooks->end(), [&](const auto& hook) { return hook.first == strKey; });
}

std::shared_ptr<HookRecord> MessageHook::zMap_hWnd(win::Hwnd hWnd)
{
    if (!colHooks) {
        zReport("zMap_hWnd", "Subclassing hasn't been started");
        return nullptr;
    }
    auto it = zFind(zKey(hWnd));
    if (it == colHooks->end()) {
        zReport("zMap_hWnd", "Window handle isn't subclassed");
        return nullptr;
    }
    return it->second;
}

void MessageHook::zAddMsg(std::int32_t lMsg, MessageTable& table)
{
    if (lMsg == ALL_MESSAGES) {
        table.count = ALL_MESSAGES;
        return;
    }
    auto [first, last] = table.examined();
    // Already watched, or a free slot to take: neither needs room.
    if (std::find(first, last, lMsg) != last)
        return;
    if (auto freeSlot = std::find(first, last, std::nullopt); freeSlot != last) {
        *freeSlot = lMsg;
        return;
    }
    const int used = static_cast<int>(last - first);
    if (used >= MSG_ENTRIES) {
        zReport("zAddMsg",
                "Message table overflow. Either increase the value of Const MSG_ENTRIES or use ALL_MESSAGES "
                "instead of specific message values");
        return;
    }
    // In all-messages mode nothing is examined, so the table becomes this one message.
    table.entries[static_cast<std::size_t>(used)] = lMsg;
    table.count = used + 1;
}

void MessageHook::zDelMsg(std::int32_t lMsg, MessageTable& table)
{
    if (lMsg == ALL_MESSAGES) {
        table.count = 0;
        table.entries.fill(std::nullopt);
        return;
    }
    auto [first, last] = table.examined();
    if (auto it = std::find(first, last, lMsg); it != last) {
        it->reset();
        return;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(lMsg));
    zReport("zDelMsg", std::string("Message &H") + hex + " not found in table");
}

std::weak_ptr<HookOwner*> MessageHook::zCallbackAddr(HookOwner* owner)
{
    if (!owner)
        return {};
    return owner->m_alive;
}

void MessageHook::zReport(std::string_view strRoutine, const std::string& strText) const
{
    const std::string strWhere = m_strHostName + "." + std::string(strRoutine);
    // Copies: a box may run nested code that installs other sinks.
    const HookEventLog log = eventLog();
    const HookMessageBox box = messageBox();
    log(strWhere + ": " + strText);
    box(strText + ".", "Error in " + strWhere);
}

} // namespace tarvendo
