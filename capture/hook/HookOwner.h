#pragma once
#include <cstdint>
#include <memory>

#include "MessageWindow.h"

namespace tarvendo {

class MessageHook;

// The receiver of a hooked window's watched messages, called on the window's thread.
class HookOwner {
public:
    HookOwner() = default;
    HookOwner(const HookOwner&) = delete;
    HookOwner& operator=(const HookOwner&) = delete;

    // bBefore: true before the window's previous procedure runs, false after it.
    // bHandled: false on arrival; set in the before phase, the message goes no
    //   further and returns lReturn.
    // lReturn: 0 before, the previous procedure's result after; what is left here
    //   is what the message returns.
    // lParamUser: the value given at installation; a change persists.
    // The callback may remove the hook and destroy the window, even the one it is
    // being called for.
    virtual void OnHookMessage(bool bBefore, bool& bHandled, std::intptr_t& lReturn, win::Hwnd hWnd,
                               std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam,
                               std::int32_t& lParamUser) = 0;

protected:
    virtual ~HookOwner() = default;

private:
    friend class MessageHook;
    // Expires with the owner, so a window left hooked stops calling into it.
    std::shared_ptr<HookOwner*> m_alive = std::make_shared<HookOwner*>(this);
};

} // namespace tarvendo
