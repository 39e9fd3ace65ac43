#pragma once
#include <QWidget>

namespace tarvendo::test {

// A control of the window by its objectName, as every window test finds them;
// a missing one ends the test run at once with its name.
template <typename T>
T* control(const QWidget& window, const char* name)
{
    auto* c = window.findChild<T*>(QString::fromLatin1(name));
    if (!c)
        qFatal("no control %s", name);
    return c;
}

} // namespace tarvendo::test
